/*
 * Scales a sensor's noise variance by how soon each sample follows the one before, which makes the
 * result depend on the order of calls.
 */
#include "odometry/modules/time_scaled_variance.h"

#include <algorithm>
#include <limits>

namespace odometry {
namespace {

// Shortest time step the scaling divides by.
constexpr double kMinInterval = 1e-5;

class TimeScaledVarianceImpl final : public TimeScaledVariance {
 public:
  TimeScaledVarianceImpl(double nominalInterval, double variance)
      : variance_(variance), nominalInterval_(nominalInterval) {}

  double value(double time) override {
    const double dt = time - lastTime_;
    lastTime_ = time;
    if (dt >= nominalInterval_) return variance_;
    // With interval 0.1 and variance 4, a step of 0.025 gives 16. A repeated or earlier time is
    // treated as a step of kMinInterval, which bounds the result.
    return variance_ * nominalInterval_ / std::max(kMinInterval, dt);
  }

 private:
  double variance_;
  // Makes the first step infinite, so the first sample gets the nominal variance.
  double lastTime_ = -std::numeric_limits<double>::infinity();
  double nominalInterval_;
};

}  // namespace

TimeScaledVariance::~TimeScaledVariance() = default;

std::unique_ptr<TimeScaledVariance> TimeScaledVariance::create(double nominalInterval,
                                                               double variance) {
  return std::make_unique<TimeScaledVarianceImpl>(nominalInterval, variance);
}

}  // namespace odometry
