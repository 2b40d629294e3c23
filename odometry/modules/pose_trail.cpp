/*
 * Derives camera poses, time and frame lookups and gated feature positions from the few accessors
 * a pose history implements. Camera poses are built in one place, from the device pose and the
 * inverse of the camera's mounting matrix, and the latest and previous variants merely choose the
 * index. The prior without poses answers with identity matrices, so callers have to ask isValid()
 * to tell these from a real pose at the origin.
 */
#include "odometry/modules/pose_trail.h"

#include <cmath>

#include "parameters/parameters.h"
#include "util/rotation.h"

namespace odometry {

TrackingPrior::~TrackingPrior() = default;

Eigen::Matrix4d devicePoseMatrix(const Eigen::Vector3d& position,
                                 const Eigen::Vector4d& orientation) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = util::quaternionToRotation(orientation).transpose();
  pose.topRightCorner<3, 1>() = position;
  return pose;
}

// Holds only while the upper-left block is a pure rotation; a matrix with scale or shear needs a
// general inverse.
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& transform) {
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d rotationT = transform.topLeftCorner<3, 3>().transpose();
  inverse.topLeftCorner<3, 3>() = rotationT;
  inverse.topRightCorner<3, 1>() = -rotationT * transform.topRightCorner<3, 1>();
  return inverse;
}

Eigen::Matrix4d PoseTrail::pose(int i, const Eigen::Matrix4d& imuToCamera) const {
  return devicePoseMatrix(position(i), orientation(i)) * rigidInverse(imuToCamera);
}

Eigen::Matrix4d PoseTrail::latestPose(const Eigen::Matrix4d& imuToCamera) const {
  return pose(-1, imuToCamera);
}

Eigen::Matrix4d PoseTrail::previousPose(const Eigen::Matrix4d& imuToCamera) const {
  // Index 0 is the newest past pose, so the trail must hold at least one for this to be
  // meaningful.
  return pose(0, imuToCamera);
}

std::optional<int> PoseTrail::nearestIndex(double t, double maxDifference) const {
  const int n = count();
  int best = 0;
  double bestDifference = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = std::abs(time(i) - t);
    // The strict comparison keeps the newer of two equally near poses. The current pose, index -1,
    // is not a candidate.
    if (i == 0 || d < bestDifference) {
      best = i;
      bestDifference = d;
    }
  }
  const double bestTime = time(best);
  // With past times 9.9, 9.8 and 9.7, t = 9.72 gives index 2, while t = 9.65 lies before the
  // history and gives nothing.
  if (best == n - 1 && t < bestTime) return std::nullopt;
  if (maxDifference > 0.0 && std::abs(t - bestTime) > maxDifference) return std::nullopt;
  return best;
}

std::optional<int> PoseTrail::indexOfFrameId(int id) const {
  const int n = count();
  if (n < 0) return std::nullopt;
  // Starting at -1 lets the current pose win when a past pose has the same frame id, and still
  // checks it when there are no past poses.
  for (int i = -1; i < n; ++i) {
    if (frameId(i) == id) return i;
  }
  return std::nullopt;
}

std::unique_ptr<NoTrackingPrior> NoTrackingPrior::create() {
  return std::make_unique<NoTrackingPrior>();
}

Eigen::Matrix4d NoTrackingPrior::latestPose(const Eigen::Matrix4d&) const {
  return Eigen::Matrix4d::Identity();
}

Eigen::Matrix4d NoTrackingPrior::previousPose(const Eigen::Matrix4d&) const {
  return Eigen::Matrix4d::Identity();
}

Eigen::Matrix4d latestTrailPose(const PoseTrail& trail) {
  return trail.latestPose(Eigen::Matrix4d::Identity());
}

Eigen::Matrix4d latestPoseInverse(const TrackingPrior& prior, const Eigen::Matrix4d& imuToCamera) {
  // Inverting P · T⁻¹ as a whole yields T · P⁻¹, world to camera.
  return rigidInverse(prior.latestPose(imuToCamera));
}

Eigen::Matrix4d previousPoseInverse(const TrackingPrior& prior,
                                    const Eigen::Matrix4d& imuToCamera) {
  return rigidInverse(prior.previousPose(imuToCamera));
}

bool featurePositionFor(const PoseTrail& trail, int trackId, bool noTriangulation,
                        const Parameters& parameters, Eigen::Vector3d& out) {
  const OdometryParameters& odometry = parameters.odometry;
  const bool stereoOnly = parameters.tracker.stereoOnlyFeatureDepth;
  // The minimum distance is passed twice: once for newly triangulated points and once as the
  // general gate.
  return trail.featurePosition(trackId, !(noTriangulation || stereoOnly), out,
                               odometry.minFeatureDistance, odometry.minFeatureDistance,
                               odometry.maxFeatureDistance);
}

}  // namespace odometry
