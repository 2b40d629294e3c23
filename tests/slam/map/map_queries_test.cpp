#include "slam/map/map_queries.h"

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;
using Ids = std::vector<std::int32_t>;

class MapQueriesTest : public ::testing::Test {
 protected:
  // Committed key frames 1..count, linked, one second apart.
  void chain(std::int32_t count) {
    for (std::int32_t id = 1; id <= count; ++id) {
      map->beginKeyFrame(id)->time = id;
      if (id > 1) map->setPreviousKeyFrame(id, id - 1);
      map->commitPendingKeyFrame();
    }
  }

  void observe(std::int32_t keyFrameId, std::int32_t mapPointId) {
    if (!map->hasMapPoint(mapPointId)) map->addMapPoint(mapPointId);
    map->addObservation(keyFrameId, mapPointId).entries.push_back({0, 0.0f, 0.0f});
  }

  Ids covisibleKeyFrames(std::int32_t keyFrameId, std::int32_t minShared) {
    Ids ids;
    queries->covisibleKeyFrames(
        *map, map->keyFrame(keyFrameId, true), [&](std::int32_t id) { ids.push_back(id); },
        minShared);
    return ids;
  }

  Ids covisibleMapPoints(std::int32_t keyFrameId, bool includeOwn, std::int32_t minShared) {
    Ids ids;
    queries->covisibleMapPoints(
        *map, map->keyFrame(keyFrameId, true), [&](std::int32_t id) { ids.push_back(id); },
        includeOwn, minShared);
    return ids;
  }

  // A point cloud whose mean is `mean` in the key frame's frame.
  void giveCloud(std::int32_t keyFrameId, const Eigen::Vector3f& mean) {
    auto cloud = std::make_shared<KeyFramePointCloud>();
    cloud->mean = mean;
    map->keyFrame(keyFrameId, true).pointCloud = cloud;
  }

  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<MapQueries> queries = MapQueries::create();
};

TEST_F(MapQueriesTest, CovisibleKeyFramesCountSharedMapPoints) {
  chain(4);
  for (std::int32_t point = 0; point < 50; ++point) {
    observe(1, point);
    if (point < 49) observe(3, point);
    if (point < 50) observe(2, point);
  }
  observe(4, 100);
  EXPECT_EQ(covisibleKeyFrames(1, 50), Ids{2});
  EXPECT_EQ(covisibleKeyFrames(1, 49), (Ids{2, 3}));
  EXPECT_EQ(covisibleKeyFrames(1, 1), (Ids{2, 3}));
  EXPECT_EQ(covisibleKeyFrames(3, 50), Ids{});
  EXPECT_EQ(covisibleKeyFrames(3, 49), (Ids{1, 2}));
  // A key frame whose map points nobody else sees.
  EXPECT_EQ(covisibleKeyFrames(4, 1), Ids{});
  EXPECT_EQ(covisibleMapPoints(4, true, 1), Ids{});
  EXPECT_EQ(covisibleMapPoints(4, false, 1), Ids{});
}

// Each map point once, in the order of the covisible key frames and of their lists; the key
// frame's own points only with includeOwn, and then only through the covisible key frames.
TEST_F(MapQueriesTest, CovisibleMapPointsOncePerPoint) {
  chain(4);
  for (const std::int32_t point : {1, 2, 3}) observe(1, point);
  for (const std::int32_t point : {9, 2, 7}) observe(3, point);
  for (const std::int32_t point : {8, 3, 9, 2}) observe(2, point);
  observe(4, 1);  // not covisible with 1 at minShared 2
  EXPECT_EQ(covisibleMapPoints(1, false, 1), (Ids{8, 9, 7}));
  EXPECT_EQ(covisibleMapPoints(1, true, 1), (Ids{8, 3, 9, 2, 7, 1}));
  EXPECT_EQ(covisibleMapPoints(1, true, 2), (Ids{8, 3, 9, 2}));

  // The pending key frame is a covisible key frame but reports no points.
  map->beginKeyFrame(5);
  observe(5, 1);
  observe(5, 6);
  EXPECT_EQ(covisibleKeyFrames(1, 1), (Ids{2, 3, 4, 5}));
  EXPECT_EQ(covisibleMapPoints(1, false, 1), (Ids{8, 9, 7}));
  EXPECT_EQ(covisibleMapPoints(5, false, 1), (Ids{2, 3}));

  const MapQueries::IdCallback none;
  EXPECT_THROW(queries->covisibleMapPoints(*map, map->keyFrame(1, false), none, true, 1),
               std::bad_function_call);
}

TEST_F(MapQueriesTest, KeyFramesAfterAnId) {
  chain(5);
  const auto ids = [&](std::int32_t afterId, std::uint64_t maxCount) {
    Ids result;
    for (const KeyFrame* keyFrame : queries->keyFramesAfter(*map, afterId, maxCount)) {
      result.push_back(keyFrame->id);
    }
    return result;
  };
  EXPECT_EQ(ids(2, 2), (Ids{3, 4}));
  EXPECT_EQ(ids(2, 10), (Ids{3, 4, 5}));
  EXPECT_EQ(ids(-1, 1), Ids{1});
  EXPECT_EQ(ids(2, 0), Ids{});
  EXPECT_EQ(ids(5, 3), Ids{});
  EXPECT_EQ(queries->keyFramesAfter(*map, 0, 1).front(), &map->keyFrame(1, false));
}

TEST_F(MapQueriesTest, NearestKeyFrameByCloudMean) {
  chain(5);
  // Key frame 1 looks from x = 1 at a cloud mean 1 m ahead along its z axis: (1, 0, 1).
  map->keyFrame(1, false).pose.translation = Eigen::Vector3d(1, 0, 0);
  giveCloud(1, Eigen::Vector3f(0, 0, 1));
  // 2: (1, 0, 3), 2 m away; 3: (1, 0, 2), 1 m away, through its rotation by 90° about x;
  // 4: (1, 0, 2) too; 5: no cloud.
  map->keyFrame(2, false).pose.translation = Eigen::Vector3d(1, 0, 3);
  giveCloud(2, Eigen::Vector3f::Zero());
  map->keyFrame(3, false).pose = util::Transform::make(
      Eigen::Vector3d(1, -1, 2),
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())));
  giveCloud(3, Eigen::Vector3f(0, 0, -1));
  map->keyFrame(4, false).pose.translation = Eigen::Vector3d(1, 0, 2);
  giveCloud(4, Eigen::Vector3f::Zero());
  const KeyFrame& query = map->keyFrame(1, false);

  EXPECT_EQ(queries->nearestKeyFrame(*map, {2, 3, 4, 5, 1}, query, 3.0f), &map->keyFrame(3, false));
  // Ties keep the earlier candidate.
  EXPECT_EQ(queries->nearestKeyFrame(*map, {4, 3}, query, 3.0f), &map->keyFrame(4, false));
  // Strictly within the radius.
  EXPECT_EQ(queries->nearestKeyFrame(*map, {2}, query, 2.0f), nullptr);
  EXPECT_EQ(queries->nearestKeyFrame(*map, {2}, query, 2.001f), &map->keyFrame(2, false));
  EXPECT_EQ(queries->nearestKeyFrame(*map, {5, 1}, query, 10.0f), nullptr);
  EXPECT_EQ(queries->nearestKeyFrame(*map, {2}, query, -1.0f), nullptr);
  EXPECT_EQ(queries->nearestKeyFrame(*map, {}, query, 3.0f), nullptr);
  // A query key frame without a cloud has no nearest key frame.
  EXPECT_EQ(queries->nearestKeyFrame(*map, {2}, map->keyFrame(5, false), 10.0f), nullptr);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { queries->nearestKeyFrame(*map, {9}, query, 3.0f); }),
            "map::at");
}

TEST_F(MapQueriesTest, ConsistencyCheckFindsBrokenInvariants) {
  chain(3);
  observe(1, 10);
  observe(2, 10);
  observe(3, 11);
  map->keyFrame(2, false).time = 1;  // equal times pass
  map->beginKeyFrame(4)->time = 3;
  map->setPreviousKeyFrame(4, 3);
  observe(4, 11);
  queries->checkConsistency(*map);

  // A predecessor with a later time.
  map->keyFrame(2, false).time = 0.5;
  EXPECT_EQ(errorOf([&] { queries->checkConsistency(*map); }), "Quorlis error: x:1226");
  map->keyFrame(2, false).time = 2;

  // An observer that names a removed key frame.
  map->addKeyFrame(9).time = 9;
  map->removeKeyFrame(9, false);
  queries->checkConsistency(*map);
  map->observers(11).insert(9);
  EXPECT_EQ(errorOf([&] { queries->checkConsistency(*map); }), "Quorlis error: x:1237");
  map->observers(11).erase(9);

  // A chain link that skips a key frame.
  map->setPreviousKeyFrame(3, 1);
  EXPECT_EQ(errorOf([&] { queries->checkConsistency(*map); }), "Quorlis error: x:1229");
  map->setPreviousKeyFrame(3, 2);

  // A pending key frame linked to another than the newest.
  map->setPreviousKeyFrame(4, 2);
  EXPECT_EQ(errorOf([&] { queries->checkConsistency(*map); }), "Quorlis error: x:1234");
  map->setPreviousKeyFrame(4, 3);
  queries->checkConsistency(*map);
}

}  // namespace
}  // namespace slam
