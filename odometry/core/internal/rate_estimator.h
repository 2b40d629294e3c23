#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_RATE_ESTIMATOR_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_RATE_ESTIMATOR_H

#include <array>
#include <cstdint>

namespace odometry {

// The rate of a stream of events over its 15 most recent time stamps.
class RateEstimator {
 public:
  static constexpr std::uint64_t kCapacity = 15;

  void add(double time);
  // Events per second between the oldest and the newest stored time stamp; 0 with fewer than two
  // time stamps or a span that is not positive.
  float rate() const;

 private:
  std::array<double, kCapacity> times_{};
  std::uint64_t writeIndex_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace odometry

#endif
