#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/slam_backend.h"
#include "tests/support/error_text.h"
#include "tests/support/room_tour_slam_map.h"

namespace slam {
namespace {

using test_support::errorOf;

// A back end whose map is a room tour of `keyFrames` key frames.
std::unique_ptr<SlamBackend> backendWithTour(const odometry::Parameters& parameters,
                                             int keyFrames) {
  auto backend = std::make_unique<SlamBackend>(parameters, "SLAM");
  test_support::RoomTourMapOptions options;
  options.keyFrames = keyFrames;
  options.landmarks = 120;
  test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
  // Move the tour into the back end's own map.
  BaProblemVariables all;
  all.assign(*room.map, nullptr);
  all.copyMapSubset(*room.map, backend->map());
  SlamMap& map = backend->map();
  std::int32_t previous = -1;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    if (previous >= 0) map.setPreviousKeyFrame(id, previous);
    previous = id;
  }
  return backend;
}

// A selection of key frames 1 to `last` of the map.
std::unique_ptr<BaProblemSelection> selectionOfKeyFrames(SlamMap& map, std::int32_t last) {
  auto selection = BaProblemSelection::create();
  selection->reset(map);
  for (std::int32_t id = 1; id <= last; ++id) selection->addKeyFrame(id);
  return selection;
}

void appendKeyFrame(SlamMap& map, std::int32_t id) {
  const KeyFrame& newest = map.keyFramesReversed().begin()->second;
  const util::Transform pose = newest.pose;
  const std::int32_t previous = newest.id;
  KeyFrame& keyFrame = *map.beginKeyFrame(id);
  keyFrame.pose = pose;
  map.setPreviousKeyFrame(id, previous);
  map.commitPendingKeyFrame();
}

TEST(SlamBackend, RequestKindsAndTheirDefaults) {
  odometry::Parameters parameters;
  auto backend = backendWithTour(parameters, 6);
  EXPECT_EQ(backend->name(), "SLAM");
  const util::Transform before = backend->map().keyFrame(3, false).pose;
  EXPECT_EQ(backend->bundleAdjust({BaRequest::LOCAL, nullptr, nullptr}), BA_NOT_RUN);
  EXPECT_EQ(backend->map().keyFrame(3, false).pose, before);
  EXPECT_EQ(backend->bundleAdjustCount(), 1);

  // A VIO request without a list is the global run; a loop-closure request without an id fixes
  // no key frame.
  EXPECT_NE(backend->bundleAdjust({BaRequest::VIO, nullptr, nullptr}), BA_FAILED);
  EXPECT_STREQ(backend->bundleAdjuster().runName(), "global BA");
  EXPECT_NE(backend->bundleAdjust({BaRequest::LOOP_CLOSURE, nullptr, nullptr}), BA_FAILED);
  EXPECT_FALSE(backend->bundleAdjuster().isKeyFrameFixed(1));
  EXPECT_TRUE(backend->residualLines().empty());

  parameters.slam.localBaEnabled = true;
  parameters.slam.localBaAsGlobal = true;
  auto global = backendWithTour(parameters, 6);
  EXPECT_NE(global->bundleAdjust({BaRequest::LOCAL, nullptr, nullptr}), BA_FAILED);
  EXPECT_STREQ(global->bundleAdjuster().runName(), "global BA");

  EXPECT_EQ(errorOf([&] { backend->bundleAdjust({4, nullptr, nullptr}); }),
            "Quorlis error: x:220");
}

// The window anchor along the chain: (window 4, repeats 2) kept while the walk meets it behind the
// fourth key frame, moved when the budget runs out; (window 4, repeats 1) moved on its second use;
// moved to the key frame whose predecessor lies below it when it was culled; -1 with repeats 0.
TEST(SlamBackend, WindowAnchor) {
  odometry::Parameters parameters;
  parameters.slam.localBaEnabled = true;
  parameters.slam.localBaAnchorRepeats = 2;
  auto backend = backendWithTour(parameters, 8);
  const auto local = [&] { backend->bundleAdjust({BaRequest::LOCAL, nullptr, nullptr}); };
  local();
  EXPECT_EQ(backend->windowAnchorId(), 4);
  EXPECT_EQ(backend->windowAnchorRepeats(), 1);
  local();
  EXPECT_EQ(backend->windowAnchorId(), 4);
  EXPECT_EQ(backend->windowAnchorRepeats(), 2);
  appendKeyFrame(backend->map(), 9);
  local();
  EXPECT_EQ(backend->windowAnchorId(), 5);
  EXPECT_EQ(backend->windowAnchorRepeats(), 1);

  parameters.slam.localBaAnchorRepeats = 1;
  auto once = backendWithTour(parameters, 8);
  const auto localOnce = [&] { once->bundleAdjust({BaRequest::LOCAL, nullptr, nullptr}); };
  localOnce();
  localOnce();
  EXPECT_EQ(once->windowAnchorId(), 5);
  EXPECT_EQ(once->windowAnchorRepeats(), 1);
  localOnce();
  EXPECT_EQ(once->windowAnchorId(), 6);
  EXPECT_EQ(once->windowAnchorRepeats(), 1);
  // Key frame 6 culled: 7's predecessor is now 5, below the anchor.
  once->map().removeKeyFrame(6, false);
  localOnce();
  EXPECT_EQ(once->windowAnchorId(), 7);
  EXPECT_EQ(once->windowAnchorRepeats(), 1);

  parameters.slam.localBaAnchorRepeats = 0;
  auto none = backendWithTour(parameters, 8);
  none->bundleAdjust({BaRequest::LOCAL, nullptr, nullptr});
  EXPECT_EQ(none->windowAnchorId(), -1);
}

// priority = age + 100000 newest + 10000 most measurements + 10 observers + 1000 when not held.
TEST(SlamBackend, MapPointPriority) {
  odometry::Parameters parameters;
  auto backend = backendWithTour(parameters, 6);
  SlamMap& map = backend->map();
  const auto selection = selectionOfKeyFrames(map, 6);
  for (const auto& [id, point] : map.mapPoints()) {
    const ObservationStats stats = selection->observationStats(id);
    const float expected = static_cast<float>(
        (stats.maxKeyFrameId == 6 ? 100000 : 0) + 10000 * static_cast<int>(stats.maxEntries) +
        10 * static_cast<int>(stats.observingKeyFrames) + 1000);
    EXPECT_EQ(backend->mapPointPriority(id, *selection), expected) << id;
  }
  // No run has held map points fixed, so none is remembered: the bonus stays.
  const std::int32_t first = map.mapPoints().begin()->first;
  const float before = backend->mapPointPriority(first, *selection);
  backend->rememberHeldMapPoints();
  EXPECT_EQ(backend->mapPointPriority(first, *selection), before);
}

// The age of a held map point: no run of the bundle adjuster holds map points fixed, so the test
// marks two in the adjuster's last problem as a run would leave them. Remembered at adjustment 0,
// a point asked about after the next adjustment (a disabled local request still counts) has age 1
// and no bonus; remembering again keeps the points asked about in this adjustment, with its
// number, and forgets the other, which gets the bonus back.
TEST(SlamBackend, HeldMapPointAge) {
  odometry::Parameters parameters;
  auto backend = backendWithTour(parameters, 6);
  SlamMap& map = backend->map();
  const auto selection = selectionOfKeyFrames(map, 6);
  const std::int32_t kept = map.mapPoints().begin()->first;
  const std::int32_t forgotten = std::next(map.mapPoints().begin())->first;
  const auto priority = [&](std::int32_t id) { return backend->mapPointPriority(id, *selection); };
  const float keptNotHeld = priority(kept);
  const float forgottenNotHeld = priority(forgotten);

  auto& lastProblem = const_cast<BaProblemVariables&>(backend->bundleAdjuster().problem());
  lastProblem.fixed.insert({VariableKind::MAP_POINT, kept});
  lastProblem.fixed.insert({VariableKind::MAP_POINT, forgotten});
  backend->rememberHeldMapPoints();
  EXPECT_EQ(priority(kept), keptNotHeld - 1000.0f);

  EXPECT_EQ(backend->bundleAdjust({BaRequest::LOCAL, nullptr, nullptr}), BA_NOT_RUN);
  EXPECT_EQ(backend->bundleAdjustCount(), 1);
  EXPECT_EQ(priority(kept), keptNotHeld - 1000.0f + 1.0f);
  backend->rememberHeldMapPoints();
  EXPECT_EQ(priority(kept), keptNotHeld - 1000.0f);
  EXPECT_EQ(priority(forgotten), forgottenNotHeld);
}

}  // namespace
}  // namespace slam
