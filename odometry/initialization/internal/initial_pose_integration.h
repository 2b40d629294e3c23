#ifndef QUORLIS_ODOMETRY_INITIALIZATION_INTERNAL_INITIAL_POSE_INTEGRATION_H
#define QUORLIS_ODOMETRY_INITIALIZATION_INTERNAL_INITIAL_POSE_INTEGRATION_H

// The IMU dead reckoning of the initial-pose estimator between two frames. Orientations are
// quaternions (w, x, y, z) that rotate world coordinates into device coordinates.

#include <cstdint>

#include <Eigen/Core>

namespace odometry {

// The IMU motion since the start of an interval, in the device frame at that start.
struct InitialPoseIntegration {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  double elapsed = 0.0;        // T, seconds integrated
  double elapsedMoment = 0.0;  // S, the sum of T dt (about T² / 2)
  // From the device frame at the start of the interval to the current device frame.
  Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // integrated specific force
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // integrated velocity

  void reset() { *this = InitialPoseIntegration(); }
  // One IMU step of dt seconds with the specific force and angular velocity (device frame).
  void add(const Eigen::Vector3d& acceleration, const Eigen::Vector3d& angularVelocity, double dt);
};

struct InitialPoseState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  double time = 0.0;
  std::int32_t frameIndex = 0;
  Eigen::Vector4d orientation = Eigen::Vector4d(1.0, 0.0, 0.0, 0.0);
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};

// The state after the integrated interval, stamped with `time` and `frameIndex`. The interval's
// velocity and position are mapped to the world with the orientation at its start.
InitialPoseState propagateInitialPose(const InitialPoseState& state,
                                      const InitialPoseIntegration& integration,
                                      const Eigen::Vector3d& gravity, double time,
                                      std::int32_t frameIndex);

}  // namespace odometry

#endif
