#include "odometry/core/internal/lost_tracking.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "odometry/core/internal/filter_health.h"
#include "odometry/core/output.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "util/monitoring_categories.h"

namespace odometry {
namespace {

// The longest gap in the IMU stream the filter is propagated across. One prediction step spans the
// whole gap with the sample that ends it, as if the device had kept that rate and acceleration
// throughout, and the velocity noise of that step reaches the position covariance only in the
// next one. On the EuRoC flight, gaps up to 0.3 s cost decimetres; from 0.5 s on the estimate can
// end up metres off (16 m) with a covariance of millimetres, worse than starting again from the
// last pose. Beyond this limit the odometry is lost and starts again.
constexpr double kMaxImuGapSeconds = 0.4;

}  // namespace

LostTracking::LostTracking(const Ekf& filter, double noiseScale)
    : filter_(filter), noiseScale_(noiseScale) {}

bool LostTracking::followsImuGap(double t) {
  const bool gap = imuSeen_ && t - latestImuTime_ > kMaxImuGapSeconds;
  latestImuTime_ = imuSeen_ ? std::max(latestImuTime_, t) : t;
  imuSeen_ = true;
  return gap;
}

bool LostTracking::keepsSound(double t, bool initialized, TrackingStatus& status) {
  const FilterFault fault = checkFilter(filter_);
  if (fault == FilterFault::NONE) {
    remember(initialized);
    return true;
  }
  std::fprintf(stderr,
               "Quorlis WARN: The filter state became unusable at %.3f s (%s); tracking is "
               "lost.\n",
               t, describeFault(fault));
  lose(t, status);
  return false;
}

void LostTracking::remember(bool initialized) {
  const double s = noiseScale_ * noiseScale_;
  sound_.position = filter_.position();
  sound_.orientation = filter_.orientation();
  sound_.velocity = filter_.velocity();
  sound_.positionCovariance = filter_.positionCovariance() / s;
  sound_.velocityCovariance = filter_.velocityCovariance() / s;
  sound_.timeShift = filter_.timeShift();
  sound_.initialized = initialized;
}

void LostTracking::lose(double t, TrackingStatus& status) {
  lost_ = true;
  status.setLost(t);
}

void LostTracking::fillOutput(Output& o, double t) const {
  o.time = t;
  o.setPosition(sound_.position);
  o.setOrientation(sound_.orientation);
  o.setVelocity(sound_.velocity);
  o.setPositionCovariance(sound_.positionCovariance);
  o.setVelocityCovariance(sound_.velocityCovariance);
  o.angularVelocity = Eigen::Vector3f::Zero();
  o.status = static_cast<std::int32_t>(OutputStatus::LOST);
  o.trackingQuality = 0.0f;
  o.stationaryVisual = false;
  o.stationaryImu = false;
  o.initialized = sound_.initialized;
}

void LostTracking::warnTrackingLost(double t, const TrackingStatus& status) {
  const std::array<float, 6>& qualities = status.componentQualities();
  std::size_t weakest = 0;
  for (std::size_t i = 1; i < qualities.size(); ++i) {
    if (qualities[i] < qualities[weakest]) weakest = i;
  }
  std::fprintf(stderr, "Quorlis WARN: Tracking lost at %.3f s (%s quality %.2f).\n", t,
               util::monitoringCategoryNames[weakest], static_cast<double>(qualities[weakest]));
}

}  // namespace odometry
