#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_FILTER_HEALTH_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_FILTER_HEALTH_H

// Whether the EKF odometry's filter state can still be used: the check runs after the updates of
// every synchronised step, so that no output ever carries a state that went non-finite or
// exploded. A state is unusable when any entry of the state vector or of the covariance diagonal,
// or any entry of the position and velocity covariance blocks (which the outputs carry whole), is
// not finite, or when the estimate left every physical range: a position farther than
// kMaxDistance from the origin of the odometry's world (the start or the first global fix), a
// speed above kMaxSpeed, a camera-IMU time shift beyond kMaxTimeShift.

namespace odometry {

class Ekf;

enum class FilterFault : int {
  NONE = 0,
  NOT_FINITE = 1,
  POSITION = 2,
  SPEED = 3,
  TIME_SHIFT = 4,
};

// 100,000 km: beyond any session on or around the Earth; doubles still resolve micrometres there.
inline constexpr double kMaxDistance = 1e8;
// 100 km/s: nine times the Earth's escape velocity.
inline constexpr double kMaxSpeed = 1e5;
// Camera and IMU clocks that disagree by a second are no shift the filter's linear model holds.
inline constexpr double kMaxTimeShift = 1.0;

FilterFault checkFilter(const Ekf& filter);

// What went wrong, for the warning: "not finite", "position beyond 1e8 m", ...
const char* describeFault(FilterFault fault);

}  // namespace odometry

#endif
