#ifndef QUORLIS_SLAM_OPTIMIZATION_INERTIAL_IMU_PREINTEGRATOR_H
#define QUORLIS_SLAM_OPTIMIZATION_INERTIAL_IMU_PREINTEGRATOR_H

#include <array>
#include <memory>

#include <Eigen/Core>

#include "slam/optimization/core/imu_factor_records.h"
#include "slam/optimization/core/noise_weights.h"
#include "util/transform.h"

namespace slam {

// One IMU reading in the IMU (body) frame.
struct ImuSample {
  std::array<float, 3> angularRate;    // rad/s
  std::array<float, 3> specificForce;  // m/s²; at rest R(q)ᵀ (0, 0, g)
};

// Integrates the IMU samples between two key frames into an IMU factor.
//
// It propagates the full navigation state in the world frame (z up, gravity (0, 0, -g)) from a
// start state: position relative to the start position, orientation, velocity, gyroscope bias
// and accelerometer bias (16 values, the orientation as x, y, z, w), together with its covariance
// and its derivative by the start state (both 16x16). From these it makes a linear factor over the
// 15 coordinates of the start and of the current state (position, rotation increment, velocity,
// gyroscope bias, accelerometer bias; a rotation increment d at q stands for q ⊗ (d, 1)) whose
// information is the inverse of the propagated covariance and whose residual is zero at the start
// and at the predicted state. The biases stay constant along the interval; measurement noise and
// bias random walks (variances per sample, from the noise weights) enter the covariance.
//
// Calling order: start, then addSample any number of times, then the state and factor queries in
// any order, which change nothing; start again for the next interval. Every matrix lives inside
// the object: adding a sample allocates nothing.
class ImuPreintegrator {
 public:
  virtual ~ImuPreintegrator() = default;

  // Starts an interval at the pose and velocity-and-biases (9 values: velocity in the world,
  // gyroscope bias, accelerometer bias): zero relative position, zero covariance, identity
  // derivative, zero time span.
  void start(const util::Transform& pose, const double velocityAndBiases[9]);
  // Propagates by one sample over dt seconds; a dt of 0 or less is ignored.
  virtual void addSample(const ImuSample& sample, double dt) = 0;
  // The predicted pose (absolute position) and velocity-and-biases.
  void currentState(util::Transform& pose, double velocityAndBiases[9]) const;
  // The 16x16 covariance of the state vector.
  virtual Eigen::MatrixXd covariance() const = 0;
  // The state vector (16 values, relative position).
  virtual Eigen::VectorXd stateVector() const = 0;
  // The factor between the start and the current state, referenced at the start and the current
  // orientation. False, leaving `out` as it was, when the propagated covariance has no Cholesky
  // factor (no sample yet, or a zero bias random walk).
  virtual bool fullLinearFactor(vek::FullLinearImuFactor& out) const = 0;
  // The same factor converted at the start and current states (residual zero there); false as
  // for fullLinearFactor.
  bool normalizedLinearFactor(vek::NormalizedLinearImuFactor& out) const;
  bool nonLinearRecoveredFactor(vek::NonLinearRecoveredImuFactor& out) const;
  // True once an entry of the position covariance exceeds 1e-12 in magnitude.
  virtual bool hasData() const = 0;
  // Seconds of the samples added since start, summed in single precision.
  float timeSpan() const { return timeSpan_; }

 protected:
  // Restarts the accumulation at the current state.
  virtual void resetAccumulation() = 0;

  std::array<double, 9> startVelocityAndBiases_{};
  std::array<double, 9> currentVelocityAndBiases_{};
  util::Transform startPose_ = util::Transform::identity();
  // Position relative to the start position, and the current orientation.
  util::Transform currentPose_ = util::Transform::identity();
  float timeSpan_ = 0;

 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// A preintegrator with the noise of the weights: accelerometer variance 1 / imuNoiseWeightA²,
// gyroscope variance 1 / imuNoiseWeightB², bias random-walk variances imuDriftB² (gyroscope) and
// imuDriftA² (accelerometer) per sample, and a position regularisation of 1 / imuNoiseWeightMax²
// per second squared; gravity from `gravity`.
std::unique_ptr<ImuPreintegrator> createImuPreintegrator(const NoiseWeights& weights);

// Moves a pose and velocity by a single sample over dt seconds, without a preintegrator: the
// position with the old velocity, the orientation by the rotation increment (computed in single
// precision), then the velocity with the new orientation. The biases are read, not changed.
void integrateImuSample(util::Transform& pose, double velocityAndBiases[9], const ImuSample& sample,
                        const NoiseWeights& weights, float dt);

}  // namespace slam

#endif
