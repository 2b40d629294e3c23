#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_TIME_UNIT_CHECK_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_TIME_UNIT_CHECK_H

#include <algorithm>
#include <array>
#include <cstddef>

namespace odometry {

// Tells from the spacing of the first samples of an IMU stream whether its time stamps are in
// seconds. IMUs sample at 5 Hz to 5 kHz, so the median of the first kSpacings positive spacings
// says the unit: below 0.2 seconds, then milliseconds up to 200, microseconds up to 2e5,
// nanoseconds beyond. Not thread-safe.
class TimeUnitCheck {
 public:
  static constexpr std::size_t kSpacings = 8;

  // The time of the next sample, in arrival order. True exactly once: when this sample decided
  // the unit.
  bool add(double time) {
    if (decided_) return false;
    if (seen_ && time > previous_) spacings_[count_++] = time - previous_;
    previous_ = seen_ ? std::max(previous_, time) : time;
    seen_ = true;
    if (count_ < kSpacings) return false;
    decided_ = true;
    std::nth_element(spacings_.begin(), spacings_.begin() + kSpacings / 2, spacings_.end());
    medianSpacing_ = spacings_[kSpacings / 2];
    return true;
  }

  bool decided() const { return decided_; }
  double medianSpacing() const { return medianSpacing_; }
  // "milliseconds", "microseconds" or "nanoseconds" once decided so; null for seconds and while
  // undecided.
  const char* suspectedUnit() const {
    if (!decided_ || medianSpacing_ < 0.2) return nullptr;
    if (medianSpacing_ < 200.0) return "milliseconds";
    if (medianSpacing_ < 2e5) return "microseconds";
    return "nanoseconds";
  }

 private:
  std::array<double, kSpacings> spacings_{};
  std::size_t count_ = 0;
  bool seen_ = false;
  double previous_ = 0.0;
  bool decided_ = false;
  double medianSpacing_ = 0.0;
};

}  // namespace odometry

#endif
