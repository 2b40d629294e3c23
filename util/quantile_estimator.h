#ifndef QUORLIS_UTIL_QUANTILE_ESTIMATOR_H
#define QUORLIS_UTIL_QUANTILE_ESTIMATOR_H

#include <cstdint>
#include <memory>

namespace util {

// Estimates the rate of a stream of events from their time stamps: the reciprocal of the median
// interval between consecutive time stamps over a sliding window of the most recent intervals.
// With time stamps in seconds the rate is in events per second.
//
// Equal or decreasing time stamps store no interval; the next interval is measured from the new
// time stamp. Until two intervals are known, or when the median is not positive, the estimate is
// the fallback.
//
// Not thread-safe, not even for concurrent readers: quantile() updates a cache.
class QuantileEstimator {
 public:
  // `window` is the number of intervals kept; 0 throws "Quorlis error: x:14", a window too large
  // for a vector of doubles throws std::length_error.
  static std::unique_ptr<QuantileEstimator> create(std::uint64_t window, double fallback);

  virtual ~QuantileEstimator() = default;

  virtual void addTime(double time) = 0;

  // The current rate estimate, or the fallback. Recomputed only after a new time stamp.
  virtual double quantile() = 0;
};

}  // namespace util

#endif
