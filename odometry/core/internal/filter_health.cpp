/*
 * Classifies the filter's state by its first failing test and gives each fault a text for the
 * warning.
 */
#include "odometry/core/internal/filter_health.h"

#include <cmath>

#include "odometry/ekf/ekf.h"

namespace odometry {

FilterFault checkFilter(const Ekf& filter) {
  const Eigen::VectorXd& x = filter.state();
  const Eigen::MatrixXd& P = filter.covarianceRef();
  const EkfStateLayout& layout = filter.layoutRef();
  // Must come first: a comparison with NaN is false, so a NaN position or speed would pass the
  // range tests below.
  if (!x.allFinite() || !P.diagonal().allFinite() ||
      !P.block<3, 3>(layout.POS, layout.POS).allFinite() ||
      !P.block<3, 3>(layout.VEL, layout.VEL).allFinite()) {
    return FilterFault::NOT_FINITE;
  }
  if (x.segment<3>(layout.POS).norm() > kMaxDistance) return FilterFault::POSITION;
  if (x.segment<3>(layout.VEL).norm() > kMaxSpeed) return FilterFault::SPEED;
  // A negative index means the state has no time shift entry to test. The limit itself still
  // passes: a shift of exactly 1.0 is no fault, and neither is -1.0.
  if (layout.SFT >= 0 && std::abs(x(layout.SFT)) > kMaxTimeShift) return FilterFault::TIME_SHIFT;
  return FilterFault::NONE;
}

const char* describeFault(FilterFault fault) {
  switch (fault) {
    case FilterFault::NONE:
      return "sound";
    case FilterFault::NOT_FINITE:
      return "not finite";
    case FilterFault::POSITION:
      return "position beyond 1e8 m";
    case FilterFault::SPEED:
      return "speed beyond 1e5 m/s";
    case FilterFault::TIME_SHIFT:
      return "camera-IMU time shift beyond 1 s";
  }
  return "unknown";
}

}  // namespace odometry
