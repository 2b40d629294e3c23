#ifndef QUORLIS_ODOMETRY_CORE_COORDINATE_TRANSFORMER_H
#define QUORLIS_ODOMETRY_CORE_COORDINATE_TRANSFORMER_H

#include <memory>

#include <Eigen/Core>

#include "odometry/core/pools.h"

namespace odometry {

class Ekf;
struct Parameters;

// Ties the odometry world frame to the SLAM map frame while SLAM runs: the transforms between the
// two frames, the camera transform that poses are converted with, and a private filter through
// which outputs are expressed in the SLAM map frame. The EKF odometry owns it; the SLAM coupling
// updates the transforms and the frame step sets the camera transform. Used on the processing
// thread only.
class CoordinateTransformer {
 public:
  // The private filter is made from a copy of `parameters` whose camera trail holds one pose; the
  // copy lives as long as the filter, which reads it.
  explicit CoordinateTransformer(const Parameters& parameters);
  ~CoordinateTransformer();

  CoordinateTransformer(const CoordinateTransformer&) = delete;
  CoordinateTransformer& operator=(const CoordinateTransformer&) = delete;

  // Loads the private filter from the main one: the main filter's whole state and covariance go
  // into the buffers, and the leading entries and block that fit the private filter's (smaller)
  // dimension become its state and covariance.
  void loadFilter(const Ekf& mainFilter);

  // The IMU pose (position, orientation w, x, y, z; world to IMU) of the odometry world frame, as
  // the pose in the SLAM map frame whose world-to-camera matrix with `cameraTransform` T is
  // T [R(q), -R(q) p; 0 1] `slamToOdometry`. A zero quaternion stands for the identity
  // world-to-camera matrix.
  void convertPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                   Eigen::Vector3d& convertedPosition, Eigen::Vector4d& convertedOrientation) const;

  // Re-ties the map frame to the odometry frame from one camera seen in both: `odometryPose` and
  // `slamPose` are its world-to-camera matrices in the odometry and in the map frame. The new
  // transforms replace the old ones only when they move that camera's centre by more than
  // `slamTransformUpdateDistance`, so that small corrections do not shake the outputs; true when
  // they did.
  bool updateFromSlam(const Eigen::Matrix4d& odometryPose, const Eigen::Matrix4d& slamPose);

  const Parameters* parameters;
  // Column-major 4x4 transforms. A maps SLAM map coordinates into odometry world coordinates, B the
  // other way (the inverse of A); T maps IMU coordinates into the first camera's coordinates.
  Eigen::Matrix4d slamToOdometry = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d odometryToSlam = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d cameraTransform = Eigen::Matrix4d::Identity();
  std::unique_ptr<Parameters> filterParameters;
  std::unique_ptr<Ekf> filter;
  Eigen::VectorXd stateBuffer;
  Eigen::MatrixXd covarianceBuffer;
  std::unique_ptr<PoseTrailPool> poseTrailPool;
  // `cameraTransform` has been set from a camera frame.
  bool cameraTransformSet = false;
};

}  // namespace odometry

#endif
