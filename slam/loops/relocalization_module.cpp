#include "slam/loops/relocalization_module.h"

#include <stdexcept>

#include "slam/frames/depth_point.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/map/pose_source.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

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
