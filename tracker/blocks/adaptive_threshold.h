#ifndef QUORLIS_TRACKER_BLOCKS_ADAPTIVE_THRESHOLD_H
#define QUORLIS_TRACKER_BLOCKS_ADAPTIVE_THRESHOLD_H

#include <memory>

namespace odometry {
struct Parameters;
struct TrackerParameters;
}  // namespace odometry

namespace tracker {

// A geometric feedback controller that keeps a measured quantity (a feature count, a tracked
// ratio) near a target by scaling a threshold:
//
//   value = threshold * base^power
//
// Every update moves the exponent down by one step when the measurement is below the target and
// up by another step otherwise (a measurement equal to the target counts as at or above), then
// clamps it to [minPower, maxPower]. The exponent starts at 0 and is never reset. Everything is
// computed in single precision.
//
// The factories fix the constants for the four owners; they test no switch themselves. Not
// thread-safe: a controller belongs to one owner.
class AdaptiveThreshold {
 public:
  virtual ~AdaptiveThreshold() = default;

  // Applies one control step and returns the new value.
  virtual float update(float measurement) = 0;
  // The current value, without changing anything.
  virtual float value() const = 0;

  // Spacing of new features in the feature tracker: starts at min(width, height) *
  // featureDistanceFactor, targets maxFeaturesPerImage; steps -1 / +0.5, exponent in [-5, 5],
  // base 1.3.
  static std::unique_ptr<AdaptiveThreshold> createForTracker(
      int width, int height, const odometry::TrackerParameters& parameters);
  // Minimum-eigenvalue threshold of Lucas-Kanade: starts at opticalFlowMinEigThreshold, targets
  // opticalFlowTargetTrackedRatio; steps -1 / +1, exponent in [-20, 100], base 1.1.
  static std::unique_ptr<AdaptiveThreshold> createForOpticalFlow(
      const odometry::TrackerParameters& parameters);
  // FAST corner threshold: starts at fastThreshold, targets maxFeaturesPerImage *
  // adaptiveFastTargetFactor; steps -1 / +1, exponent in [-30, 30], base 1.02.
  static std::unique_ptr<AdaptiveThreshold> createForFast(
      const odometry::TrackerParameters& parameters);
  // Outlier threshold of the visual update: starts at visualUpdateThresholdStart, target 1;
  // steps -1 / +1, exponent in [-50, 20], base 1.02.
  static std::unique_ptr<AdaptiveThreshold> createForVisualUpdate(
      const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
