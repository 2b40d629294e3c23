#ifndef QUORLIS_ODOMETRY_INITIALIZATION_GYROSCOPE_BIAS_FROM_ROTATIONS_H
#define QUORLIS_ODOMETRY_INITIALIZATION_GYROSCOPE_BIAS_FROM_ROTATIONS_H

// The gyroscope bias that makes the integrated gyroscope agree with measured rotations of the
// IMU relative to a reference instant (a camera pose solved against points seen at that instant).
// The samples are integrated from the reference on with a fixed linearisation bias b0, like the
// filter's prediction (each sample's rate over the interval that ends at its time); each measured
// rotation then gives three rows of a linear least-squares problem in the bias correction:
// Log(ΔR(b0)ᵀ R_measured) ≈ J (b - b0), with J the derivative of the integrated rotation. A new
// reference restarts the integration and keeps the rows gathered so far.
//
// Rotations are IMU-to-world rotations C (the transpose of the filter's R(q)); the measured
// rotation is C_referenceᵀ C_now.

#include <Eigen/Core>

namespace odometry {

class GyroscopeBiasFromRotations {
 public:
  // Integration starts at `time`; the first call fixes b0 = `bias` for every later row.
  void restart(double time, const Eigen::Vector3d& bias);
  // A gyroscope sample (rad/s, IMU frame) at `time`; ignored before the first restart and when not
  // later than the previous sample.
  void addSample(double time, const Eigen::Vector3d& gyroscope);
  // The measured rotation from the reference instant to the latest sample.
  void addRelativeRotation(const Eigen::Matrix3d& referenceToNow);
  // The least-squares bias; false while the rows do not determine all three components.
  bool estimate(Eigen::Vector3d& bias) const;

 private:
  bool started_ = false;
  double lastTime_ = 0.0;
  Eigen::Vector3d linearisationBias_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d integrated_ = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d jacobian_ = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d normal_ = Eigen::Matrix3d::Zero();
  Eigen::Vector3d rightSide_ = Eigen::Vector3d::Zero();
};

}  // namespace odometry

#endif
