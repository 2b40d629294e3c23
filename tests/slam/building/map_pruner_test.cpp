#include "slam/building/map_pruner.h"

#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

class MapPrunerTest : public ::testing::Test {
 protected:
  void addKeyFrames(std::int32_t first, std::int32_t last) {
    for (std::int32_t id = first; id <= last; ++id) map->addKeyFrame(id);
  }

  // A map point seen by the listed key frames, with one descriptor or none.
  void addPoint(std::int32_t id, const std::vector<std::int32_t>& observers, bool described) {
    map->addMapPoint(id);
    for (const std::int32_t keyFrameId : observers) map->addObservation(keyFrameId, id);
    if (described) {
      const std::array<std::uint8_t, 32> bytes{};
      map->addDescriptor(id, FeatureRecord(), bytes.data(), bytes.size());
    }
  }

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<MapPruner> pruner = MapPruner::create(parameters.slam);
};

TEST_F(MapPrunerTest, PruneOldThinsTheKeyFrameWithThreeNewerOnes) {
  addKeyFrames(1, 3);
  addPoint(10, {1}, true);     // described, one observer
  addPoint(11, {1, 2}, true);  // described, two observers
  addPoint(12, {1}, false);    // not described
  map->beginKeyFrame(4);       // a pending key frame is not counted
  EXPECT_FALSE(pruner->pruneOld(*map));
  EXPECT_EQ(map->mapPointCount(), 3u) << "with three key frames none is examined";

  map->commitPendingKeyFrame();
  addPoint(13, {2}, true);  // of a key frame not examined
  EXPECT_FALSE(pruner->pruneOld(*map));
  EXPECT_FALSE(map->hasMapPoint(10));
  EXPECT_TRUE(map->hasMapPoint(11));
  EXPECT_TRUE(map->hasMapPoint(12)) << "points without descriptors stay";
  EXPECT_TRUE(map->hasMapPoint(13));
  EXPECT_EQ(map->mapPointIdList(1), (std::vector<std::int32_t>{11, 12}));

  // The survival minimum is read at each call.
  parameters.slam.mapPointMinObservers = 3;
  EXPECT_FALSE(pruner->pruneOld(*map));
  EXPECT_FALSE(map->hasMapPoint(11)) << "two observers are now too few";
  EXPECT_TRUE(map->hasMapPoint(13)) << "key frame 2 is still not examined";
}

// A map to be saved keeps them: a later run over the same place relocalises by them, and an
// early key frame thinned to the points it shared with the next one has too few for that.
TEST_F(MapPrunerTest, PruneOldKeepsTheWeaklyObservedPointsOfAMapToBeSaved) {
  parameters.slam.mapSavePath = "map.bin";
  addKeyFrames(1, 4);
  addPoint(10, {1}, true);
  addPoint(11, {1, 2}, true);
  EXPECT_FALSE(pruner->pruneOld(*map));
  EXPECT_EQ(map->mapPointIdList(1), (std::vector<std::int32_t>{10, 11}));
  // The oldest key frame beyond the limit still goes.
  addKeyFrames(5, static_cast<std::int32_t>(MapPruner::kMaxKeyFrames) + 1);
  EXPECT_TRUE(pruner->pruneOld(*map));
  EXPECT_EQ(map->findKeyFrame(1, false), nullptr);
}

TEST_F(MapPrunerTest, FinishKeyFrameDropsItsLonePointsAndItsDescriptorIndex) {
  addKeyFrames(1, 2);
  addPoint(20, {1}, false);
  addPoint(21, {1}, true);
  addPoint(22, {1, 2}, false);
  addPoint(23, {2}, false);
  map->addDescriptorIndex(1);
  map->addDescriptorIndex(2);

  pruner->finishKeyFrame(*map, map->keyFrame(1, false));
  EXPECT_FALSE(map->hasMapPoint(20));
  EXPECT_TRUE(map->hasMapPoint(21));
  EXPECT_TRUE(map->hasMapPoint(22));
  EXPECT_TRUE(map->hasMapPoint(23)) << "another key frame's points are not looked at";
  EXPECT_FALSE(map->hasDescriptorIndex(1));
  EXPECT_TRUE(map->hasDescriptorIndex(2));

  pruner->finishKeyFrame(*map, map->keyFrame(1, false));  // nothing left to do
  EXPECT_EQ(map->mapPointCount(), 3u);
}

// The examination depth (3 newer key frames) and the key-frame limit (200) are the pruner's own:
// neither the teardown's trimming count nor the asynchronous mapper's limit moves them.
TEST_F(MapPrunerTest, KeyFramesBeyondTheLimitGoOldestFirstWhateverTheOtherLimits) {
  for (const std::int32_t dropNewest : {0, 3, 10}) {
    for (const std::uint32_t mapperLimit : {0u, 3u, 10u}) {
      SCOPED_TRACE(testing::Message() << "dropNewestKeyFrames " << dropNewest
                                      << ", marginalizationMaxKeyFrames " << mapperLimit);
      parameters.slam.dropNewestKeyFrames = dropNewest;
      parameters.slam.marginalizationMaxKeyFrames = mapperLimit;
      map = SlamMap::create();
      // Key frames 5 .. 204, each with a point that only it sees.
      addKeyFrames(5, 204);
      for (std::int32_t id = 5; id <= 204; ++id) addPoint(1000 + id, {id}, true);

      EXPECT_FALSE(pruner->pruneOld(*map)) << "200 key frames are allowed";
      EXPECT_EQ(map->keyFrameCount(), 200u);
      EXPECT_FALSE(map->hasMapPoint(1201)) << "key frame 201 has three newer ones";
      EXPECT_EQ(map->mapPointCount(), 199u);

      map->addKeyFrame(205);
      EXPECT_TRUE(pruner->pruneOld(*map));
      EXPECT_EQ(map->keyFrameCount(), 200u);
      EXPECT_EQ(map->findKeyFrame(5, false), nullptr);
      EXPECT_NE(map->findKeyFrame(6, false), nullptr);
      EXPECT_FALSE(map->hasMapPoint(1202));
      EXPECT_TRUE(map->hasMapPoint(1203));
      EXPECT_TRUE(map->hasMapPoint(1204));
      EXPECT_FALSE(pruner->pruneOld(*map));
      EXPECT_EQ(map->keyFrameCount(), 200u);
    }
  }
}

}  // namespace
}  // namespace slam
