/*
 * Merges map points on small hand-built maps and checks which observations end up where. The tests
 * record observations with observe(), pass survivor and merged pairs to merge(), then read the map
 * back. The x stored with an observation encodes its key frame and map point, which tells a copied
 * observation from one the survivor already had. The cases expect pairs to take effect in list
 * order and merged points to be removed only after the whole list has gone through.
 */
#include "slam/map/map_point_merger.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;
using Ids = std::vector<std::int32_t>;

class MapPointMergerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::int32_t id = 1; id <= 4; ++id) map->addKeyFrame(id);
  }

  // An observation whose single entry's x tells key frame and map point apart.
  void observe(std::int32_t keyFrameId, std::int32_t mapPointId) {
    if (!map->hasMapPoint(mapPointId)) map->addMapPoint(mapPointId);
    Observation& observation = map->addObservation(keyFrameId, mapPointId);
    observation.entries.push_back({7, measurementOf(keyFrameId, mapPointId), 2.0f});
    observation.distance = 1.5f;
    observation.distanceFixed = true;
  }

  // Key frame 1 seeing point 20 gives 120, key frame 4 seeing point 10 gives 410. The values stay
  // distinct while map point ids are below 100.
  static float measurementOf(std::int32_t keyFrameId, std::int32_t mapPointId) {
    return static_cast<float>(100 * keyFrameId + mapPointId);
  }

  Ids observers(std::int32_t mapPointId) { return map->sortedObservers(mapPointId); }

  // The x of key frame `keyFrameId`'s observation of `mapPointId`.
  float measured(std::int32_t keyFrameId, std::int32_t mapPointId) {
    const Observation& observation = map->observation(keyFrameId, mapPointId);
    // A copied observation must carry the survivor's id, not that of the point it came from.
    EXPECT_EQ(observation.mapPointId, mapPointId);
    EXPECT_EQ(observation.entries.size(), 1u);
    return observation.entries.at(0).x;
  }

  static DescriptorMatch match(std::int32_t survivor, std::int32_t merged) {
    DescriptorMatch pair;
    pair.query = survivor;
    pair.mapPointId = merged;
    return pair;
  }

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<MapPointMerger> merger = MapPointMerger::create(parameters);
};

TEST_F(MapPointMergerTest, HandsObservationsToTheSurvivorAndRemovesTheMergedPoint) {
  observe(4, 10);  // the new point of the newest key frame
  observe(1, 20);  // the older point it was matched to
  observe(2, 20);
  observe(4, 20);  // the newest key frame sees both: it keeps its own observation of 10

  merger->merge(*map, {match(10, 20)});

  EXPECT_FALSE(map->hasMapPoint(20));
  EXPECT_EQ(observers(10), (Ids{1, 2, 4}));
  EXPECT_EQ(measured(1, 10), measurementOf(1, 20));
  EXPECT_EQ(measured(2, 10), measurementOf(2, 20));
  // Stays 410; 420 would mean the merged point's observation had replaced it.
  EXPECT_EQ(measured(4, 10), measurementOf(4, 10));
  EXPECT_FALSE(map->hasObservation(4, 20));
  const Observation& copied = map->observation(1, 10);
  EXPECT_EQ(copied.distance, 1.5f);
  EXPECT_TRUE(copied.distanceFixed);
  EXPECT_EQ(copied.entries[0].cameraId, 7);
  EXPECT_EQ(copied.entries[0].y, 2.0f);
  EXPECT_EQ(map->mapPointIdList(1), (Ids{10}));
}

TEST_F(MapPointMergerTest, EmptyListAndPairsOfOnePointChangeNothing) {
  observe(1, 10);
  observe(2, 10);
  merger->merge(*map, {});
  // Treating a point paired with itself as merged would delete it along with its observations.
  merger->merge(*map, {match(10, 10)});
  EXPECT_TRUE(map->hasMapPoint(10));
  EXPECT_EQ(observers(10), (Ids{1, 2}));
  EXPECT_EQ(map->mapPointCount(), 1u);
}

TEST_F(MapPointMergerTest, OnePointMergedIntoTwoSurvivorsIsCopiedToBothAndRemovedOnce) {
  observe(3, 10);
  observe(4, 11);
  observe(1, 20);
  observe(2, 20);
  observe(3, 20);

  merger->merge(*map, {match(10, 20), match(11, 20)});

  EXPECT_FALSE(map->hasMapPoint(20));
  EXPECT_EQ(observers(10), (Ids{1, 2, 3}));
  EXPECT_EQ(observers(11), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(measured(3, 10), measurementOf(3, 10));
  // Key frame 3 saw 20 but not 11, so 11 receives 320, while 10 keeps its own 310. Point 20 must
  // still have its observations when the second pair is handled.
  EXPECT_EQ(measured(3, 11), measurementOf(3, 20));
  EXPECT_EQ(map->mapPointCount(), 2u);
}

TEST_F(MapPointMergerTest, PointMergedAwayHandsOnWhatItReceivedBeforeItIsRemoved) {
  observe(1, 30);
  observe(2, 20);
  observe(3, 10);
  // 30 goes into 20, then 20 (now observed by 1 and 2) into 10.
  merger->merge(*map, {match(20, 30), match(10, 20)});
  EXPECT_FALSE(map->hasMapPoint(30));
  EXPECT_FALSE(map->hasMapPoint(20));
  EXPECT_EQ(observers(10), (Ids{1, 2, 3}));
  // Still 130 after two hops. With the pairs swapped, 20 would hand on its observations before
  // receiving key frame 1's.
  EXPECT_EQ(measured(1, 10), measurementOf(1, 30));
}

TEST_F(MapPointMergerTest, UnknownIdsThrowAfterEarlierMatchesMovedTheirObservations) {
  observe(1, 20);
  observe(2, 10);
  // The first pair has already copied key frame 1's observation to 10 when 99 fails, but 20 has
  // not been removed yet. The text is that of libstdc++'s unordered_map::at.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { merger->merge(*map, {match(10, 20), match(10, 99)}); }),
            "_Map_base::at");
  EXPECT_TRUE(map->hasMapPoint(20));
  EXPECT_EQ(observers(10), (Ids{1, 2}));
  EXPECT_NE(errorOf<std::out_of_range>([&] { merger->merge(*map, {match(99, 20)}); }),
            "(no error)");
  EXPECT_TRUE(map->hasMapPoint(20));
}

}  // namespace
}  // namespace slam
