#include "slam/backend/local_window_selector.h"

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_tour_slam_map.h"

namespace {

using slam::KeyFrame;
using slam::MapperJobResult;
using slam::SlamMap;
using slam::VariableKey;
using slam::VariableKind;

VariableKey keyFrame(std::int32_t id) { return {VariableKind::KEY_FRAME, id}; }

std::vector<std::int32_t> idsOf(const std::vector<VariableKey>& keys) {
  std::vector<std::int32_t> ids;
  for (const VariableKey& key : keys) ids.push_back(key.id);
  return ids;
}

std::set<std::int32_t> keyFramesOf(const SlamMap& map) {
  std::set<std::int32_t> ids;
  for (const auto& [id, keyFrame] : map.keyFrames()) ids.insert(id);
  return ids;
}

// Key frames 1..n on the x axis at the given positions; `shared[k]` map points are seen by both key
// frame k and the newest key frame n, `sharedWithFirst[k]` by key frame k and key frame
// `firstId`. Ids of map points are drawn from a counter.
class WindowMap {
 public:
  explicit WindowMap(const std::vector<double>& positions) : map(SlamMap::create()) {
    map->addCamera(0);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const std::int32_t id = static_cast<std::int32_t>(k) + 1;
      KeyFrame& keyFrame = map->addKeyFrame(id);
      keyFrame.time = id;
      keyFrame.pose.translation = Eigen::Vector3d(positions[k], 0.0, 0.0);
      if (id > 1) map->setPreviousKeyFrame(id, id - 1);
    }
  }

  std::int32_t newest() const { return static_cast<std::int32_t>(map->keyFrameCount()); }

  // `count` map points seen by key frames a and b.
  void share(std::int32_t a, std::int32_t b, int count) {
    for (int k = 0; k < count; ++k) {
      const std::int32_t point = nextPoint_++;
      map->addMapPoint(point).position = Eigen::Vector3d(0.0, 1.0, 5.0);
      for (const std::int32_t id : {a, b}) {
        slam::Observation& observation = map->addObservation(id, point);
        observation.entries = {{0, 0.0f, 0.0f}};
      }
    }
  }

  slam::VariableSet allKeyFrames() const {
    slam::VariableSet pairs;
    for (std::int32_t id = 1; id <= newest(); ++id) pairs.insert(keyFrame(id));
    return pairs;
  }

  std::unique_ptr<SlamMap> map;

 private:
  std::int32_t nextPoint_ = 1;
};

// A builder whose answer the test sets, recording what it was asked.
struct ScriptedMarginalizer : slam::WindowMarginalizer {
  struct Script {
    bool succeed = true;
    Eigen::MatrixXd matrix = Eigen::MatrixXd::Identity(6, 6);
    int calls = 0;
    slam::BaProblemVariables variables;
    std::vector<VariableKey> window;
    float damping = 0.0f;
  };

  explicit ScriptedMarginalizer(Script& script) : script(script) {}

  bool linearize(SlamMap&, const slam::BaProblemVariables& variables,
                 const std::vector<VariableKey>& window, slam::LinearPrior& prior,
                 float damping) override {
    ++script.calls;
    script.variables = variables;
    script.window = window;
    script.damping = damping;
    prior.matrix = script.matrix;
    return script.succeed;
  }

  Script& script;
};

class LocalWindowSelectorTest : public ::testing::Test {
 protected:
  MapperJobResult select(SlamMap& map, const slam::VariableSet& pairs) {
    auto selector = slam::LocalWindowSelector::create(
        parameters, std::make_unique<ScriptedMarginalizer>(script));
    MapperJobResult result;
    selector->select(map, pairs, result);
    return result;
  }

  odometry::Parameters parameters;
  ScriptedMarginalizer::Script script;
};

TEST_F(LocalWindowSelectorTest, SingleKeyFrameIsTheWindowInEveryStrategy) {
  WindowMap room({0.0});
  for (int strategy = 0; strategy < 3; ++strategy) {
    parameters.slam.slamMarginalWindow = strategy == 1;
    parameters.slam.slamSpreadWindow = strategy == 2;
    const MapperJobResult result = select(*room.map, room.allKeyFrames());
    EXPECT_EQ(idsOf(result.window), std::vector<std::int32_t>{1}) << strategy;
    ASSERT_TRUE(result.submap);
    EXPECT_EQ(keyFramesOf(*result.submap), std::set<std::int32_t>{1}) << strategy;
    EXPECT_EQ(result.marginalWindow, strategy == 1);
    EXPECT_FALSE(result.stop);
  }
}

TEST_F(LocalWindowSelectorTest, WindowTakesRecentCovisibleKeyFramesOfThePairSet) {
  WindowMap room({0, 1, 2, 3, 4, 5, 6, 7, 8});
  // Key frames 1-8 share 10 points with 9, except 6 (9 points).
  for (std::int32_t id = 1; id <= 8; ++id) room.share(id, 9, id == 6 ? 9 : 10);
  slam::VariableSet pairs = room.allKeyFrames();
  pairs.erase(keyFrame(7));
  // History 4: key frames from 5 on; 6 is not covisible enough, 7 not in the pair set.
  const MapperJobResult result = select(*room.map, pairs);
  EXPECT_EQ(idsOf(result.window), (std::vector<std::int32_t>{9, 8, 5}));
  EXPECT_EQ(keyFramesOf(*result.submap), (std::set<std::int32_t>{5, 8, 9}));

  parameters.slam.slamWindowHistory = 0;
  EXPECT_EQ(idsOf(select(*room.map, pairs).window), std::vector<std::int32_t>{9});
  parameters.slam.slamWindowHistory = 100;
  parameters.slam.slamWindowMinCovisible = 9;
  EXPECT_EQ(idsOf(select(*room.map, pairs).window),
            (std::vector<std::int32_t>{9, 8, 6, 5, 4, 3, 2, 1}));
}

TEST_F(LocalWindowSelectorTest, WindowIsCutBelowTheCameraTrail) {
  std::vector<double> positions(25);
  WindowMap room(positions);
  for (std::int32_t id = 1; id < 25; ++id) room.share(id, 25, 10);
  parameters.slam.slamWindowHistory = 100;
  // 20 - 8 - 1 = 11 newest.
  std::vector<std::int32_t> expected;
  for (std::int32_t id = 25; id > 14; --id) expected.push_back(id);
  EXPECT_EQ(idsOf(select(*room.map, room.allKeyFrames()).window), expected);

  // A margin beyond the trail wraps around in unsigned arithmetic: nothing is cut.
  parameters.slam.slamWindowMargin = 30;
  EXPECT_EQ(select(*room.map, room.allKeyFrames()).window.size(), 25u);
  // A limit of exactly 0 would leave no window; the newest key frame stays.
  parameters.slam.slamWindowMargin = 19;
  EXPECT_EQ(idsOf(select(*room.map, room.allKeyFrames()).window), std::vector<std::int32_t>{25});
}

TEST_F(LocalWindowSelectorTest, SpreadAddsOlderKeyFramesAlternatelyFarthestAndNearest) {
  // History 0 makes key frame 10 the window; margin 3 leaves the key frames below 7 (three before
  // the newest) as candidates, 1-6, which all share a point with it.
  WindowMap room({0.0, 1.0, 2.0, 3.0, 10.0, 4.5, 8.0, 8.5, 9.0, 9.5});
  for (std::int32_t id = 1; id <= 9; ++id) room.share(id, 10, 1);
  parameters.slam.slamSpreadWindow = true;
  parameters.slam.slamWindowHistory = 0;
  parameters.slam.slamWindowMargin = 3;
  parameters.slam.slamWindowMinCovisible = 1;
  // k = 1 (odd): nearest to key frame 10 (at 9.5) → 5 (at 10). k = 2: farthest from {10, 5} → 1
  // (at 0). k = 3: nearest to 10 → 6 (4.5). k = 4: farthest from {10, 5, 1, 6}: 2 is 1 away from
  // 1, 3 is 2 away, 4 is 1.5 away → 3.
  const std::vector<std::set<std::int32_t>> expected = {
      {10}, {10, 5}, {10, 5, 1}, {10, 5, 1, 6}, {10, 5, 1, 6, 3}};
  for (int trail = 1; trail <= 5; ++trail) {
    parameters.odometry.cameraTrailLength = trail;
    parameters.slam.slamWindowMargin = 3;
    const MapperJobResult result = select(*room.map, room.allKeyFrames());
    EXPECT_EQ(idsOf(result.window), std::vector<std::int32_t>{10});
    EXPECT_EQ(keyFramesOf(*result.submap), expected[trail - 1]) << "trail " << trail;
  }
}

TEST_F(LocalWindowSelectorTest, SpreadWithoutOlderCovisibleKeyFramesKeepsTheWindow) {
  WindowMap room({0, 1, 2, 3, 4, 5});
  for (std::int32_t id = 3; id <= 5; ++id) room.share(id, 6, 10);
  parameters.slam.slamSpreadWindow = true;
  const MapperJobResult result = select(*room.map, room.allKeyFrames());
  EXPECT_EQ(idsOf(result.window), (std::vector<std::int32_t>{6, 5, 4, 3}));
  EXPECT_EQ(keyFramesOf(*result.submap), (std::set<std::int32_t>{3, 4, 5, 6}));
  // Every map point is seen by two of the window's key frames, so none is dropped.
  EXPECT_EQ(result.submap->mapPointCount(), 30u);
}

TEST_F(LocalWindowSelectorTest, MarginalWindowAsksTheBuilderAndKeepsTheNewestKeyFrame) {
  WindowMap room({0, 1, 2, 3, 4, 5, 6, 7});
  for (std::int32_t id = 1; id <= 7; ++id) room.share(id, 8, id == 7 ? 10 : 2);
  room.map->addCamera(1);
  parameters.slam.slamMarginalWindow = true;
  parameters.slam.slamWindowHistory = 2;

  MapperJobResult result = select(*room.map, room.allKeyFrames());
  EXPECT_TRUE(result.marginalWindow);
  EXPECT_FALSE(result.stop);
  EXPECT_EQ(idsOf(result.window), (std::vector<std::int32_t>{8, 7}));
  EXPECT_EQ(script.calls, 1);
  EXPECT_EQ(idsOf(script.window), (std::vector<std::int32_t>{8, 7}));
  EXPECT_EQ(script.damping, 1e-8f);
  // Fixed cameras, the window, the history's key frames (8 and 7, already there) with their map
  // points, then the map points of key frame 6.
  const std::vector<VariableKey>& variables = script.variables.variables;
  ASSERT_GE(variables.size(), 4u);
  EXPECT_EQ(variables[0], (VariableKey{VariableKind::CAMERA, 0}));
  EXPECT_EQ(variables[1], (VariableKey{VariableKind::CAMERA, 1}));
  EXPECT_TRUE(script.variables.fixed.contains(variables[0]));
  EXPECT_EQ(variables[2], keyFrame(8));
  EXPECT_EQ(variables[3], keyFrame(7));
  std::size_t mapPoints = 0;
  for (const VariableKey& key : variables) mapPoints += key.kind == VariableKind::MAP_POINT;
  EXPECT_EQ(variables.size(), 4u + mapPoints);
  // Key frame 8 sees 2 × 6 + 10 points; 7's and 6's are among them.
  EXPECT_EQ(mapPoints, 22u);
  EXPECT_EQ(result.windowPrior.matrix, Eigen::MatrixXd::Identity(6, 6));
  EXPECT_EQ(keyFramesOf(*result.submap), std::set<std::int32_t>{8});

  // A failing builder, or a matrix without a Cholesky factor, stops the job; the submap is made.
  script.succeed = false;
  result = select(*room.map, room.allKeyFrames());
  EXPECT_TRUE(result.stop);
  EXPECT_EQ(keyFramesOf(*result.submap), std::set<std::int32_t>{8});
  script.succeed = true;
  script.matrix = -Eigen::MatrixXd::Identity(6, 6);
  result = select(*room.map, room.allKeyFrames());
  EXPECT_TRUE(result.stop);
  EXPECT_EQ(keyFramesOf(*result.submap), std::set<std::int32_t>{8});
}

TEST_F(LocalWindowSelectorTest, MapWithoutKeyFramesIsRefused) {
  auto map = SlamMap::create();
  MapperJobResult result;
  auto selector = slam::LocalWindowSelector::create(parameters);
  EXPECT_THROW(selector->select(*map, {keyFrame(1)}, result), std::runtime_error);
}

TEST_F(LocalWindowSelectorTest, SubmapOfTheResultIsReused) {
  WindowMap room({0, 1});
  room.share(1, 2, 10);
  auto selector = slam::LocalWindowSelector::create(parameters);
  MapperJobResult result;
  selector->select(*room.map, room.allKeyFrames(), result);
  const SlamMap* submap = result.submap.get();
  EXPECT_EQ(keyFramesOf(*submap), (std::set<std::int32_t>{1, 2}));
  result.window = {keyFrame(5)};
  selector->select(*room.map, {keyFrame(2)}, result);
  EXPECT_EQ(result.submap.get(), submap);
  EXPECT_EQ(idsOf(result.window), std::vector<std::int32_t>{2});
  EXPECT_EQ(keyFramesOf(*submap), std::set<std::int32_t>{2});
}

TEST(LocalWindowSelectorRealBuilder, MarginalWindowOnTheRoomTour) {
  odometry::Parameters parameters;
  parameters.slam.slamMarginalWindow = true;
  test_support::RoomTourMapOptions options;
  options.keyFrames = 12;
  options.landmarks = 300;
  test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
  slam::VariableSet pairs;
  for (const auto& [id, keyFrame] : room.map->keyFrames()) {
    pairs.insert({VariableKind::KEY_FRAME, id});
    // Odometry-pose priors anchor the gauge, so the window's information has full rank.
    room.map->appendPoseSource(id)->initKind3();
  }

  auto selector = slam::LocalWindowSelector::create(parameters);
  MapperJobResult result;
  selector->select(*room.map, pairs, result);
  EXPECT_FALSE(result.stop);
  ASSERT_GE(result.window.size(), 2u);
  EXPECT_EQ(result.window.front().id, 12);
  const Eigen::MatrixXd& information = result.windowPrior.matrix;
  // A pose block (6) per window key frame.
  EXPECT_EQ(information.rows(), static_cast<Eigen::Index>(6 * result.window.size()));
  EXPECT_EQ(information.cols(), information.rows());
  EXPECT_LT((information - information.transpose()).norm(), 1e-9 * information.norm());
  EXPECT_EQ(keyFramesOf(*result.submap), std::set<std::int32_t>{12});
}

}  // namespace
