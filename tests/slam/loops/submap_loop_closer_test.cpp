// The submap loop closer: how the chain is cut and which submap pairs are registered, on a
// synthetic cloud that repeats every metre along x (so that submaps 3 m apart see the same
// structure where they overlap), and the drift it removes on a loop through the rendered room.

#include "slam/loops/submap_loop_closer.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/entry/sync_slam.h"
#include "slam/files/map_files.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_clouds.h"
#include "tests/support/temporary_directory.h"

namespace slam {
namespace {

// A floor, a wall and fins across x every metre, sampled every 10 cm over x in [-5, 5), with
// normals. Submaps whole metres apart see the same structure where they overlap, so every pair
// tried registers.
std::shared_ptr<KeyFramePointCloud> periodicCloud() {
  static const std::shared_ptr<KeyFramePointCloud> cloud = [] {
    auto result = std::make_shared<KeyFramePointCloud>();
    const auto add = [&](const Eigen::Vector3d& p, const Eigen::Vector3d& n) {
      result->points.push_back(p.cast<float>());
      result->normals.push_back(n.cast<float>());
    };
    for (int i = 0; i < 100; ++i) {
      const double x = -5.0 + 0.1 * i;
      for (int j = 0; j <= 30; ++j) add({x, -1.0 + 0.1 * j, -1.0}, {0, 0, 1});
      for (int j = 0; j <= 20; ++j) add({x, 2.0, -1.0 + 0.1 * j}, {0, -1, 0});
    }
    for (int fin = 0; fin < 10; ++fin) {
      for (int j = 0; j < 9; ++j) {
        for (int l = 0; l <= 20; ++l) add({-4.5 + fin, 1.2 + 0.1 * j, -1.0 + 0.1 * l}, {-1, 0, 0});
      }
    }
    return result;
  }();
  return cloud;
}

// The weight block of the constraint into key frame `id`, told apart by its first value.
std::array<float, 18> weightsOf(std::int32_t id) {
  std::array<float, 18> weights{};
  for (int i = 0; i < 3; ++i) {
    weights[4 * i] = 1e-4f;
    weights[9 + 4 * i] = 1e-4f;
  }
  weights[0] = 1e-4f * static_cast<float>(id);
  return weights;
}

class SubmapLoopCloserTest : public ::testing::Test {
 protected:
  // Key frames 1..count in a chain, every one with the periodic cloud; submap s (0-based, of 10
  // key frames) stands `spacing` × s metres along x, the third one (s = 2) `thirdSubmap` metres.
  void buildMap(int count, double spacing = 1.0, double thirdSubmap = 3.0) {
    map = SlamMap::create();
    map->addCamera(0).model = createCameraModel(kIdentityModelKind, nullptr, 0);
    for (std::int32_t id = 1; id <= count; ++id) {
      const int submap = (id - 1) / 10;
      const double x = submap == 2 ? thirdSubmap : spacing * submap;
      KeyFrame& keyFrame = map->addKeyFrame(id);
      keyFrame.pose = util::Transform::make({x, 0, 0}, Eigen::Quaterniond::Identity());
      keyFrame.odometryPose = keyFrame.pose;
      keyFrame.pointCloud = periodicCloud();
      if (id == 1) continue;
      map->setPreviousKeyFrame(id, id - 1);
      map->addConstraint(id - 1, id).setRelativePose(
          util::Transform::inverse(keyFrame.pose) * map->keyFrame(id - 1, false).pose,
          weightsOf(id));
    }
    closer = SubmapLoopCloser::create(parameters);
  }

  std::vector<std::size_t> submapSizes() const {
    std::vector<std::size_t> sizes;
    for (const Submap& submap : closer->submaps()) sizes.push_back(submap.keyFrames.size());
    return sizes;
  }

  std::vector<std::pair<std::int32_t, std::int32_t>> links() const {
    std::vector<std::pair<std::int32_t, std::int32_t>> result;
    for (const LoopClosure& record : closer->loopRecords()) {
      result.emplace_back(record.fromId, record.toId);
    }
    return result;
  }

  using Links = std::vector<std::pair<std::int32_t, std::int32_t>>;

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map;
  std::unique_ptr<SubmapLoopCloser> closer;
};

// 19 key frames make one submap, 20 two adjacent ones, 29 two (the last takes the remainder):
// no pair to register. 30 make three, and only the first and the third are registered; their link
// goes into the map with the weights of the third submap's incoming constraint, scaled.
TEST_F(SubmapLoopCloserTest, SubmapsAndTheirPairs) {
  struct Case {
    int keyFrames;
    std::vector<std::size_t> sizes;
    Links links;
  };
  const std::vector<Case> cases = {
      {19, {19}, {}},
      {20, {10, 10}, {}},
      {29, {10, 19}, {}},
      {30, {10, 10, 10}, {{21, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyFrames);
    buildMap(c.keyFrames);
    EXPECT_EQ(closer->run(*map), !c.links.empty());
    EXPECT_EQ(submapSizes(), c.sizes);
    EXPECT_EQ(links(), c.links);
  }

  // The accepted link of the 30: the relative pose of the two submaps, its weights three times
  // the constraint 20 -> 21's, in the map.
  ASSERT_EQ(closer->loopRecords().size(), 1u);
  const LoopClosure& record = closer->loopRecords().front();
  EXPECT_LT((record.relativePose.translation - Eigen::Vector3d(3.0, 0, 0)).norm(), 0.01);
  for (std::size_t i = 0; i < record.weights.size(); ++i) {
    EXPECT_FLOAT_EQ(record.weights[i], 3.0f * weightsOf(21)[i]) << i;
  }
  EXPECT_DOUBLE_EQ(record.score, 1.0);
  ASSERT_TRUE(map->hasLoopClosure(21, 1));
  EXPECT_EQ(map->loopClosuresOf(21).begin()->second.relativePose, record.relativePose);
  // The merged cloud of a submap is its key frames' clouds in its first key frame's frame.
  const Submap& first = closer->submaps().front();
  ASSERT_NE(first.cloud, nullptr);
  EXPECT_EQ(first.cloud->points.size(), 10 * periodicCloud()->points.size());
  EXPECT_EQ(first.cloud->normals.size(), first.cloud->points.size());
}

TEST_F(SubmapLoopCloserTest, CentroidsUpToThreeMetresApartAreRegistered) {
  buildMap(30, 1.0, 3.0);
  EXPECT_TRUE(closer->run(*map));
  EXPECT_EQ(links(), (Links{{21, 1}}));
  buildMap(30, 1.0, 3.01);
  EXPECT_FALSE(closer->run(*map));
  EXPECT_TRUE(links().empty());
}

TEST_F(SubmapLoopCloserTest, ASubmapWithAMissingLinkHasNoCloud) {
  buildMap(30);
  map->removeConstraint(24, 25);
  EXPECT_FALSE(closer->run(*map));
  ASSERT_EQ(closer->submaps().size(), 3u);
  EXPECT_NE(closer->submaps()[0].cloud, nullptr);
  EXPECT_EQ(closer->submaps()[2].cloud, nullptr);
  EXPECT_TRUE(links().empty());
}

// Four submaps at 0, 1, 3 and 3 m: the non-adjacent pairs (1, 3), (1, 4) and (2, 4) register.
// Without the third and fourth submaps' incoming constraints, (2, 4) takes the weights of the
// second submap's, and the pairs with the first submap, which starts the map, are skipped.
TEST_F(SubmapLoopCloserTest, TheWeightsFallBackToTheEarlierSubmap) {
  buildMap(40);
  EXPECT_TRUE(closer->run(*map));
  EXPECT_EQ(links(), (Links{{21, 1}, {31, 1}, {31, 11}}));

  map->removeConstraint(20, 21);
  map->removeConstraint(30, 31);
  closer->run(*map);
  ASSERT_EQ(links(), (Links{{31, 11}}));
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_FLOAT_EQ(closer->loopRecords().front().weights[i], 3.0f * weightsOf(11)[i]) << i;
  }
}

TEST_F(SubmapLoopCloserTest, ANumericalFailureLeavesEveryPoseAsItWas) {
  buildMap(30);
  // The constraint between the second and the third submap is used by no merge, only by the pose
  // problem, which it makes fail.
  KeyFrameConstraint& broken = map->constraint(20, 21);
  broken.relativePose.measurement.translation.x() = std::numeric_limits<double>::quiet_NaN();
  std::map<std::int32_t, util::Transform> before;
  for (const auto& [id, keyFrame] : map->keyFrames()) before[id] = keyFrame.pose;
  EXPECT_FALSE(closer->run(*map));
  EXPECT_EQ(links(), (Links{{21, 1}}));
  for (const auto& [id, keyFrame] : map->keyFrames()) {
    EXPECT_EQ(keyFrame.pose, before[id]) << id;
  }
  EXPECT_FALSE(map->hasLoopClosure(21, 1));
}

// Rendered depth clouds along a loop through the room, 1.25 turns of 50 key frames with drifting
// odometry: the last submap revisits the first, registers with it, and the solved pose graph cuts
// the drift of the last key frame at least threefold.
TEST(SubmapLoopClosure, CutsTheDriftOfARenderedLoop) {
  const test_support::Scene scene = test_support::roomScene();
  test_support::CloudLoop loop = test_support::buildCloudLoop(scene);
  SlamMap& map = *loop.map;
  const std::int32_t last = map.keyFramesReversed().begin()->first;
  const auto endError = [&] {
    return (map.keyFrame(last, false).pose.translation - loop.truePoses.at(last).translation).norm();
  };
  const double before = endError();

  odometry::Parameters parameters;
  const std::unique_ptr<SubmapLoopCloser> closer = SubmapLoopCloser::create(parameters);
  ASSERT_TRUE(closer->run(map));
  bool revisit = false;
  for (const LoopClosure& record : closer->loopRecords()) {
    std::printf("registered submaps starting at key frames %d and %d\n", record.toId,
                record.fromId);
    EXPECT_GE(record.fromId - record.toId, 20);
    revisit = revisit || (record.toId == 1 && record.fromId == 41);
  }
  EXPECT_TRUE(revisit);
  const double after = endError();
  std::printf("end-point drift: %.3f m before, %.3f m after (%.1f times less)\n", before, after,
              before / after);
  EXPECT_GT(before, 3.0 * after);
}

// With finalSubmapIcp the SLAM step runs the closer at the end of the run, before the map is
// saved: the rendered loop as requests (blank images, the clouds as lidar scans, the drifting
// odometry as the trail) leaves a saved map with the submap link and a fraction of the drift.
TEST(SubmapLoopClosure, TheSlamStepRunsItBeforeSavingTheMap) {
  const test_support::Scene scene = test_support::roomScene();
  const test_support::CloudLoop loop = test_support::buildCloudLoop(scene);
  test_support::TemporaryDirectory folder;
  odometry::Parameters parameters;
  parameters.slam.keyFramePointCloudFromRequest = true;
  parameters.slam.finalSubmapIcp = true;
  parameters.slam.mapSavePath = folder / "map.bin";
  parameters.slam.dropNewestKeyFrames = 0;
  // No key frame of the loop is culled, so the submaps are those of the loop.
  parameters.slam.novelKeyFrameDistance = 0.0f;

  const std::int32_t last = loop.map->keyFramesReversed().begin()->first;
  {
    std::unique_ptr<SyncSlam> slam = createSyncSlam(
        parameters, test_support::cloudLoopRequest(loop, 1, parameters), nullptr, nullptr);
    Slam::Result result;
    for (std::int32_t id = 1; id <= last; ++id) {
      slam->process(test_support::cloudLoopRequest(loop, id, parameters), result);
    }
  }
  std::unique_ptr<SlamMap> saved = SlamMap::create();
  loadMap(*saved, parameters.slam.mapSavePath, false);
  ASSERT_EQ(saved->keyFrameCount(), static_cast<std::uint64_t>(last));
  EXPECT_TRUE(saved->hasLoopClosure(41, 1));
  const Eigen::Vector3d truth = loop.truePoses.at(last).translation;
  const double before = (loop.map->keyFrame(last, false).pose.translation - truth).norm();
  const double after = (saved->keyFrame(last, false).pose.translation - truth).norm();
  std::printf("end-point drift through the SLAM step: %.3f m before, %.3f m after\n", before, after);
  EXPECT_GT(before, 3.0 * after);
}

}  // namespace
}  // namespace slam
