// Direct measurements of state blocks: velocity, zero velocity, gyroscope bias, speed, positions
// and altitude of one pose, orientations and lists of poses.

#include <cmath>

#include "odometry/ekf/internal/ekf_impl.h"
#include "odometry/ekf/internal/measurement_models.h"
#include "parameters/parameters.h"

namespace odometry {

// Predicts the speed as the norm of the velocity entries and fills its one-row Jacobian. False
// means the row must not be used: it is left all zero, though `predicted` is still set. With
// velocity (3, 4, 0) the speed is 5 and the row ends in 0.6, 0.8, 0.
bool speedModel(const Eigen::VectorXd& x, int velocityIndex, bool horizontal, double& predicted,
                Eigen::MatrixXd& jacobian) {
  const int components = horizontal ? 2 : 3;
  jacobian.setZero(1, velocityIndex + components);
  const auto velocity = x.segment(velocityIndex, components);
  predicted = std::sqrt(velocity.squaredNorm());
  // The direction of a velocity this small is undefined.
  if (predicted <= 1e-7) return false;
  jacobian.rightCols(components) = velocity.transpose() / predicted;
  return true;
}

// --- Velocity and gyroscope bias ---

void EkfImpl::updateBlock(int start, const Eigen::Vector3d& value,
                          const Eigen::Matrix3d& covariance) {
  // Only the columns up to the block's end are built: updateLinear multiplies H with the leading
  // H.cols() state entries, so the columns cut off count as zero.
  jacobian_.setZero(3, start + 3);
  jacobian_.block<3, 3>(0, start).setIdentity();
  // P is held multiplied by covarianceScale_ as well, so the noise must carry the same factor; in
  // the gain it then cancels.
  noise_ = covariance * covarianceScale_;
  measurement_ = value;
  updateLinear(measurement_, jacobian_, noise_);
}

void EkfImpl::updateVelocity(const Eigen::Vector3d& velocity, const Eigen::Matrix3d& covariance) {
  updateBlock(layout_.VEL, velocity, covariance);
}

void EkfImpl::updateZeroVelocity(double variance) {
  // updateVelocity alone would leave the start-up updates running; this flag is what stops them.
  zeroVelocityUpdated_ = true;
  updateVelocity(Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EkfImpl::updateStartupZeroVelocity() {
  // A real zero-velocity update ends the start-up prior for good.
  if (zeroVelocityUpdated_) return;
  const OdometryParameters& p = parameters_->odometry;
  const double t = elapsedTime_;
  if (t > p.startupZeroVelocityDuration) return;
  if (p.startupZeroVelocityInterval > t - lastStartupZeroVelocity_) return;
  lastStartupZeroVelocity_ = t;
  // The variance grows with time, so the pull towards zero fades: at t = 0 it is
  // startupZeroVelocityVariance, at one time constant e² or about 7.4 times that.
  const double variance =
      p.startupZeroVelocityVariance * std::exp((t + t) / p.startupZeroVelocityTimeConstant);
  // Goes to updateBlock and not to updateZeroVelocity, which would set zeroVelocityUpdated_ and
  // make this the last start-up update.
  updateBlock(layout_.VEL, Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EkfImpl::updateGyroscopeBias(const Eigen::Vector3d& bias, double variance) {
  updateBlock(layout_.BGA, bias, variance * Eigen::Matrix3d::Identity());
}

void EkfImpl::updateVerticalVelocity(float velocity, double stdDev) {
  jacobian_.setZero(1, layout_.VEL + 3);
  jacobian_(0, layout_.VEL + 2) = 1;
  noise_.setConstant(1, 1, stdDev * stdDev * covarianceScale_);
  measurement_.setConstant(1, static_cast<double>(velocity));
  updateLinear(measurement_, jacobian_, noise_);
  symmetrizeCovariance();
}

// --- Speed ---

void EkfImpl::updateSpeedRows(double speed, double variance, bool horizontal) {
  double predicted = 0;
  // At near-zero speed the measurement is dropped whole; state and covariance stay as they were.
  if (!speedModel(x_, layout_.VEL, horizontal, predicted, jacobian_)) return;
  // A scalar measurement: S is a number, no factorisation; always the plain covariance form.
  const Eigen::Index k = jacobian_.cols();
  // The Jacobian has no entries behind column k, so the leading k rows of P are enough; the result
  // is H P, one row over the full state.
  covarianceRows_.noalias() = jacobian_ * P_.read().topRows(k);
  const double innovationVariance =
      covarianceRows_.leftCols(k).row(0).dot(jacobian_.row(0)) + covarianceScale_ * variance;
  gain_ = covarianceRows_.transpose() / innovationVariance;
  x_ += gain_.col(0) * (speed - predicted);
  P_.write().noalias() -= gain_ * covarianceRows_;
  // The additive correction reaches the quaternion through its covariance with the velocity, so
  // its unit length has to be restored.
  normalizeQuaternionAt(layout_.ORI);
}

void EkfImpl::updateSpeed(double speed, double variance) {
  updateSpeedRows(speed, variance, false);
}

void EkfImpl::updateHorizontalSpeed(double speed, double variance) {
  updateSpeedRows(speed, variance, true);
}

// --- Positions and altitude ---

void EkfImpl::updatePositionComponents(const char* operation, int poseIndex, int firstComponent,
                                       const VectorRef& position, const MatrixRef& covariance) {
  checkPoseIndex(operation, poseIndex);
  // For the altitude of trail pose 1 with CAM = 16, positionIndex is 23 and firstComponent 2, so
  // entry 25 is measured through a 1 x 26 Jacobian whose last column is 1.
  const int start = layout_.positionIndex(poseIndex) + firstComponent;
  const int rows = static_cast<int>(position.size());
  jacobian_.setZero(rows, start + rows);
  jacobian_.rightCols(rows).setIdentity();
  noise_ = covariance * covarianceScale_;
  measurement_ = position;
  updateLinear(measurement_, jacobian_, noise_);
  symmetrizeCovariance();
}

void EkfImpl::updatePositionIsotropic(const Eigen::Vector3d& position, int poseIndex,
                                      double variance) {
  const Eigen::Matrix3d covariance = variance * Eigen::Matrix3d::Identity();
  updatePositionComponents("updatePositionIsotropic", poseIndex, 0, position, covariance);
}

void EkfImpl::updatePosition(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance,
                             int poseIndex) {
  updatePositionComponents("updatePosition", poseIndex, 0, position, covariance);
}

void EkfImpl::updateHorizontalPosition(const Eigen::Vector2d& position,
                                       const Eigen::Matrix2d& covariance, int poseIndex) {
  updatePositionComponents("updateHorizontalPosition", poseIndex, 0, position, covariance);
}

void EkfImpl::updateAltitude(int poseIndex, float altitude, double stdDev) {
  const Eigen::Matrix<double, 1, 1> z(static_cast<double>(altitude));
  const Eigen::Matrix<double, 1, 1> variance(stdDev * stdDev);
  updatePositionComponents("updateAltitude", poseIndex, 2, z, variance);
}

// --- Orientations and pose lists ---

Eigen::Vector4d EkfImpl::alignedQuaternion(const Eigen::Vector4d& q, int referenceIndex) const {
  // q and -q are the same rotation: compare linearly in the reference's hemisphere.
  const Eigen::Vector4d reference = x_.segment<4>(referenceIndex);
  // The two squared distances differ by four times the dot product, so q is kept only when that is
  // positive; a dot product of zero gives -q. Without this step, q = -reference would look like a
  // large innovation although the rotation agrees.
  return (reference + q).squaredNorm() > (reference - q).squaredNorm() ? q : Eigen::Vector4d(-q);
}

// updateLinear renormalises just the current orientation, but its correction can also shift the
// trail's quaternions; this covers them too.
void EkfImpl::finishPoseUpdate() {
  normalizeQuaternions(false);
  symmetrizeCovariance();
}

void EkfImpl::updateOrientation(const Eigen::Vector4d& orientation, int poseIndex,
                                double variance) {
  checkPoseIndex("updateOrientation", poseIndex);
  const int start = layout_.orientationIndex(poseIndex);
  jacobian_.setZero(4, start + 4);
  jacobian_.rightCols(4).setIdentity();
  noise_ = variance * covarianceScale_ * Eigen::Matrix4d::Identity();
  // Aligned against the current orientation, also when a trail pose is measured.
  measurement_ = alignedQuaternion(orientation, layout_.ORI);
  updateLinear(measurement_, jacobian_, noise_);
  finishPoseUpdate();
}

void EkfImpl::updatePoses(const std::vector<PoseMeasurement>& poses, bool useOrientation,
                          double variance) {
  if (poses.empty()) return;
  for (const PoseMeasurement& pose : poses) checkPoseIndex("updatePoses", pose.poseIndex);
  const int m = 7 * static_cast<int>(poses.size());
  jacobian_.setZero(m, dimension_);
  // The noise covers unused quaternion rows too: a zero Jacobian row adds nothing to S, which
  // needs this diagonal entry to be invertible.
  noise_ = variance * covarianceScale_ * Eigen::MatrixXd::Identity(m, m);
  measurement_.setZero(m);
  for (int i = 0; i < static_cast<int>(poses.size()); ++i) {
    const PoseMeasurement& pose = poses.at(i);
    const int positionStart = layout_.positionIndex(pose.poseIndex);
    // Pose i owns rows 7i to 7i + 6: for i = 1 the position is in rows 7 to 9 and the quaternion
    // in 10 to 13.
    jacobian_.block<3, 3>(7 * i, positionStart).setIdentity();
    measurement_.segment<3>(7 * i) = pose.position;
    // Without orientation the four rows stay zero and have no effect.
    if (!useOrientation) continue;
    const int orientationStart = layout_.orientationIndex(pose.poseIndex);
    jacobian_.block<4, 4>(7 * i + 3, orientationStart).setIdentity();
    measurement_.segment<4>(7 * i + 3) = alignedQuaternion(pose.orientation, orientationStart);
  }
  updateLinear(measurement_, jacobian_, noise_);
  finishPoseUpdate();
}

// Measures the differences between neighbouring poses of the list, so an offset common to all
// given positions has no effect.
void EkfImpl::updateRelativePoses(const std::vector<PoseMeasurement>& poses, bool useOrientation,
                                  double variance) {
  if (poses.size() < 2) return;
  for (const PoseMeasurement& pose : poses) checkPoseIndex("updateRelativePoses", pose.poseIndex);
  const int pairs = static_cast<int>(poses.size()) - 1;
  const int m = 7 * pairs;
  jacobian_.setZero(m, dimension_);
  noise_ = variance * covarianceScale_ * Eigen::MatrixXd::Identity(m, m);
  measurement_.setZero(m);
  for (int j = 0; j < pairs; ++j) {
    // Rows 7j .. 7j + 6 measure pose j + 1 minus pose j. The second entry's Jacobian entries are
    // assigned after the first's, so a pose named twice ends with +1.
    for (int which = 0; which < 2; ++which) {
      const PoseMeasurement& pose = poses.at(j + which);
      const double sign = which == 0 ? -1.0 : 1.0;
      const int positionStart = layout_.positionIndex(pose.poseIndex);
      for (int i = 0; i < 3; ++i) {
        jacobian_(7 * j + i, positionStart + i) = sign;
        // The two passes build the difference: x positions 1.0 and 1.5 give -1.0 + 1.5 = 0.5. The
        // sum relies on measurement_ having been zeroed above.
        measurement_(7 * j + i) += sign * pose.position(i);
      }
      if (!useOrientation) continue;
      const int orientationStart = layout_.orientationIndex(pose.poseIndex);
      // Each quaternion takes the sign of its own state block before the subtraction; opposite
      // signs would turn a small rotation into a large difference.
      const Eigen::Vector4d q = alignedQuaternion(pose.orientation, orientationStart);
      for (int i = 0; i < 4; ++i) {
        jacobian_(7 * j + 3 + i, orientationStart + i) = sign;
        measurement_(7 * j + 3 + i) += sign * q(i);
      }
    }
  }
  updateLinear(measurement_, jacobian_, noise_);
  finishPoseUpdate();
}

}  // namespace odometry
