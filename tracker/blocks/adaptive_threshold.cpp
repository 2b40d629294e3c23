#include "tracker/blocks/adaptive_threshold.h"

#include <algorithm>
#include <cmath>

#include "parameters/parameters.h"

namespace tracker {
namespace {

struct ControllerConstants {
  float threshold;
  float target;
  float stepBelow;
  float stepAtOrAbove;
  float minPower;
  float maxPower;
  float base;
};

class AdaptiveThresholdImpl : public AdaptiveThreshold {
 public:
  explicit AdaptiveThresholdImpl(const ControllerConstants& constants) : constants_(constants) {}

  float update(float measurement) override {
    power_ += measurement < constants_.target ? constants_.stepBelow : constants_.stepAtOrAbove;
    // Lower clamp first, then upper, so that inconsistent limits still give a defined exponent.
    if (constants_.minPower > power_) power_ = constants_.minPower;
    if (power_ > constants_.maxPower) power_ = constants_.maxPower;
    return value();
  }

  float value() const override { return constants_.threshold * std::pow(constants_.base, power_); }

 private:
  const ControllerConstants constants_;
  float power_ = 0.0f;
};

std::unique_ptr<AdaptiveThreshold> make(const ControllerConstants& constants) {
  return std::make_unique<AdaptiveThresholdImpl>(constants);
}

}  // namespace

std::unique_ptr<AdaptiveThreshold> AdaptiveThreshold::createForTracker(
    int width, int height, const odometry::TrackerParameters& parameters) {
  const float start =
      static_cast<float>(std::min(width, height) * parameters.featureDistanceFactor);
  return make(
      {start, static_cast<float>(parameters.maxFeaturesPerImage), -1.0f, 0.5f, -5.0f, 5.0f, 1.3f});
}

std::unique_ptr<AdaptiveThreshold> AdaptiveThreshold::createForOpticalFlow(
    const odometry::TrackerParameters& parameters) {
  return make({static_cast<float>(parameters.opticalFlowMinEigThreshold),
               parameters.opticalFlowTargetTrackedRatio, -1.0f, 1.0f, -20.0f, 100.0f, 1.1f});
}

std::unique_ptr<AdaptiveThreshold> AdaptiveThreshold::createForFast(
    const odometry::TrackerParameters& parameters) {
  const float target =
      static_cast<float>(parameters.maxFeaturesPerImage) * parameters.adaptiveFastTargetFactor;
  return make(
      {static_cast<float>(parameters.fastThreshold), target, -1.0f, 1.0f, -30.0f, 30.0f, 1.02f});
}

std::unique_ptr<AdaptiveThreshold> AdaptiveThreshold::createForVisualUpdate(
    const odometry::Parameters& parameters) {
  return make({static_cast<float>(parameters.odometry.visualUpdateThresholdStart), 1.0f, -1.0f,
               1.0f, -50.0f, 20.0f, 1.02f});
}

}  // namespace tracker
