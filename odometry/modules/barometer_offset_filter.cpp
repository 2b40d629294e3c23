/*
 * Tracks the barometric-minus-reference offset with a one-state Kalman filter fed by pairs of
 * samples close in time. Barometric samples fill a ring, and a reference looks up its partner
 * there. The filter starts with whichever stream completes the first pair: a reference that finds
 * a ring sample, or a ring sample that matches the remembered reference. Once started, only
 * references correct the offset, and barometric samples merely keep the ring current.
 */
#include "odometry/modules/barometer_offset_filter.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "odometry/modules/internal/altitude_update.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace odometry {
namespace {

using altitude_update::kVarianceScale;

// Ring entries are at least this far apart in time.
constexpr double kMinSampleSpacing = 0.05;

// Two entries beyond the truncated quotient make a full ring span more than the allowed time
// difference. For 0.12 s this gives trunc(2.4) + 2 = 4 entries, whose three gaps cover at least
// 0.15 s.
std::size_t ringCapacity(const Parameters& parameters) {
  const double capacity =
      std::trunc(parameters.odometry.maxSampleTimeDifference / kMinSampleSpacing) + 2.0;
  util::checkConsistency(capacity != 0.0, 14);
  // Tested as a double because converting a negative, NaN or oversized value to size_t would be
  // undefined. The negated comparison also catches NaN.
  if (!(capacity > 0.0) ||
      capacity > static_cast<double>(std::vector<AltitudeSample>().max_size())) {
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  return static_cast<std::size_t>(capacity);
}

class BarometerOffsetFilterImpl final : public BarometerOffsetFilter {
 public:
  explicit BarometerOffsetFilterImpl(const Parameters& parameters)
      : parameters_(parameters),
        ring_(ringCapacity(parameters)),
        variance_(parameters.odometry.barometerOffsetInitialStdDev *
                  parameters.odometry.barometerOffsetInitialStdDev * kVarianceScale),
        rateVariance_(parameters.odometry.barometerOffsetRateStdDev *
                      parameters.odometry.barometerOffsetRateStdDev * kVarianceScale) {}

  void predict(double time) override {
    const double dt = hasLastTime_ ? time - lastTime_ : 0.0;
    lastTime_ = time;
    hasLastTime_ = true;
    // The deviation grows linearly with time and the variance with its square: a rate deviation of
    // 0.1 over 2 s adds 0.01 · 100 · 4 = 4. Time that stands still or runs back adds nothing.
    if (dt > 0.0) variance_ += rateVariance_ * dt * dt;
  }

  void addMeasurement(const AltitudeSample& reference) override {
    const AltitudeSample* paired = nearest(reference.time);
    if (paired != nullptr) {
      const double d = static_cast<double>(paired->altitude - reference.altitude);
      // The first pair sets the offset directly, which makes the innovation below 0, so that
      // update can only affect the variance.
      if (!initialized_) {
        offset_ = d;
        initialized_ = true;
      }
      const double y = d - offset_;
      // The difference of two measurements carries the noise of both, hence the sum.
      const double r = (paired->variance + reference.variance) * kVarianceScale;
      if (altitude_update::gate(parameters_, y, variance_, r) == UpdateTestResult::PASSED) {
        update(y, r);
      }
    }
    // Kept even when unused, so that a later barometric sample can still start the filter.
    lastMeasurement_ = reference;
    hasLastMeasurement_ = true;
  }

  void addBarometerSample(const AltitudeSample& barometric) override {
    // Also drops samples older than the newest one, which keeps the ring in time order. With the
    // newest at 10.00 s, samples at 10.03 s and 9.90 s are both ignored.
    if (count_ > 0 && barometric.time - newest().time < kMinSampleSpacing) return;
    // Once the ring is full, this overwrites the oldest entry.
    ring_[nextIndex_] = barometric;
    nextIndex_ = (nextIndex_ + 1) % ring_.size();
    if (count_ < ring_.size()) ++count_;
    if (initialized_ || !hasLastMeasurement_) return;
    // First pairing of the remembered reference altitude: the offset starts at the difference,
    // and the zero innovation only shrinks its variance.
    const AltitudeSample* paired = nearest(lastMeasurement_.time);
    // The remembered reference stays, so a later barometric sample can still be tried against it.
    if (paired == nullptr) return;
    offset_ = static_cast<double>(paired->altitude - lastMeasurement_.altitude);
    initialized_ = true;
    const double r = (paired->variance + lastMeasurement_.variance) * kVarianceScale;
    if (altitude_update::gate(parameters_, 0.0, variance_, r) == UpdateTestResult::PASSED) {
      update(0.0, r);
    }
  }

  bool correct(double& altitude) const override {
    if (initialized_) altitude -= offset_;
    return initialized_;
  }

  bool isInitialized() const override { return initialized_; }

  AltitudeDiagnostics diagnostics() const override {
    AltitudeDiagnostics diagnostics;
    diagnostics.time = lastTime_;
    diagnostics.reference = hasLastMeasurement_ ? lastMeasurement_.altitude : 0.0f;
    diagnostics.barometric = count_ > 0 ? newest().altitude : 0.0f;
    diagnostics.correctedBarometric =
        static_cast<float>(static_cast<double>(diagnostics.barometric) - offset_);
    return diagnostics;
  }

 private:
  // Needs count_ > 0. The newest entry sits just before the write position, which wraps to the
  // last slot when nextIndex_ is 0.
  const AltitudeSample& newest() const {
    return ring_[nextIndex_ == 0 ? ring_.size() - 1 : nextIndex_ - 1];
  }

  // The ring entry nearest in time to t (the older of two equally near ones), or null when the
  // ring is empty or the nearest one is further than `maxSampleTimeDifference`.
  const AltitudeSample* nearest(double t) const {
    const AltitudeSample* best = nullptr;
    double bestDistance = 0.0;
    const std::size_t capacity = ring_.size();
    for (std::size_t k = 0; k < count_; ++k) {
      // Walks from oldest to newest. With capacity 4, three entries and nextIndex_ 3, k = 0 gives
      // (3 + 4 - 3) % 4 = 0. Adding the capacity first keeps the unsigned subtraction from
      // wrapping.
      const AltitudeSample& entry = ring_[(nextIndex_ + capacity - count_ + k) % capacity];
      const double distance = std::abs(entry.time - t);
      // The strict comparison is what lets the older of two equally near entries win.
      if (best == nullptr || distance < bestDistance) {
        best = &entry;
        bestDistance = distance;
      }
    }
    if (best == nullptr || bestDistance > parameters_.odometry.maxSampleTimeDifference) {
      return nullptr;
    }
    // Points into the ring, so the entry may be overwritten by a later barometric sample; callers
    // use it at once.
    return best;
  }

  // The scalar Kalman update with H = 1.
  void update(double y, double r) {
    const double s = variance_ + r;
    // The gain has to come from the variance before its correction. With variance 4 and r 12 it is
    // 4 / 16 = 0.25, so an innovation of 2 moves the offset by 0.5 and the variance drops to 3.
    const double gain = altitude_update::solve(s, variance_);
    offset_ += gain * y;
    variance_ -= gain * variance_;
  }

  const Parameters& parameters_;
  bool initialized_ = false;
  bool hasLastTime_ = false;
  double lastTime_ = 0.0;
  bool hasLastMeasurement_ = false;
  AltitudeSample lastMeasurement_;
  // Sized once in the constructor; count_ tells how many entries hold real samples.
  std::vector<AltitudeSample> ring_;
  std::size_t nextIndex_ = 0;
  std::size_t count_ = 0;
  double offset_ = 0.0;
  double variance_;
  double rateVariance_;
};

}  // namespace

BarometerOffsetFilter::~BarometerOffsetFilter() = default;

std::unique_ptr<BarometerOffsetFilter> BarometerOffsetFilter::create(const Parameters& parameters) {
  return std::make_unique<BarometerOffsetFilterImpl>(parameters);
}

}  // namespace odometry
