#include "util/quantile_estimator.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "util/errors.h"

namespace util {
namespace {

class QuantileEstimatorImpl : public QuantileEstimator {
 public:
  QuantileEstimatorImpl(std::uint64_t window, double fallback)
      : ring_(window, 0.0), fallback_(fallback) {}

  void addTime(double time) override {
    cacheValid_ = false;
    if (hasLast_) {
      const double interval = time - lastTime_;
      if (interval > 0) {
        ring_[next_] = interval;
        next_ = (next_ + 1) % ring_.size();
        if (count_ < ring_.size()) ++count_;
      }
    }
    hasLast_ = true;
    lastTime_ = time;
  }

  double quantile() override {
    if (count_ <= 1) return fallback_;
    if (cacheValid_) return cached_;
    // Until the ring is full the stored intervals are its first `count_` positions.
    scratch_.assign(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(count_));
    std::sort(scratch_.begin(), scratch_.end());
    // The middle element, or the upper of the two middle ones.
    const double median = scratch_[count_ / 2];
    if (!(median > 0)) return fallback_;
    cached_ = 1 / median;
    cacheValid_ = true;
    return cached_;
  }

 private:
  std::vector<double> ring_;
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
  double fallback_;
  bool hasLast_ = false;
  double lastTime_ = 0.0;
  bool cacheValid_ = false;
  double cached_ = 0.0;
  std::vector<double> scratch_;  // reused with its capacity, so steady-state reads allocate nothing
};

}  // namespace

std::unique_ptr<QuantileEstimator> QuantileEstimator::create(std::uint64_t window,
                                                             double fallback) {
  checkConsistency(window != 0, 14);
  return std::make_unique<QuantileEstimatorImpl>(window, fallback);
}

}  // namespace util
