#ifndef QUORLIS_ODOMETRY_MODULES_GLOBAL_POSE_MATCHING_H
#define QUORLIS_ODOMETRY_MODULES_GLOBAL_POSE_MATCHING_H

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/modules/sensor_samples.h"

namespace tracker {
class CameraFrame;
}

namespace odometry {

struct Parameters;
class PoseTrail;

struct GlobalPoseMatchInput {
  const GlobalPoseSample* sample = nullptr;
  const PoseTrail* trail = nullptr;
  // Give the pose of the IMU instead of the first camera.
  bool keepImuFrame = false;
  // The current frame's camera frames; the first one's IMU-to-camera matrix places the camera.
  const std::vector<tracker::CameraFrame*>* cameraFrames = nullptr;
  const Parameters* parameters = nullptr;
};

// A global pose carried over to the time of a trail pose.
struct GlobalPoseMatch {
  bool valid = false;
  // Time of the trail pose the result belongs to.
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  bool hasOrientation = false;
  // Camera (or IMU) to world.
  Eigen::Quaterniond orientation = Eigen::Quaterniond(0, 0, 0, 0);
  Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

// Turns a global pose sample into the global pose of the first camera at the time of a trail
// pose: the two trail poses around the sample time (the newer one A, the older one B, with
// t_B < t <= t_A) give the trail pose interpolated at the sample time, and the sample's pose is
// carried over the relative motion from there to A. Samples without an orientation (or with
// `useGlobalPoseOrientationInSlam` off) give their position only, with an identity orientation of
// infinite covariance. The position covariance is the sample's times the squared position noise
// scale of its kind; the orientation covariance is `orientationVariance` times the squared
// orientation noise scale, or the squared scale alone when the sample gives no variance. Invalid
// when the sample is newer than the newest trail pose or not newer than any older one. Throws
// std::out_of_range when the camera pose is asked for and there is no first camera frame.
GlobalPoseMatch matchGlobalPoseToTrail(const GlobalPoseMatchInput& input);

}  // namespace odometry

#endif
