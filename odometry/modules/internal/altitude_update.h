#ifndef QUORLIS_ODOMETRY_MODULES_INTERNAL_ALTITUDE_UPDATE_H
#define QUORLIS_ODOMETRY_MODULES_INTERNAL_ALTITUDE_UPDATE_H

// The rules that the barometer offset filter and the altitude Kalman filter share: their own
// covariance scale, the division by an innovation variance and the outlier gate of reference
// altitudes.

#include <cmath>
#include <limits>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"
#include "util/chi_square.h"

namespace odometry {
namespace altitude_update {

// Every variance the altitude filters keep is the physical one times this.
constexpr double kVarianceScale = 100.0;

// v / s, or 0 when |s| is not above the smallest normal double (no error for a zero or negative
// innovation variance).
inline double solve(double s, double v) {
  return std::abs(s) > std::numeric_limits<double>::min() ? v / s : 0.0;
}

// The chi-square gate of a reference altitude with innovation y, predicted variance H P Hᵀ and
// measurement variance r (both scaled): only when `altitudeOutlierGateScale` > 0, which multiplies
// r; an outlier when the statistic exceeds the one-degree 0.95 quantile (equality passes).
inline UpdateTestResult gate(const Parameters& parameters, double y, double predictedVariance,
                             double r) {
  const double gateScale = parameters.odometry.altitudeOutlierGateScale;
  if (!(gateScale > 0.0)) return UpdateTestResult::PASSED;
  const double statistic = kVarianceScale * y * solve(predictedVariance + r * gateScale, y);
  return statistic > chiSquare95Quantiles[1] ? UpdateTestResult::CHI_SQUARE_OUTLIER
                                             : UpdateTestResult::PASSED;
}

}  // namespace altitude_update
}  // namespace odometry

#endif
