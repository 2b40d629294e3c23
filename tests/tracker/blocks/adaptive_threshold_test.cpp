/*
 * Drives the controllers built by the four AdaptiveThreshold factories with made-up measurements
 * and checks the value that comes back. Each controller scales its start value down when a
 * measurement is below the target and up when it is at or above it, between two clamps. A table
 * holds the expected constants of each owner, and one test runs it through single steps and both
 * clamps. The other tests cover a mixed path, the parameters each factory reads, and separate
 * state per controller.
 */
#include "tracker/blocks/adaptive_threshold.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"

namespace {

using tracker::AdaptiveThreshold;

// The controller of one owner with default parameters, and what it is expected to do.
struct ControllerCase {
  std::string owner;
  // A function rather than a controller, because every update moves the state and the test needs a
  // fresh start before each sequence.
  std::function<std::unique_ptr<AdaptiveThreshold>(const odometry::Parameters&)> create;
  float target;
  float start;
  // Value after one measurement below the target, and after one at the target, from the start.
  float afterOneBelow;
  float afterOneAtTarget;
  // Clamped extremes and the number of steps from the start that reach them.
  float lowest;
  int stepsToLowest;
  float highest;
  int stepsToHighest;
};

// The clamps follow from start and step: for the tracker 48.024 / 1.3^5 = 12.934 after 5 steps
// down and 48.024 * sqrt(1.3)^10 = 178.31 after 10 steps up. The limits need not be symmetric:
// optical flow ends at 0.001 / 1.1^20 below and 0.001 * 1.1^100 = 13.78 above.
std::vector<ControllerCase> defaultControllers() {
  return {
      {"tracker",
       [](const odometry::Parameters& p) {
         return AdaptiveThreshold::createForTracker(1280, 720, p.tracker);
       },
       200.0f, 48.024f, 48.024f / 1.3f, 48.024f * std::sqrt(1.3f), 12.934f, 5, 178.31f, 10},
      {"fast",
       [](const odometry::Parameters& p) { return AdaptiveThreshold::createForFast(p.tracker); },
       200.0f, 10.0f, 10.0f / 1.02f, 10.2f, 5.52f, 30, 18.11f, 30},
      {"optical flow",
       [](const odometry::Parameters& p) {
         return AdaptiveThreshold::createForOpticalFlow(p.tracker);
       },
       0.95f, 0.001f, 0.001f / 1.1f, 0.0011f, 0.0001486f, 20, 13.78f, 100},
      {"visual update",
       [](const odometry::Parameters& p) { return AdaptiveThreshold::createForVisualUpdate(p); },
       1.0f, 2.5f, 2.5f / 1.02f, 2.55f, 0.9288f, 50, 3.715f, 20},
  };
}

void expectClose(float expected, float actual) { EXPECT_NEAR(actual, expected, 5e-4f * expected); }

TEST(AdaptiveThreshold, EachFactoryStartsStepsAndClampsWithItsOwnConstants) {
  const odometry::Parameters parameters;
  for (const ControllerCase& c : defaultControllers()) {
    SCOPED_TRACE(c.owner);
    const float below = c.target * 0.5f;

    std::unique_ptr<AdaptiveThreshold> controller = c.create(parameters);
    expectClose(c.start, controller->value());
    expectClose(c.afterOneBelow, controller->update(below));
    expectClose(c.afterOneBelow, controller->value());

    // A measurement exactly at the target counts as at or above.
    controller = c.create(parameters);
    expectClose(c.afterOneAtTarget, controller->update(c.target));

    controller = c.create(parameters);
    float value = 0;
    for (int i = 0; i < c.stepsToLowest; ++i) value = controller->update(below);
    expectClose(c.lowest, value);
    EXPECT_EQ(value, controller->update(below)) << "the exponent must stay at its lower clamp";
    // Clamping happens after the step: one high measurement leaves the clamp at once.
    EXPECT_GT(controller->update(c.target), value);

    controller = c.create(parameters);
    for (int i = 0; i < c.stepsToHighest; ++i) value = controller->update(c.target * 2.0f);
    expectClose(c.highest, value);
    EXPECT_EQ(value, controller->update(c.target)) << "the exponent must stay at its upper clamp";
    EXPECT_LT(controller->update(below), value);
  }
}

TEST(AdaptiveThreshold, TrackerControllerFollowsTheDocumentedPath) {
  const odometry::Parameters parameters;
  std::unique_ptr<AdaptiveThreshold> controller =
      AdaptiveThreshold::createForTracker(1280, 720, parameters.tracker);
  // Down by 1/1.3 per low frame, up by sqrt(1.3) per high frame.
  for (int i = 0; i < 5; ++i) controller->update(199.0f);
  expectClose(12.934f, controller->value());
  for (int i = 0; i < 2; ++i) controller->update(200.0f);
  // Five steps down and two half-size steps up leave the exponent at -5 + 2 * 0.5 = -4, and 48.024
  // / 1.3^4 is about 16.81.
  expectClose(48.024f / 1.3f / 1.3f / 1.3f / 1.3f, controller->value());
}

TEST(AdaptiveThreshold, FactoriesReadTheirParameters) {
  odometry::Parameters parameters;
  parameters.tracker.featureDistanceFactor = 0.1;
  parameters.tracker.maxFeaturesPerImage = 100;
  parameters.tracker.fastThreshold = 20;
  parameters.tracker.adaptiveFastTargetFactor = 1.5f;
  parameters.tracker.opticalFlowMinEigThreshold = 0.01;
  parameters.tracker.opticalFlowTargetTrackedRatio = 0.5f;
  parameters.odometry.visualUpdateThresholdStart = 4.0;

  // The smaller image side counts, also for portrait images.
  std::unique_ptr<AdaptiveThreshold> spacing =
      AdaptiveThreshold::createForTracker(480, 640, parameters.tracker);
  EXPECT_FLOAT_EQ(48.0f, spacing->value());
  EXPECT_LT(spacing->update(99.0f), 48.0f);

  // FAST target: maxFeaturesPerImage * adaptiveFastTargetFactor = 150.
  std::unique_ptr<AdaptiveThreshold> fast = AdaptiveThreshold::createForFast(parameters.tracker);
  EXPECT_FLOAT_EQ(20.0f, fast->value());
  EXPECT_LT(fast->update(149.0f), 20.0f);
  // One step down and one step up cancel, which puts the value back on its start of 20 and shows
  // that 150 already counts as reaching the target.
  EXPECT_FLOAT_EQ(20.0f, fast->update(150.0f));

  std::unique_ptr<AdaptiveThreshold> flow =
      AdaptiveThreshold::createForOpticalFlow(parameters.tracker);
  EXPECT_FLOAT_EQ(0.01f, flow->value());
  // 0.5 equals the configured ratio and so raises the value; against the default target of 0.95 it
  // would lower it.
  EXPECT_GT(flow->update(0.5f), 0.01f);

  std::unique_ptr<AdaptiveThreshold> visual = AdaptiveThreshold::createForVisualUpdate(parameters);
  EXPECT_FLOAT_EQ(4.0f, visual->value());
  EXPECT_LT(visual->update(0.0f), 4.0f);
}

TEST(AdaptiveThreshold, ControllersAreIndependent) {
  const odometry::Parameters parameters;
  std::unique_ptr<AdaptiveThreshold> first = AdaptiveThreshold::createForFast(parameters.tracker);
  std::unique_ptr<AdaptiveThreshold> second = AdaptiveThreshold::createForFast(parameters.tracker);
  // The first controller steps down to about 9.80; the second must still report its start of 10.
  first->update(0.0f);
  EXPECT_FLOAT_EQ(10.0f, second->value());
}

}  // namespace
