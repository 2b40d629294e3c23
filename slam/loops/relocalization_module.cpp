#include "slam/loops/relocalization_module.h"

#include <cstddef>
#include <stdexcept>

#include <Eigen/Dense>

#include "camera/slam_camera_model.h"
#include "slam/frames/depth_point.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/map/pose_source.h"
#include "slam/map/slam_map.h"
#include "util/se3.h"
#include "util/so3.h"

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

// Gauss-Newton steps that move the found pose to the one its pairs' reprojections agree with best.
constexpr int kRefinementSteps = 10;

// Moves `candidate.pose` to the least-squares pose of the pairs' reprojections (in pixels, each
// pair weighed down beyond kAgreementPixels): the consensus's own refinement minimises an
// algebraic error, which far points pull away from where the pairs reproject.
void refineOnReprojections(const SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                           LoopCandidate& candidate) {
  const util::Transform bodyToCamera = camera.transform;
  Eigen::Matrix4d worldToCamera = util::Transform::toMatrix(
      util::Transform::compose(bodyToCamera, util::Transform::inverse(candidate.pose)));
  for (int step = 0; step < kRefinementSteps; ++step) {
    Eigen::Matrix<double, 6, 6> normal = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> gradient = Eigen::Matrix<double, 6, 1>::Zero();
    for (const DescriptorMatch& pair : candidate.matches) {
      const ObservationEntry& entry = map.observation(keyFrame.id, pair.query).entries.at(0);
      if (entry.cameraId != camera.id) continue;
      Eigen::Vector2f pixel;
      Eigen::Vector2f shifted;
      Eigen::Vector2d normalized;
      Eigen::Vector2d shiftedNormalized;
      if (!camera.model->modelToPixel({entry.x, entry.y}, pixel) ||
          !camera.model->pixelToModel(pixel + Eigen::Vector2f(1.0f, 0.0f), shifted) ||
          !camera.model->unproject({entry.x, entry.y}, normalized) ||
          !camera.model->unproject(shifted, shiftedNormalized)) {
        continue;
      }
      const double pixelSize = (shiftedNormalized - normalized).norm();
      const Eigen::Vector3d p =
          worldToCamera.topLeftCorner<3, 3>() * map.mapPoint(pair.mapPointId).position +
          worldToCamera.topRightCorner<3, 1>();
      if (!(p.z() > 0.0) || !(pixelSize > 0.0)) continue;
      const Eigen::Vector2d residual = (p.head<2>() / p.z() - normalized) / pixelSize;
      Eigen::Matrix<double, 2, 3> projection;
      projection << 1.0 / p.z(), 0.0, -p.x() / (p.z() * p.z()), 0.0, 1.0 / p.z(),
          -p.y() / (p.z() * p.z());
      Eigen::Matrix<double, 3, 6> motion;
      motion.leftCols<3>().setIdentity();
      motion.rightCols<3>() << 0.0, p.z(), -p.y(), -p.z(), 0.0, p.x(), p.y(), -p.x(), 0.0;
      const Eigen::Matrix<double, 2, 6> jacobian = projection * motion / pixelSize;
      const double length = residual.norm();
      const double weight = length <= kAgreementPixels ? 1.0 : kAgreementPixels / length;
      normal += weight * jacobian.transpose() * jacobian;
      gradient += weight * jacobian.transpose() * residual;
    }
    const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> factor(normal);
    if (factor.info() != Eigen::Success || !factor.isPositive()) return;
    const Eigen::Matrix<double, 6, 1> delta = -factor.solve(gradient);
    if (!delta.allFinite()) return;
    worldToCamera =
        util::SE3(util::SO3::exp(delta.tail<3>()), delta.head<3>()).matrix() * worldToCamera;
  }
  candidate.pose = util::Transform::inverse(util::Transform::compose(
      util::Transform::inverse(bodyToCamera), util::Transform::fromMatrix(worldToCamera)));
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
    refineOnReprojections(map, *pending, camera, candidate);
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
