/*
 * Each public test predicts its measurement from the filter state, writes the matching Jacobian
 * into the shared `jacobian_` and hands the innovation to `passes`. That runs the filter's
 * chi-square test with widened noise, and `refuse` counts and reports what fails. Because `passes`
 * reads `jacobian_` instead of taking it as an argument, a test must fill it before the call. The
 * gate itself applies no update; the result only tells the caller whether to.
 */
#include "odometry/core/internal/measurement_gate.h"

#include <cmath>
#include <cstdio>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// Growth of the refusal count at which the next warning is given.
constexpr std::uint64_t kWarningGrowth = 10;
// The speed update does nothing below this predicted speed (no direction).
constexpr double kMinDirectionSpeed = 1e-7;

// The kind with its article, for the warning.
const char* kindName(GatedMeasurement kind) {
  switch (kind) {
    case GatedMeasurement::VELOCITY:
      return "a velocity";
    case GatedMeasurement::SPEED:
      return "a speed";
    case GatedMeasurement::GLOBAL_POSITION:
      return "a global position";
    case GatedMeasurement::GLOBAL_ALTITUDE:
      return "a global altitude";
    case GatedMeasurement::GLOBAL_ORIENTATION:
      return "a global orientation";
    case GatedMeasurement::ALTITUDE:
      return "an altitude";
  }
  return "a measurement";
}

}  // namespace

MeasurementGate::MeasurementGate(const Parameters& parameters)
    : covarianceScale_(parameters.odometry.noiseScale * parameters.odometry.noiseScale) {
  // Starting at 1 makes the first refusal of each kind warn. A threshold of 0 would stay 0 when
  // multiplied, and every refusal would warn.
  nextWarning_.fill(1);
}

bool MeasurementGate::velocity(Ekf& filter, double time, const Eigen::Vector3d& velocity,
                               const Eigen::Matrix3d& covariance) {
  const int start = filter.layoutRef().VEL;
  // The Jacobian ends at the last measured state component; the columns before the velocity stay
  // zero.
  jacobian_.setZero(3, start + 3);
  jacobian_.rightCols(3).setIdentity();
  const Eigen::VectorXd innovation = velocity - filter.state().segment<3>(start);
  return passes(GatedMeasurement::VELOCITY, time, filter, innovation, covariance);
}

bool MeasurementGate::speed(Ekf& filter, double time, double speed, double variance) {
  const int start = filter.layoutRef().VEL;
  const Eigen::Vector3d v = filter.state().segment<3>(start);
  const double predicted = v.norm();
  // Comes before the low-speed exit, which would otherwise let a non-finite speed through while
  // the filter is nearly at rest.
  if (!std::isfinite(speed) || !std::isfinite(variance))
    return refuse(GatedMeasurement::SPEED, time);
  if (predicted <= kMinDirectionSpeed) return true;
  jacobian_.setZero(1, start + 3);
  // The derivative of |v| is the unit direction of v: for v = (3, 4, 0) the row is (0.6, 0.8, 0).
  // The exit above keeps the divisor from being zero.
  jacobian_.rightCols(3) = v.transpose() / predicted;
  const Eigen::VectorXd innovation = Eigen::VectorXd::Constant(1, speed - predicted);
  return passes(GatedMeasurement::SPEED, time, filter, innovation,
                Eigen::MatrixXd::Constant(1, 1, variance));
}

bool MeasurementGate::position(Ekf& filter, double time, int poseIndex,
                               const Eigen::VectorXd& position, const Eigen::MatrixXd& covariance) {
  const int start = filter.layoutRef().positionIndex(poseIndex);
  // With 2 rows only the first two position components are compared, and the height plays no part.
  const int rows = static_cast<int>(position.size());
  jacobian_.setZero(rows, start + rows);
  jacobian_.rightCols(rows).setIdentity();
  const Eigen::VectorXd innovation = position - filter.state().segment(start, rows);
  return passes(GatedMeasurement::GLOBAL_POSITION, time, filter, innovation, covariance);
}

bool MeasurementGate::altitude(Ekf& filter, GatedMeasurement kind, double time, int poseIndex,
                               float altitude, double stdDev) {
  // The height is the third component of the pose's position.
  const int start = filter.layoutRef().positionIndex(poseIndex) + 2;
  jacobian_.setZero(1, start + 1);
  jacobian_(0, start) = 1.0;
  const Eigen::VectorXd innovation =
      Eigen::VectorXd::Constant(1, static_cast<double>(altitude) - filter.state()(start));
  return passes(kind, time, filter, innovation, Eigen::MatrixXd::Constant(1, 1, stdDev * stdDev));
}

bool MeasurementGate::orientation(Ekf& filter, double time, int poseIndex,
                                  const Eigen::Vector4d& orientation, double variance) {
  const EkfStateLayout& layout = filter.layoutRef();
  const int start = layout.orientationIndex(poseIndex);
  // q and -q are one rotation: compared in the hemisphere of the current orientation, as the
  // update does.
  const Eigen::Vector4d reference = filter.state().segment<4>(layout.ORI);
  // The longer of sum and difference tells the hemisphere: for reference (1, 0, 0, 0) and
  // orientation (-1, 0, 0, 0) the sum is 0 and the difference 2 long, so the sign is flipped.
  // Without this, an equal rotation would give a large innovation.
  const Eigen::Vector4d q =
      (reference + orientation).squaredNorm() > (reference - orientation).squaredNorm()
          ? orientation
          : Eigen::Vector4d(-orientation);
  jacobian_.setZero(4, start + 4);
  jacobian_.rightCols(4).setIdentity();
  const Eigen::VectorXd innovation = q - filter.state().segment<4>(start);
  return passes(GatedMeasurement::GLOBAL_ORIENTATION, time, filter, innovation,
                variance * Eigen::MatrixXd::Identity(4, 4));
}

bool MeasurementGate::passes(GatedMeasurement kind, double time, Ekf& filter,
                             const Eigen::VectorXd& innovation, const Eigen::MatrixXd& noise) {
  // A non-finite statistic would pass the test's strict comparison.
  if (!innovation.allFinite() || !noise.allFinite()) return refuse(kind, time);
  // With `noiseScale` 1, a deviation of 0.2 gives the variance 0.04, tested as 100, a deviation of
  // 10.
  const Eigen::MatrixXd testNoise = noise * (covarianceScale_ * kOutlierNoiseScale);
  // Only the outlier result refuses; whatever else the test returns lets the measurement pass.
  if (filter.chiSquareTest(innovation, jacobian_, testNoise) ==
      UpdateTestResult::CHI_SQUARE_OUTLIER) {
    return refuse(kind, time);
  }
  return true;
}

// Returns false in every case, so a test can return its result directly.
bool MeasurementGate::refuse(GatedMeasurement kind, double time) {
  std::uint64_t& count = refusals_[index(kind)];
  ++count;
  if (count >= nextWarning_[index(kind)]) {
    std::fprintf(stderr,
                 "Quorlis WARN: Ignoring %s sample at %.3f s far outside the estimate (%zu so "
                 "far).\n",
                 kindName(kind), time, static_cast<std::size_t>(count));
    nextWarning_[index(kind)] *= kWarningGrowth;
  }
  return false;
}

}  // namespace odometry
