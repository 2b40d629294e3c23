// The filter's prediction step: the clock, the skipped samples and the updates of stationary
// periods around the inertial propagation.

#include <algorithm>
#include <array>
#include <cmath>

#include "odometry/ekf/internal/ekf_impl.h"
#include "odometry/ekf/internal/measurement_models.h"
#include "parameters/parameters.h"
#include "util/errors.h"
#include "util/rotation.h"

namespace odometry {

// The residual compares the scaled mean reading with the bias plus gravity turned by the
// orientation matrix. With an identity rotation, zero bias and gravity 9.8 the prediction is (0,
// 0, 9.8), so that reading, at unit scale, leaves zero.
void stationaryAccelerometerModel(const Eigen::VectorXd& x, const EkfStateLayout& layout,
                                  const Eigen::Vector3d& meanAccelerometer, double gravity,
                                  Eigen::Vector3d& innovation, Eigen::MatrixXd& jacobian) {
  const int BAA = layout.BAA, BAT = layout.BAT, ORI = layout.ORI;
  const Eigen::Vector3d measured =
      BAT >= 0 ? Eigen::Vector3d(meanAccelerometer.cwiseProduct(x.segment<3>(BAT)))
               : meanAccelerometer;
  Eigen::Matrix3d rotation;
  std::array<Eigen::Matrix3d, 4> derivatives;
  util::rotationMatrixAndDerivatives(x.segment<4>(ORI), rotation, derivatives);
  const Eigen::Vector3d up(0, 0, gravity);
  innovation = measured - (x.segment<3>(BAA) + rotation * up);
  // BAT, when present, lies behind BAA and sets the width; when absent it is -1 and BAA does.
  jacobian.setZero(3, std::max(BAA, BAT) + 3);
  jacobian.block<3, 3>(0, BAA).setIdentity();
  for (int i = 0; i < 4; ++i) jacobian.col(ORI + i) = derivatives[i] * up;
  // The scaled reading stands on the measured side of the residual, so its derivative enters H
  // with a minus sign.
  if (BAT >= 0) jacobian.block<3, 3>(0, BAT) = (-meanAccelerometer).asDiagonal();
}

void EkfImpl::predict(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer,
                      double time) {
  // The first sample gives only a start time: with no earlier one there is no interval to
  // integrate.
  if (awaitingFirstSample_) {
    awaitingFirstSample_ = false;
    elapsedTime_ = 0.0;
    firstPredictTime_ = time;
    lastPredictTime_ = time;
    return;
  }
  const double dt = time - lastPredictTime_;
  // The clock follows every sample, also one that goes back in time.
  lastPredictTime_ = time;
  elapsedTime_ = time - firstPredictTime_;
  // An equal or earlier time moves the clock but leaves state and covariance alone.
  if (dt <= 0) return;

  const OdometryParameters& p = parameters_->odometry;
  const Eigen::Matrix3d zeroVelocityCovariance =
      p.zeroVelocityVariance * Eigen::Matrix3d::Identity();
  if (stationary_) {
    // Averaging the IMU over a period is only meaningful while the state is held.
    if (p.stationaryAccelerometerUpdate && !p.holdWhileStationary) util::failConsistencyCheck(686);
    // Entered on the first sample of a stationary period only. wasStationary_ is set further down,
    // after both places that test it for this purpose.
    if (!wasStationary_) {
      zeroVelocityUpdated_ = true;
      updateVelocity(Eigen::Vector3d::Zero(), zeroVelocityCovariance);
      if (p.stationaryGyroBiasVariance > 0) {
        updateGyroscopeBias(gyroscope, p.stationaryGyroBiasVariance);
      }
      normalizeQuaternions(false);
    }
    if (p.stationaryAccelerometerUpdate) {
      if (!wasStationary_) {
        stationaryWeight_ = 0;
        stationaryGyroSum_.setZero();
        stationaryAccSum_.setZero();
      }
      stationaryWeight_ += dt;
      stationaryGyroSum_ += dt * gyroscope;
      stationaryAccSum_ += dt * accelerometer;
      // All three sums fade by one factor, so sum over weight stays a weighted mean in which, at a
      // positive rate, recent samples count more. A dt of 0.1 at rate 1 multiplies each by about
      // 0.905.
      const double forgetting = std::exp(-p.gyroscopeBiasDecayRate * dt);
      stationaryWeight_ *= forgetting;
      stationaryGyroSum_ *= forgetting;
      stationaryAccSum_ *= forgetting;
    }
    wasStationary_ = true;
    inertial_->predict(gyroscope, accelerometer, true, x_, P_.write(), dt, layout_);
    return;
  }
  // The weight is also the divisor of both means below, so it has to be positive.
  if (wasStationary_ && stationaryWeight_ > 0 && p.stationaryAccelerometerUpdate) {
    // End of a stationary period: attitude from the mean accelerometer, gyroscope bias from the
    // mean gyroscope, zero velocity.
    stationaryAccelerometerUpdate();
    if (p.stationaryGyroBiasVariance > 0) {
      updateGyroscopeBias(stationaryGyroSum_ / stationaryWeight_, p.stationaryGyroBiasVariance);
    }
    zeroVelocityUpdated_ = true;
    updateVelocity(Eigen::Vector3d::Zero(), zeroVelocityCovariance);
    normalizeQuaternions(false);
  }
  wasStationary_ = false;
  inertial_->predict(gyroscope, accelerometer, false, x_, P_.write(), dt, layout_);
}

void EkfImpl::stationaryAccelerometerUpdate() {
  const OdometryParameters& p = parameters_->odometry;
  Eigen::Vector3d innovation;
  stationaryAccelerometerModel(x_, layout_, stationaryAccSum_ / stationaryWeight_, p.gravity,
                               innovation, jacobian_);
  noise_ = p.zeroVelocityVariance * covarianceScale_ * Eigen::Matrix3d::Identity();
  // A plain update: no chi-square test, no Joseph form, no symmetrisation; the caller renormalises.
  computeInnovationCovariance(jacobian_, noise_);
  // Solving S Kᵀ = H P gives the gain without an explicit inverse; covarianceColumns_ holds P Hᵀ,
  // whose transpose is H P.
  gainTransposed_ = covarianceColumns_.transpose();
  ldlt_.solveInPlace(gainTransposed_);
  gain_ = gainTransposed_.transpose();
  x_.noalias() += gain_ * innovation;
  P_.write().noalias() -= gain_ * covarianceColumns_.transpose();
}

}  // namespace odometry
