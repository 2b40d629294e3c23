/*
 * Accumulates bias-corrected rotation and its bias derivative between restarts, then folds each
 * measured rotation into 3x3 normal equations, solved afresh on every estimate. Until the first
 * restart, samples and rotations are dropped.
 */
#include "odometry/initialization/gyroscope_bias_from_rotations.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace odometry {
namespace {

Eigen::Matrix3d exponential(const Eigen::Vector3d& rotation) {
  const double angle = rotation.norm();
  // A zero vector has no axis: the division below would give NaN.
  if (angle == 0.0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, rotation / angle).toRotationMatrix();
}

Eigen::Vector3d logarithm(const Eigen::Matrix3d& rotation) {
  const Eigen::AngleAxisd angleAxis(rotation);
  return angleAxis.angle() * angleAxis.axis();
}

}  // namespace

void GyroscopeBiasFromRotations::restart(double time, const Eigen::Vector3d& bias) {
  // normal_ and rightSide_ outlive restarts and sum corrections relative to this one bias, so
  // moving it would mix rows with different origins.
  if (!started_) linearisationBias_ = bias;
  started_ = true;
  lastTime_ = time;
  integrated_.setIdentity();
  jacobian_.setZero();
}

void GyroscopeBiasFromRotations::addSample(double time, const Eigen::Vector3d& gyroscope) {
  if (!started_ || time <= lastTime_) return;
  const double dt = time - lastTime_;
  lastTime_ = time;
  const Eigen::Matrix3d step = exponential((gyroscope - linearisationBias_) * dt);
  integrated_ = integrated_ * step;
  // ΔR(b0 + δ) ≈ ΔR(b0) Exp(J δ): each step turns the earlier derivative into its own frame and
  // adds its own -dt (first order in the step's angle).
  jacobian_ = step.transpose() * jacobian_ - dt * Eigen::Matrix3d::Identity();
}

void GyroscopeBiasFromRotations::addRelativeRotation(const Eigen::Matrix3d& referenceToNow) {
  if (!started_) return;
  const Eigen::Vector3d residual = logarithm(integrated_.transpose() * referenceToNow);
  normal_ += jacobian_.transpose() * jacobian_;
  rightSide_ += jacobian_.transpose() * residual;
}

bool GyroscopeBiasFromRotations::estimate(Eigen::Vector3d& bias) const {
  const Eigen::FullPivLU<Eigen::Matrix3d> solver(normal_);
  // Without samples since a restart J is zero and adds nothing. A single 0.01 s sample gives J =
  // -0.01 I, adding 1e-4 I: already rank 3. On false, `bias` stays untouched.
  if (solver.rank() < 3) return false;
  bias = linearisationBias_ + solver.solve(rightSide_);
  return true;
}

}  // namespace odometry
