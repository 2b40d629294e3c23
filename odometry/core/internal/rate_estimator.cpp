/*
 * Keeps time stamps in a ring buffer and derives their mean rate.
 */
#include "odometry/core/internal/rate_estimator.h"

namespace odometry {

void RateEstimator::add(double time) {
  times_[writeIndex_] = time;
  writeIndex_ = (writeIndex_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
}

float RateEstimator::rate() const {
  if (count_ <= 1) return 0.0f;
  const double newest = times_[writeIndex_ == 0 ? kCapacity - 1 : writeIndex_ - 1];
  // Once the ring is full, the next slot to overwrite holds the oldest stamp; before that, slot 0
  // does.
  const double oldest = count_ < kCapacity ? times_[0] : times_[writeIndex_];
  const double span = newest - oldest;
  if (span <= 0.0) return 0.0f;
  return static_cast<float>(static_cast<double>(count_ - 1) / span);
}

}  // namespace odometry
