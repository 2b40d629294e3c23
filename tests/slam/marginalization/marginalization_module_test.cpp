#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/marginalization/key_frame_novelty.h"
#include "slam/marginalization/marginalization_module.h"
#include "tests/slam/marginalization/key_frame_state.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;

// Key frames 1, 2 and the candidate 3; key frame 2 (or 1 with `earlierOnly`) at the given offset
// and turned about the x axis, the candidate at the origin looking along z.
struct NoveltyCase {
  const char* name;
  double distance;
  double angleDegrees;
  bool novel;
  // The distance threshold.
  float threshold = 0.15f;
};

std::unique_ptr<SlamMap> noveltyMap(double distance, double angleDegrees) {
  auto map = SlamMap::create();
  for (const std::int32_t id : {1, 2, 3}) {
    KeyFrame& keyFrame = map->addKeyFrame(id);
    if (id > 1) map->setPreviousKeyFrame(id, id - 1);
    keyFrame.pose.translation = Eigen::Vector3d(5.0 * id, 0, 0);
  }
  KeyFrame& earlier = map->keyFrame(2, false);
  earlier.pose.translation = Eigen::Vector3d(0, distance, 0);
  earlier.pose.rotation = Eigen::AngleAxisd(angleDegrees * kDegree, Eigen::Vector3d::UnitX());
  map->keyFrame(3, false).pose.translation.setZero();
  return map;
}

// The runner's thresholds, 0.15 m and 30°; a threshold whose square is exact shows the strict
// comparison.
TEST(KeyFrameNovelty, ComparesDistanceAndViewingDirectionWithEarlierKeyFrames) {
  const NoveltyCase cases[] = {
      {"near and aligned", 0.1, 20.0, false},
      {"far", 0.2, 20.0, true},
      {"turned away", 0.1, 40.0, true},
      {"at the threshold distance", 0.5, 0.0, true, 0.5f},
      {"just inside it", 0.4999, 0.0, false, 0.5f},
  };
  for (const NoveltyCase& test : cases) {
    SCOPED_TRACE(test.name);
    const auto map = noveltyMap(test.distance, test.angleDegrees);
    EXPECT_EQ(isNovelKeyFrame(*map, map->keyFrame(3, false), -1, test.threshold, 30.0f),
              test.novel);
  }
}

TEST(KeyFrameNovelty, LoopClosuresPoseSourcesAndIdBounds) {
  auto map = noveltyMap(0.0, 0.0);
  const KeyFrame& candidate = map->keyFrame(3, false);
  EXPECT_FALSE(isNovelKeyFrame(*map, candidate, -1, 0.15f, 30.0f));
  // Key frames from the minimum id on only.
  EXPECT_TRUE(isNovelKeyFrame(*map, candidate, 3, 0.15f, 30.0f));
  // Key frames at or after the candidate's id are not compared.
  EXPECT_TRUE(isNovelKeyFrame(*map, map->keyFrame(2, false), -1, 0.15f, 30.0f) ==
              isNovelKeyFrame(*map, map->keyFrame(2, false), 2, 0.15f, 30.0f));
  // The first of a run of absolute-pose sources.
  map->appendPoseSource(3)->kind = PoseSource::ABSOLUTE_POSE;
  EXPECT_TRUE(isNovelKeyFrame(*map, candidate, -1, 0.15f, 30.0f));
  map->appendPoseSource(2)->kind = PoseSource::ABSOLUTE_POSE;
  EXPECT_FALSE(isNovelKeyFrame(*map, candidate, -1, 0.15f, 30.0f));
  // A loop closure.
  map->addLoopClosure(3, 1);
  EXPECT_TRUE(isNovelKeyFrame(*map, candidate, -1, 0.15f, 30.0f));
}

struct ModuleFixture {
  explicit ModuleFixture(bool imuFactorsDisabled = false) {
    parameters.slam.imuFactorsDisabled = imuFactorsDisabled;
    parameters.slam.permanentMarginalization = true;
    if (!imuFactorsDisabled) {
      room = test_support::buildInertialChain(parameters);
    } else {
      test_support::RoomTourMapOptions options;
      options.keyFrames = 8;
      options.landmarks = 40;
      room = test_support::buildRoomTourSlamMap(parameters, options);
    }
  }
  SlamMap& map() { return *room.map; }

  odometry::Parameters parameters;
  test_support::RoomTourSlamMap room;
};

// Next id -1 removes the key frame whatever components exist.
TEST(MarginalizationModule, WithoutSuccessorTheKeyFrameIsRemoved) {
  ModuleFixture fixture;
  SlamMap& map = fixture.map();
  const auto module = createMarginalizationModule(fixture.parameters, true);
  ASSERT_TRUE(module->removeKeyFrame(map, map.keyFrame(8, false), -1, -1));
  EXPECT_EQ(map.findKeyFrame(8, false), nullptr);
  EXPECT_FALSE(map.hasConstraint(7, 8));
  EXPECT_FALSE(map.hasPriorVariables());
}

// Inside the chain the merger takes the key frame; at its start the permanent marginalizer, or,
// without one, the key frame goes and the new first key frame's reference pose is its pose.
TEST(MarginalizationModule, HandsEachCaseToItsComponent) {
  for (const bool permanent : {true, false}) {
    SCOPED_TRACE(permanent ? "with the permanent marginalizer" : "without");
    ModuleFixture fixture;
    SlamMap& map = fixture.map();
    const auto module = createMarginalizationModule(fixture.parameters, permanent);
    ASSERT_TRUE(module->removeKeyFrame(map, map.keyFrame(4, false), 5, -1));
    EXPECT_EQ(map.constraint(3, 5).kind, KeyFrameConstraint::IMU_FACTOR);

    map.keyFrame(2, false).pose.translation.x() += 0.5;
    ASSERT_TRUE(module->removeKeyFrame(map, map.keyFrame(1, false), 2, -1));
    EXPECT_EQ(map.findKeyFrame(1, false), nullptr);
    EXPECT_EQ(map.hasPriorVariables(), permanent);
    const KeyFrame& first = map.keyFrame(2, false);
    EXPECT_EQ(first.odometryPose.translation == first.pose.translation, !permanent);

    // The sync exists only with permanent marginalization asked for.
    map.addKeyFrame(100);
    module->syncWithPermanentPrior(map);
    EXPECT_EQ(map.findKeyFrame(100, false) == nullptr, false);
    EXPECT_EQ(map.keyFrameCount(), 7u);
  }
}

// With the sync, key frames older than the prior's go.
TEST(MarginalizationModule, SyncWithThePermanentPrior) {
  ModuleFixture fixture;
  SlamMap& map = fixture.map();
  const auto module = createMarginalizationModule(fixture.parameters, true);
  ASSERT_TRUE(module->removeKeyFrame(map, map.keyFrame(1, false), 2, -1));
  std::vector<VariableKey> variables = {{VariableKind::KEY_FRAME, 4}};
  map.setPrior(map.prior(), variables);
  module->syncWithPermanentPrior(map);
  EXPECT_EQ(map.keyFrames().begin()->first, 4);
  EXPECT_FALSE(map.hasConstraint(3, 4));
  EXPECT_TRUE(map.hasConstraint(4, 5));
}

// With IMU factors disabled there is no merger: a key frame inside the chain goes outright, also
// between two constraints of other kinds.
TEST(MarginalizationModule, WithoutImuFactorsKeyFramesGoOutright) {
  ModuleFixture fixture(true);
  SlamMap& map = fixture.map();
  for (const std::int32_t id : {4, 5}) {
    map.addConstraint(id - 1, id).setRelativePose(util::Transform::identity(), {});
  }
  const auto module = createMarginalizationModule(fixture.parameters, true);
  ASSERT_TRUE(module->removeKeyFrame(map, map.keyFrame(4, false), 5, -1));
  EXPECT_EQ(map.findKeyFrame(4, false), nullptr);
  EXPECT_FALSE(map.hasConstraint(3, 5));
  EXPECT_EQ(map.keyFrame(5, false).previous, &map.keyFrame(3, false));
  ASSERT_TRUE(module->removeKeyFrame(map, map.keyFrame(1, false), 2, -1));
  EXPECT_FALSE(map.hasPriorVariables());
}

}  // namespace
}  // namespace slam
