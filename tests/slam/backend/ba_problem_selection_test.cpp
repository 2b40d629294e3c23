/*
 * Checks how a bundle adjustment problem is put together from a small map. Each test starts with a
 * selection already bound to the fixture's map by reset, adds keys through chained calls, then
 * compares the ordered key list, the fixed set and the distinct counts. Keys can repeat in the
 * list while the counts ignore repeats, so both are checked. The last test works on the exported
 * variable struct alone and fills it from another struct or from the whole map.
 */
#include "slam/backend/ba_problem_selection.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;
using Keys = std::vector<VariableKey>;

VariableKey point(std::int32_t id) { return {VariableKind::MAP_POINT, id}; }
VariableKey frame(std::int32_t id) { return {VariableKind::KEY_FRAME, id}; }
VariableKey camera(std::int32_t id) { return {VariableKind::CAMERA, id}; }

// Key frames 1-4 and the pending key frame 5; cameras 0 and 2. Map point p is observed by the
// key frames listed for it; 40 has two descriptors, 41 none, 50 is never observed.
class BaProblemSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::int32_t id = 1; id <= 4; ++id) map->addKeyFrame(id);
    map->beginKeyFrame(5);
    // Added in descending order so that the expected camera(0), camera(2) elsewhere shows that
    // cameras come out by id and not by insertion.
    map->addCamera(2);
    map->addCamera(0);
    observe(40, {1, 2, 3});
    observe(41, {1, 2});
    observe(42, {2});
    observe(43, {1, 4, 5});
    map->addMapPoint(50);
    const std::uint8_t bytes[2] = {1, 2};
    map->addDescriptor(40, FeatureRecord(), bytes, 2);
    map->addDescriptor(40, FeatureRecord(), bytes, 2);
    map->addDescriptor(43, FeatureRecord(), bytes, 2);
    selection->reset(*map);
  }

  void observe(std::int32_t mapPointId, const std::vector<std::int32_t>& keyFrames) {
    map->addMapPoint(mapPointId);
    for (const std::int32_t keyFrame : keyFrames) {
      // The entry count equals the key frame id, so a maximum over observations tells which key
      // frame supplied it.
      map->addObservation(keyFrame, mapPointId).entries.resize(keyFrame);
    }
  }

  // The selection keeps a pointer to the map, so the map is declared first and is destroyed last.
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<BaProblemSelection> selection = BaProblemSelection::create();
};

TEST_F(BaProblemSelectionTest, ResetAndExport) {
  const std::unique_ptr<BaProblemSelection> fresh = BaProblemSelection::create();
  EXPECT_EQ(fresh->map(), nullptr);
  EXPECT_TRUE(fresh->variables().empty());

  EXPECT_EQ(selection->map(), map.get());
  selection->addFixedKeyFrame(1).addMapPoint(40).addFreeCameras();
  BaProblemVariables exported;
  // Stale values in every field: the export must replace them, not append to the four points or
  // keep gauge 9.
  exported.gaugeKeyFrameId = 9;
  exported.fixGaugeOrientation = false;
  exported.variables = {point(1), point(2), point(3), point(4)};
  selection->exportVariables(exported);
  // Exporting detaches the selection from the map, so a reset has to come before it is used on the
  // map again.
  EXPECT_EQ(selection->map(), nullptr);
  EXPECT_EQ(exported.variables, (Keys{frame(1), point(40), camera(0), camera(2)}));
  EXPECT_EQ(exported.variables, selection->variables());
  EXPECT_EQ(exported.fixed, VariableSet{frame(1)});
  EXPECT_EQ(exported.gaugeKeyFrameId, -1);
  EXPECT_TRUE(exported.fixGaugeOrientation);
  // The selection keeps its containers until the next reset.
  EXPECT_EQ(selection->keyFrameCount(), 1u);

  selection->reset(*map);
  EXPECT_TRUE(selection->variables().empty());
  EXPECT_TRUE(selection->fixed().empty());
  EXPECT_EQ(selection->keyFrameCount() + selection->mapPointCount(), 0u);
}

TEST_F(BaProblemSelectionTest, KeyFramesAndCameras) {
  selection->addAllKeyFrames(false);
  EXPECT_EQ(selection->variables(), (Keys{frame(1), frame(2), frame(3), frame(4)}));
  // The flag decides whether the pending key frame 5 joins the finished ones. Once it is
  // discarded, the same call yields only 1 to 4.
  selection->reset(*map).addAllKeyFrames(true);
  EXPECT_EQ(selection->variables(), (Keys{frame(1), frame(2), frame(3), frame(4), frame(5)}));
  map->discardPendingKeyFrame();
  selection->reset(*map).addAllKeyFrames(true);
  EXPECT_EQ(selection->variables(), (Keys{frame(1), frame(2), frame(3), frame(4)}));

  // The plain add appends even when the key is present, while the IfAbsent variant skips it. The
  // calls 3, 3, 2, 3 therefore leave the list 3, 2, 3 with two distinct key frames.
  selection->reset(*map).addKeyFrame(3).addKeyFrameIfAbsent(3).addKeyFrameIfAbsent(2).addKeyFrame(
      3);
  EXPECT_EQ(selection->variables(), (Keys{frame(3), frame(2), frame(3)}));
  EXPECT_EQ(selection->keyFrameCount(), 2u);
  // Fixing is independent of selecting: releasing 7, which was never fixed, does nothing, and
  // fixing 4 does not add it to the list.
  selection->setKeyFrameFixed(7, false).setKeyFrameFixed(4, true);
  EXPECT_FALSE(selection->containsKeyFrame(4));
  EXPECT_EQ(selection->fixed(), VariableSet{frame(4)});
  selection->setKeyFrameFixed(4, false).setFixed(point(40), true);
  EXPECT_EQ(selection->fixed(), VariableSet{point(40)});

  selection->reset(*map).addFixedCameras();
  EXPECT_EQ(selection->variables(), (Keys{camera(0), camera(2)}));
  EXPECT_EQ(selection->fixed(), (VariableSet{camera(0), camera(2)}));
  // Camera 5 is listed but not in the map, so it reaches neither the variables nor the fixed set;
  // camera 0 is added free.
  selection->reset(*map).addCamerasFixingListed({2, 5});
  EXPECT_EQ(selection->variables(), (Keys{camera(0), camera(2)}));
  EXPECT_EQ(selection->fixed(), VariableSet{camera(2)});
}

TEST_F(BaProblemSelectionTest, MapPointOperations) {
  selection->addMapPoint(41).addMapPoint(41);
  EXPECT_EQ(selection->variables(), (Keys{point(41), point(41)}));
  EXPECT_EQ(selection->mapPointCount(), 1u);
  // Only the ones not selected yet, in list order.
  selection->addObservedMapPoints(1);
  EXPECT_EQ(selection->variables(), (Keys{point(41), point(41), point(40), point(43)}));

  selection->reset(*map).addMapPoint(40);
  MapPointFilter filter;
  filter.minObservations = 2;
  // Key frame 2 sees 40, 41 and 42. Point 40 is already selected and 42 has a single observation,
  // so only 41 is added; its two observations show that the minimum is inclusive.
  selection->addObservedMapPointsFiltered(2, filter);
  EXPECT_EQ(selection->variables(), (Keys{point(40), point(41)}));
  filter.minObservations = 0;
  filter.mode = MapPointFilter::WITH_DESCRIPTORS;
  filter.fix = true;
  // Key frame 1 sees 40, 41 and 43, and 41 has no descriptor. The filter's fix flag also puts the
  // points it adds into the fixed set.
  selection->reset(*map).addObservedMapPointsFiltered(1, filter);
  EXPECT_EQ(selection->variables(), (Keys{point(40), point(43)}));
  EXPECT_EQ(selection->fixed(), (VariableSet{point(40), point(43)}));
  filter.mode = 7;  // any other value: without descriptors
  filter.fix = false;
  selection->reset(*map).addObservedMapPointsFiltered(1, filter);
  EXPECT_EQ(selection->variables(), Keys{point(41)});

  // Every map point of the map, selected or not.
  filter.mode = MapPointFilter::ANY;
  filter.minObservations = 1;
  filter.fix = true;
  // Unlike the calls per key frame, this one does not skip selected points, so 42 appears twice.
  // Point 50 has no observation and misses the minimum of 1.
  selection->reset(*map).addMapPoint(42).addWellObservedMapPoints(filter);
  EXPECT_EQ(selection->variables(), (Keys{point(42), point(40), point(41), point(42), point(43)}));
  EXPECT_EQ(selection->fixed().size(), 4u);

  // Key frame 9 is not in the map. The expected text is the standard library's own lookup message,
  // so it depends on which library is used.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { selection->addObservedMapPoints(9); }),
            "_Map_base::at");
  // With no minimum, the descriptor mode has to look up point 60 itself, and that lookup throws.
  // The observation is added after the reset, so the selection reads the map as it is at the time
  // of the call.
  filter.minObservations = 0;
  filter.mode = MapPointFilter::WITH_DESCRIPTORS;
  selection->reset(*map);
  map->addObservation(1, 60);  // an observed id without map point or bank
  EXPECT_EQ(errorOf<std::out_of_range>([&] { selection->addObservedMapPointsFiltered(1, filter); }),
            "absl::container_internal::raw_hash_map<>::at");
}

// Key frames and cameras move to the front in their order; with a minimum, free map points seen
// by too few selected key frames go, fixed ones stay.
TEST_F(BaProblemSelectionTest, DropWeakMapPoints) {
  selection->addMapPoint(40)
      .addKeyFrame(1)
      .addMapPoint(41)
      .addMapPoint(50)
      .addFreeCameras()
      .addKeyFrame(2)
      .addMapPoint(43)
      .addMapPoint(42);
  // A minimum of 0 only reorders: all nine keys stay, even point 50 without observers.
  selection->dropWeakMapPoints(0);
  // Has to be a reference to the selection's own list, because it is read again after the next
  // drop.
  const Keys& keys = selection->variables();
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(Keys(keys.begin(), keys.begin() + 4), (Keys{frame(1), camera(0), camera(2), frame(2)}));
  EXPECT_EQ(selection->mapPointCount(), 5u);

  // Point 50 has no observers and survives only because it is fixed; the last step releases it and
  // a minimum of 1 then removes it.
  selection->setFixed(point(50), true).dropWeakMapPoints(2);
  // 40 and 41 are seen by key frames 1 and 2; 43 only by 1 of them; 42 by 2 only; 50 by none.
  Keys points(keys.begin() + 4, keys.end());
  // Sorted because the order of the map points after a drop is not part of what is checked.
  std::sort(points.begin(), points.end(),
            [](const VariableKey& a, const VariableKey& b) { return a.id < b.id; });
  EXPECT_EQ(points, (Keys{point(40), point(41), point(50)}));
  EXPECT_FALSE(selection->containsMapPoint(43));
  EXPECT_FALSE(selection->containsMapPoint(42));
  EXPECT_EQ(selection->mapPointCount(), 3u);

  selection->setFixed(point(50), false).dropWeakMapPoints(1);
  EXPECT_FALSE(selection->containsMapPoint(50));
  EXPECT_EQ(selection->variables().size(), 6u);
}

TEST_F(BaProblemSelectionTest, KeepBestMapPoints) {
  for (const std::int32_t id : {40, 41, 42, 43, 50}) selection->addMapPoint(id);
  selection->addKeyFrame(1).addMapPoint(40).setFixed(point(42), true);
  const auto score = [](std::int32_t id, const BaProblemSelection&) {
    // A NaN score compares false with everything, so the ranking has to place it explicitly to
    // keep a valid order.
    return id == 50 ? std::numeric_limits<float>::quiet_NaN() : id == 41 ? 5.0f : 1.0f;
  };
  // Neither call removes anything: 0 means no limit, and 5 equals the number of distinct points.
  // The second entry for 40 stays too, giving seven keys.
  selection->keepBestMapPoints(0, score).keepBestMapPoints(5, score);
  EXPECT_EQ(selection->variables().size(), 7u);

  // 41 first; of the equal scores 40, 42 and 43 the higher ids; NaN last.
  selection->keepBestMapPoints(3, score);
  // Dropping 40 removes both of its entries. The limit applies to map points only, so the key
  // frame stays.
  EXPECT_EQ(selection->variables(), (Keys{point(41), point(42), point(43), frame(1)}));
  EXPECT_EQ(selection->mapPointCount(), 3u);
  EXPECT_TRUE(selection->fixed().contains(point(42)));
}

TEST_F(BaProblemSelectionTest, ObservationStatsOverSelectedKeyFrames) {
  selection->addKeyFrame(1).addKeyFrame(4).addKeyFrame(5);
  // All three observers of 43 are selected, including the pending key frame 5, whose observation
  // has five entries.
  const ObservationStats stats = selection->observationStats(43);
  EXPECT_EQ(stats.observingKeyFrames, 3u);
  EXPECT_EQ(stats.maxKeyFrameId, 5);
  EXPECT_EQ(stats.maxEntries, 5u);
  // Only key frame 2 sees 42 and it is not selected, so the stats keep their zero defaults.
  const ObservationStats none = selection->observationStats(42);
  EXPECT_EQ(none.observingKeyFrames, 0u);
  EXPECT_EQ(none.maxKeyFrameId, 0);
  EXPECT_EQ(none.maxEntries, 0u);
}

TEST_F(BaProblemSelectionTest, AssignTakesTheSourceOrTheWholeMap) {
  BaProblemVariables source;
  source.fixed = {frame(2)};
  source.gaugeKeyFrameId = 3;
  source.fixGaugeOrientation = false;
  BaProblemVariables all;
  all.variables = {point(1)};
  // A source without variables means the whole map: cameras, finished key frames, then map points,
  // each by ascending id. Its fixed set is still taken, but its gauge settings fall back to the
  // defaults.
  all.assign(*map, &source);
  EXPECT_EQ(all.variables, (Keys{camera(0), camera(2), frame(1), frame(2), frame(3), frame(4),
                                 point(40), point(41), point(42), point(43), point(50)}));
  EXPECT_EQ(all.fixed, VariableSet{frame(2)});
  EXPECT_EQ(all.gaugeKeyFrameId, -1);
  EXPECT_TRUE(all.fixGaugeOrientation);
  all.assign(*map, nullptr);
  EXPECT_TRUE(all.fixed.empty());
  EXPECT_EQ(all.variables.size(), 11u);

  source.variables = {frame(3), point(40)};
  BaProblemVariables copy;
  // A source with variables is copied whole, gauge settings included.
  copy.assign(*map, &source);
  EXPECT_EQ(copy.variables, source.variables);
  EXPECT_EQ(copy.fixed, source.fixed);
  EXPECT_EQ(copy.gaugeKeyFrameId, 3);
  EXPECT_FALSE(copy.fixGaugeOrientation);
  // Assigning from itself must not clear the fields before they are read.
  copy.assign(*map, &copy);
  EXPECT_EQ(copy.variables, source.variables);
  EXPECT_EQ(copy.gaugeKeyFrameId, 3);
}

}  // namespace
}  // namespace slam
