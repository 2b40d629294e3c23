#include "slam/loops/relocalization_module.h"

#include <cstddef>
#include <stdexcept>

#include "camera/slam_camera_model.h"
#include "slam/frames/depth_point.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/map/pose_source.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

// A pair agrees with the found pose when its keypoint lies within this many pixels of its map
// point projected from that pose: the 95 % bound of a keypoint seen to a pixel in both coordinates.
constexpr double kAgreementPixels = 2.45;
// The least share of the pairs that must agree with the found pose. The consensus keeps pairs
// several pixels off the pose it drew, and the pose refined from them can miss most of them while
// they still vote for their key frame: on a device at rest in front of far points such a pose lay
// 10-40 cm off with the median pair 2-10 px away, where a right one has its median near 1 px and
// nine pairs in ten within the bound.
constexpr double kMinAgreeingShare = 0.75;

// True when at least kMinAgreeingShare of the pairs' keypoints in the key frame lie within
// kAgreementPixels of their map points projected from `candidate.pose`.
bool pairsAgreeWithPose(const SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                        const LoopCandidate& candidate) {
  const util::Transform worldToCamera =
      util::Transform::compose(camera.transform, util::Transform::inverse(candidate.pose));
  std::size_t agreeing = 0;
  for (const DescriptorMatch& pair : candidate.matches) {
    const ObservationEntry& entry = map.observation(keyFrame.id, pair.query).entries.at(0);
    Eigen::Vector2f keypoint;
    Eigen::Vector2f projected;
    if (entry.cameraId == camera.id && camera.model->modelToPixel({entry.x, entry.y}, keypoint) &&
        camera.model->projectToPixel(
            util::transformPoint(worldToCamera, map.mapPoint(pair.mapPointId).position),
            projected) &&
        (projected - keypoint).norm() <= kAgreementPixels) {
      ++agreeing;
    }
  }
  return static_cast<double>(agreeing) >=
         kMinAgreeingShare * static_cast<double>(candidate.matches.size());
}

class RelocalizationModuleImpl : public RelocalizationModule {
 public:
  explicit RelocalizationModuleImpl(LandmarkVisibility& landmarkVisibility)
      : landmarkVisibility_(landmarkVisibility) {}

  bool relocalize(SlamMap& map, const CameraRecord& camera, LoopCandidate& candidate) override {
    KeyFrame* pending = map.pendingKeyFrame();
    if (pending == nullptr) {
      throw std::runtime_error("Quorlis error: relocalization needs a pending key frame");
    }
    landmarkVisibility_.detectInMap(map, *pending, camera, candidate);
    if (candidate.matches.empty()) return false;
    if (!pairsAgreeWithPose(map, *pending, camera, candidate)) {
      candidate.matches.clear();
      candidate.keyFrame = nullptr;
      return false;
    }

    KeyFrame& keyFrame = *map.pendingKeyFrame();
    keyFrame.pose = candidate.pose;
    keyFrame.odometryPose = candidate.pose;
    if (map.findPoseSource(keyFrame.id, PoseSource::ODOMETRY_POSE_PRIOR) == nullptr) {
      map.appendPoseSource(keyFrame.id)->initKind3();
    }
    // Points that no other key frame pins down follow the key frame along their rays.
    for (std::int32_t mapPointId : map.mapPointIdList(keyFrame.id)) {
      if (map.sortedObservers(mapPointId).size() > 1) continue;
      Eigen::Vector3d position;
      if (pointFromDepth(map.observation(keyFrame.id, mapPointId), keyFrame.pose, map, position)) {
        map.mapPoint(mapPointId).position = position;
      }
    }
    return true;
  }

  cv::Mat debugImage(const cv::Mat& image) const override {
    return landmarkVisibility_.debugImage(image);
  }

 private:
  LandmarkVisibility& landmarkVisibility_;
};

}  // namespace

std::unique_ptr<RelocalizationModule> RelocalizationModule::create(
    LandmarkVisibility& landmarkVisibility, const odometry::SlamParameters& /*parameters*/) {
  return std::make_unique<RelocalizationModuleImpl>(landmarkVisibility);
}

}  // namespace slam
