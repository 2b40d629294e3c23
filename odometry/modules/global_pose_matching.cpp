/*
 * Carries an absolute pose sample over to the time of a recorded trail pose, so that it can be
 * compared with that pose. The two trail poses around the sample time are found first; for a
 * sample with a usable orientation, the trail's motion between the sample time and the newer pose
 * is then chained onto the sample's pose. The trail contributes only this relative motion, so its
 * own world origin and heading cancel out.
 */
#include "odometry/modules/global_pose_matching.h"

#include <limits>
#include <stdexcept>

#include "odometry/modules/pose_trail.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "util/rotation.h"
#include "util/transform.h"

namespace odometry {
namespace {

// The device-to-world matrix [R(q)ᵀ p; 0 0 0 1] of a trail pose.
Eigen::Matrix4d poseMatrix(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
  // The quaternion's matrix maps world to device, so it is transposed to give the device-to-world
  // block.
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = util::quaternionToRotation(orientation).transpose();
  pose.topRightCorner<3, 1>() = position;
  return pose;
}

// Eigen's constructor takes w first although it stores x, y, z, w, so the elements are passed one
// by one.
Eigen::Quaterniond toQuaternion(const Eigen::Vector4d& wxyz) {
  return Eigen::Quaterniond(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
}

}  // namespace

GlobalPoseMatch matchGlobalPoseToTrail(const GlobalPoseMatchInput& input) {
  const GlobalPoseSample& sample = *input.sample;
  const PoseTrail& trail = *input.trail;
  const Parameters& parameters = *input.parameters;
  GlobalPoseMatch result;
  const bool hasOrientation =
      sample.hasOrientation() && parameters.odometry.useGlobalPoseOrientationInSlam;

  // Bracket the sample time by the older pose B and the newer pose A = B - 1.
  const double t = sample.time;
  if (t > trail.time(-1)) return result;
  int older = -1;
  // The trail runs from newest to oldest, so the first strictly older pose is the closest one.
  // With times 10.0 (index -1), 9.9 and 9.8, t = 9.85 gives older = 1 and newer = 0.
  for (int i = 0; i < trail.count(); ++i) {
    if (trail.time(i) < t) {
      older = i;
      break;
    }
  }
  if (older < 0) return result;
  // This may be -1, the current pose.
  const int newer = older - 1;
  const double newerTime = trail.time(newer);

  Eigen::Matrix4d relativeMotion = Eigen::Matrix4d::Identity();
  if (hasOrientation) {
    const double olderTime = trail.time(older);
    // For t = 9.85 between 9.8 and 9.9, alpha is 0.5; t equal to the newer time gives 1 and no
    // relative motion.
    const double alpha = newerTime > olderTime ? (t - olderTime) / (newerTime - olderTime) : 0.0;
    const Eigen::Vector3d olderPosition = trail.position(older);
    const Eigen::Vector3d position =
        olderPosition + alpha * (trail.position(newer) - olderPosition);
    const Eigen::Quaterniond orientation =
        toQuaternion(trail.orientation(older)).slerp(alpha, toQuaternion(trail.orientation(newer)));
    const Eigen::Vector4d interpolated(orientation.w(), orientation.x(), orientation.y(),
                                       orientation.z());
    // Maps IMU coordinates at the sample time to IMU coordinates at the newer pose.
    relativeMotion = poseMatrix(trail.position(newer), trail.orientation(newer)).inverse() *
                     poseMatrix(position, interpolated);
  }

  const std::int32_t kind = static_cast<std::int32_t>(sample.kind);
  const double positionScale = parameters.globalPositionNoiseScale(kind);
  result.valid = true;
  result.time = newerTime;
  result.positionCovariance = positionScale * positionScale * sample.positionCovariance;

  Eigen::Matrix4d cameraToImu = Eigen::Matrix4d::Identity();
  if (!input.keepImuFrame) {
    // An empty list makes at() throw the same exception type as the null check, and both apply to
    // position-only samples too.
    const tracker::CameraFrame* first = input.cameraFrames->at(0);
    if (first == nullptr) {
      throw std::out_of_range("Quorlis error: the global pose match needs the first camera frame.");
    }
    cameraToImu = first->imuToCamera().inverse();
  }

  if (!hasOrientation) {
    result.position = sample.position;
    result.orientation = Eigen::Quaterniond::Identity();
    result.orientationCovariance =
        Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()).asDiagonal();
    return result;
  }
  const util::Transform outputToWorld =
      util::Transform::make(sample.position, toQuaternion(sample.orientation));
  const util::Transform imuToOutput =
      util::Transform::fromMatrix(Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data()));
  // Read from the right: camera to IMU at the newer pose, to IMU at the sample time, to output
  // frame, to world.
  const util::Transform pose =
      outputToWorld * imuToOutput *
      util::Transform::inverse(util::Transform::fromMatrix(relativeMotion)) *
      util::Transform::fromMatrix(cameraToImu);
  result.position = pose.translation;
  result.hasOrientation = true;
  result.orientation = pose.rotation;
  const double orientationScale = parameters.globalOrientationNoiseScale(kind);
  // A scale of 0.5 gives 0.25 alone, or 0.01 with a sample variance of 0.04.
  double orientationVariance = orientationScale * orientationScale;
  // A sample without an orientation variance keeps the noise model's own.
  if (sample.orientationVariance > 0.0) orientationVariance *= sample.orientationVariance;
  result.orientationCovariance = Eigen::Vector3d::Constant(orientationVariance).asDiagonal();
  return result;
}

}  // namespace odometry
