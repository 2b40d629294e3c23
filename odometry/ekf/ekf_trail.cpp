// The camera-pose trail: insertion of the current pose, removal of the newest trail pose, the
// trail's time stamps, conditioning on the oldest pose, and the covariance resets of point slots
// and IMU biases.

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <Eigen/LU>

#include "odometry/ekf/internal/ekf_impl.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace odometry {

void EkfImpl::buildTrailMatrices() {
  // Every row of these maps holds at most one coefficient 1, so x' = T x and P' = T P Tᵀ select
  // entries exactly.
  using Triplet = Eigen::Triplet<double>;
  const int n = layout_.CAM;
  const int dim = dimension_;
  std::vector<Triplet> entries;
  entries.reserve(dim);
  trailInsertionMatrices_.resize(camPoseCount_);
  for (int k = 0; k < camPoseCount_; ++k) {
    entries.clear();
    for (int r = 0; r < n; ++r) entries.emplace_back(r, r, 1.0);
    // The new slot 0 is a copy of the current pose.
    for (int j = 0; j < 3; ++j) entries.emplace_back(n + j, layout_.POS + j, 1.0);
    for (int j = 0; j < 4; ++j) entries.emplace_back(n + 3 + j, layout_.ORI + j, 1.0);
    // Slots 0 .. k-1 move back by one; no row reads slot k, which is given up.
    for (int r = n; r < n + 7 * k; ++r) entries.emplace_back(r + 7, r, 1.0);
    for (int r = n + 7 * (k + 1); r < dim; ++r) entries.emplace_back(r, r, 1.0);
    trailInsertionMatrices_[k].resize(dim, dim);
    trailInsertionMatrices_[k].setFromTriplets(entries.begin(), entries.end());
    trailInsertionMatrices_[k].makeCompressed();
  }

  entries.clear();
  for (int r = 0; r < n; ++r) entries.emplace_back(r, r, 1.0);
  // Slot j + 1 becomes slot j; the last slot has no source and becomes zero.
  for (int r = n; r < n + 7 * (camPoseCount_ - 1); ++r) entries.emplace_back(r, r + 7, 1.0);
  for (int r = dim - pointEntryCount_; r < dim; ++r) entries.emplace_back(r, r, 1.0);
  trailShiftMatrix_.resize(dim, dim);
  trailShiftMatrix_.setFromTriplets(entries.begin(), entries.end());
  trailShiftMatrix_.makeCompressed();

  entries.clear();
  for (int r = n; r < n + 7; ++r) entries.emplace_back(r, r, 1e-12 * covarianceScale_);
  newPoseNoise_.resize(dim, dim);
  newPoseNoise_.setFromTriplets(entries.begin(), entries.end());
  newPoseNoise_.makeCompressed();
}

void EkfImpl::applyTrailMap(const Sparse& map) {
  stateWork_.noalias() = map * x_;
  x_.swap(stateWork_);
  // Every row of T holds at most one coefficient v, in column src: W = P Tᵀ and T W select
  // entries, W(i, r) = 0 + v_r P(i, src r) and P'(a, b) = 0 + v_a W(src a, b). Each entry is
  // formed as these two products form it (a zero comes out positive), in one pass into the work
  // matrix.
  const Eigen::Index dim = P_.read().rows();
  trailSources_.assign(dim, -1);
  trailCoefficients_.assign(dim, 0.0);
  for (Eigen::Index c = 0; c < map.outerSize(); ++c) {
    for (Sparse::InnerIterator it(map, c); it; ++it) {
      trailSources_[it.row()] = static_cast<int>(c);
      trailCoefficients_[it.row()] = it.value();
    }
  }
  spareWork_.resize(dim, dim);
  for (Eigen::Index b = 0; b < dim; ++b) {
    double* out = spareWork_.col(b).data();
    if (trailSources_[b] < 0) {
      std::fill(out, out + dim, 0.0);
      continue;
    }
    const double* in = P_.read().col(trailSources_[b]).data();
    const double vb = trailCoefficients_[b];
    for (Eigen::Index a = 0; a < dim; ++a) {
      const int source = trailSources_[a];
      out[a] = source < 0 ? 0.0 : 0.0 + trailCoefficients_[a] * (0.0 + vb * in[source]);
    }
  }
  P_.write().swap(spareWork_);
}

void EkfImpl::addCameraPose(int dropIndex) {
  const int k = dropIndex == -1 ? camPoseCount_ - 1 : dropIndex;
  if (k < 0 || k >= camPoseCount_) {
    throw std::out_of_range(
        util::formatMessage("Quorlis error: addCameraPose: drop index %d is outside -1 .. %d.",
                            dropIndex, camPoseCount_ - 1));
  }
  // A trail pose needs a time: before the first prediction nothing changes.
  if (awaitingFirstSample_) util::failConsistencyCheck(1376);
  applyTrailMap(trailInsertionMatrices_[k]);
  P_.write() += newPoseNoise_;
  if (k < static_cast<int>(trailTimeStamps_.size())) {
    trailTimeStamps_.erase(trailTimeStamps_.begin() + k);
  }
  trailTimeStamps_.insert(trailTimeStamps_.begin(), firstPredictTime_ + elapsedTime_);
}

void EkfImpl::removeNewestCameraPose() {
  if (trailTimeStamps_.empty()) {
    util::fail("removeNewestCameraPose: the camera-pose trail holds no pose.");
  }
  applyTrailMap(trailShiftMatrix_);
  trailTimeStamps_.erase(trailTimeStamps_.begin());
}

double EkfImpl::cameraPoseTime(int i) const {
  if (i == -1) {
    if (awaitingFirstSample_) util::failConsistencyCheck(881);
    return firstPredictTime_ + elapsedTime_;
  }
  if (i < -1 || i >= static_cast<int>(trailTimeStamps_.size())) {
    throw std::out_of_range(util::formatMessage(
        "Quorlis error: cameraPoseTime: trail slot %d is not in use (%d in use).", i,
        static_cast<int>(trailTimeStamps_.size())));
  }
  return trailTimeStamps_[i];
}

Eigen::MatrixXd EkfImpl::trailInsertionMatrix() const {
  return Eigen::MatrixXd(trailInsertionMatrices_.back());
}

void EkfImpl::conditionOnLastPose() {
  if (static_cast<int>(trailTimeStamps_.size()) < camPoseCount_) {
    std::fputs(
        "Quorlis WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n",
        stderr);
    return;
  }
  trailTimeStamps_.pop_back();
  // A: everything in front of the last slot L; the point slots behind L are left alone.
  const int n = dimension_ - pointEntryCount_ - 7;
  const Eigen::Matrix<double, 7, 7> lastInverse = P_.read().block<7, 7>(n, n).inverse();
  const Eigen::Matrix<double, Eigen::Dynamic, 7> gain = P_.read().block(0, n, n, 7) * lastInverse;
  // The covariance of A given that L takes its current estimate exactly (the Schur complement).
  P_.write().topLeftCorner(n, n).noalias() -= gain * P_.read().block(n, 0, 7, n);
  P_.write().block(0, n, n, 7).setZero();
  P_.write().block(n, 0, 7, n).setZero();
  const double deviation = parameters_->odometry.conditionedPosePriorStd;
  P_.write().block<7, 7>(n, n) =
      deviation * deviation * covarianceScale_ * Eigen::Matrix<double, 7, 7>::Identity();
}

void EkfImpl::resetPoint(int slot, const Eigen::Vector3d& point) {
  checkPointSlot("resetPoint", slot);
  const int b = dimension_ - pointEntryCount_ + 3 * slot;
  P_.write().middleRows(b, 3).setZero();
  P_.write().middleCols(b, 3).setZero();
  x_.segment<3>(b) = point;
  const double deviation = parameters_->odometry.pointPriorStd;
  P_.write().block<3, 3>(b, b) =
      deviation * deviation * covarianceScale_ * Eigen::Matrix3d::Identity();
}

void EkfImpl::clearImuBiasCovariance() {
  for (const int start : {layout_.BGA, layout_.BAA, layout_.BAT}) {
    if (start < 0) continue;
    P_.write().middleRows(start, 3).setZero();
    P_.write().middleCols(start, 3).setZero();
  }
}

}  // namespace odometry
