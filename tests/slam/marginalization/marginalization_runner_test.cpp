#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "slam/map/map_queries.h"
#include "slam/marginalization/marginalization_runner.h"
#include "tests/slam/marginalization/key_frame_state.h"
#include "tests/slam/marginalization/recording_sink.h"

namespace slam {
namespace {

constexpr VariableKey keyFrameKey(std::int32_t id) { return {VariableKind::KEY_FRAME, id}; }

std::vector<std::int32_t> keyFrameIds(SlamMap& map) {
  std::vector<std::int32_t> ids;
  for (const auto& entry : map.keyFrames()) ids.push_back(entry.first);
  return ids;
}

// A chain of inertial key frames with frame numbers 0, 1, 2, ... and the runner over it.
class MarginalizationRunnerTest : public testing::Test {
 protected:
  void build(int keyFrames) {
    test_support::InertialChainOptions options;
    options.keyFrames = keyFrames;
    room_ = test_support::buildInertialChain(parameters_, options);
    runner_ = createMarginalizationRunner(parameters_, protected_);
  }
  SlamMap& map() { return *room_.map; }

  // Checks the map's consistency afterwards unless the test broke it on purpose.
  bool reduce(bool check = true) {
    testing::internal::CaptureStderr();
    const bool reduced = runner_->reduce(map());
    warnings_ = testing::internal::GetCapturedStderr();
    if (check) queries_->checkConsistency(map());
    return reduced;
  }

  odometry::Parameters parameters_;
  VariableSet protected_;
  test_support::RoomTourSlamMap room_;
  std::unique_ptr<MarginalizationRunner> runner_;
  std::unique_ptr<MapQueries> queries_ = MapQueries::create();
  std::string warnings_;
};

// With the defaults the first target is the newest key frame at least 8 frames older than the
// newest, provided its frame is at least 3: the stretch between it and the first key frame
// becomes one kind-4 constraint.
TEST_F(MarginalizationRunnerTest, FirstStepCondensesTheStretchBeforeTheRecentWindow) {
  build(11);
  ASSERT_TRUE(reduce());
  EXPECT_EQ(map().keyFrameCount(), 11u) << "frame 2 is below the first minimum 3";

  build(16);
  const util::Transform before = map().keyFrame(8, false).odometryPose;
  ASSERT_TRUE(reduce());
  EXPECT_TRUE(warnings_.empty()) << warnings_;
  EXPECT_EQ(keyFrameIds(map()),
            std::vector<std::int32_t>({1, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  ASSERT_TRUE(map().hasConstraint(1, 8));
  EXPECT_EQ(map().constraint(1, 8).kind, KeyFrameConstraint::VIO_FACTOR);
  EXPECT_EQ(map().keyFrame(8, false).previous, &map().keyFrame(1, false));
  EXPECT_EQ(map().constraint(8, 9).kind, KeyFrameConstraint::IMU_FACTOR);
  // The reference pose of the target is the refined pose the prior was made at.
  EXPECT_NE(map().keyFrame(8, false).odometryPose.translation, before.translation);

  test_support::RecordingSink sink;
  runner_->publishPrior(sink);
  ASSERT_EQ(sink.poses.size(), 8u);
  EXPECT_EQ(sink.poses.front().style, 320);
  EXPECT_EQ(sink.poses.back().style, 320);
  EXPECT_EQ(sink.poses[1].style, 256);
}

// With marginalizationAtPoseSources the target is the oldest key frame with an absolute-pose
// source from the window's minimum frame on.
TEST_F(MarginalizationRunnerTest, TargetsAtPoseSources) {
  parameters_.slam.marginalizationAtPoseSources = true;
  build(16);
  for (const std::int32_t id : {7, 6, 3}) {
    map().appendPoseSource(id)->kind = PoseSource::ABSOLUTE_POSE;
  }
  ASSERT_TRUE(reduce());
  // Key frame 3 (frame 2) lies below the first minimum frame 3; no later target is far enough.
  EXPECT_EQ(keyFrameIds(map()).front(), 1);
  EXPECT_EQ(map().constraint(1, 6).kind, KeyFrameConstraint::VIO_FACTOR);
  EXPECT_EQ(map().findKeyFrame(3, false), nullptr);
}

// A target right after the window start moves the window on without a prior.
TEST_F(MarginalizationRunnerTest, WindowStartAdvancesWithoutAPrior) {
  parameters_.slam.marginalizationMinStep = 1;
  build(10);
  ASSERT_TRUE(reduce());
  EXPECT_EQ(map().keyFrameCount(), 10u);
  EXPECT_EQ(map().constraint(1, 2).kind, KeyFrameConstraint::IMU_FACTOR);
  // The window now starts at key frame 2: the next stretch reaches from there.
  parameters_.slam.marginalizationKeepRecent = 4;
  ASSERT_TRUE(reduce());
  EXPECT_EQ(keyFrameIds(map()), std::vector<std::int32_t>({1, 2, 6, 7, 8, 9, 10}));
  EXPECT_EQ(map().constraint(1, 2).kind, KeyFrameConstraint::IMU_FACTOR);
  EXPECT_EQ(map().constraint(2, 6).kind, KeyFrameConstraint::VIO_FACTOR);
}

// Track records go from the second newest key frame back to the first without one.
TEST_F(MarginalizationRunnerTest, StripsTrackRecordsButTheNewests) {
  build(8);
  for (const std::int32_t id : {5, 6, 7, 8, 2}) map().addDescriptorIndex(id);
  ASSERT_TRUE(reduce());
  EXPECT_TRUE(map().hasDescriptorIndex(8));
  EXPECT_FALSE(map().hasDescriptorIndex(7));
  EXPECT_FALSE(map().hasDescriptorIndex(6));
  EXPECT_FALSE(map().hasDescriptorIndex(5));
  EXPECT_TRUE(map().hasDescriptorIndex(2));
}

// Above the count limit with every candidate farther apart than maxRemovalDistance, the oldest
// key frames go outright, and the new first one's reference pose is its pose; a protected oldest
// key frame stops the pass.
TEST_F(MarginalizationRunnerTest, CountLimitDropsTheOldestWhenNothingIsClose) {
  parameters_.slam.marginalizationMaxKeyFrames = 5;
  parameters_.slam.maxRemovalDistance = 0.0f;
  build(8);
  map().keyFrame(4, false).pose.translation.x() += 0.1;
  ASSERT_TRUE(reduce());
  EXPECT_EQ(keyFrameIds(map()), std::vector<std::int32_t>({4, 5, 6, 7, 8}));
  EXPECT_EQ(map().keyFrame(4, false).odometryPose.translation,
            map().keyFrame(4, false).pose.translation);

  build(8);
  protected_.insert(keyFrameKey(2));
  ASSERT_TRUE(reduce());
  EXPECT_EQ(keyFrameIds(map()), std::vector<std::int32_t>({2, 3, 4, 5, 6, 7, 8}));
}

// Close candidates are merged away through the module, one per call, best score first; protected
// key frames and the newest marginalizationProtectRecent ones never.
TEST_F(MarginalizationRunnerTest, CountLimitMergesTheClosestCandidate) {
  parameters_.slam.marginalizationMaxKeyFrames = 6;
  parameters_.slam.maxRemovalDistance = 100.0f;
  build(8);
  // Key frame 3 between close neighbours scores best, but it is protected; 2 then scores best.
  map().keyFrame(2, false).pose.translation = map().keyFrame(1, false).pose.translation;
  map().keyFrame(3, false).pose.translation = map().keyFrame(2, false).pose.translation;
  map().keyFrame(4, false).pose.translation = map().keyFrame(3, false).pose.translation;
  protected_.insert(keyFrameKey(3));
  ASSERT_TRUE(reduce());
  EXPECT_EQ(keyFrameIds(map()), std::vector<std::int32_t>({1, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(map().constraint(1, 3).kind, KeyFrameConstraint::IMU_FACTOR);
  ASSERT_TRUE(reduce());
  EXPECT_EQ(map().keyFrameCount(), 6u);
  for (const std::int32_t id : {3, 5, 6, 7, 8}) EXPECT_NE(map().findKeyFrame(id, false), nullptr);
}

// With removeRedundantKeyFrames, key frames that add nothing over the ones before are merged away,
// oldest first, except protected ones and the newest four.
TEST_F(MarginalizationRunnerTest, RedundantKeyFramesAreMergedAway) {
  parameters_.slam.removeRedundantKeyFrames = true;
  parameters_.slam.novelKeyFrameDistance = 100.0f;
  parameters_.slam.novelKeyFrameAngle = 180.0f;
  build(8);
  protected_.insert(keyFrameKey(4));
  // The first call only marks the chain start as examined; the next finds key frame 2 redundant
  // and 3 after it.
  ASSERT_TRUE(reduce());
  EXPECT_EQ(map().keyFrameCount(), 8u);
  ASSERT_TRUE(reduce());
  EXPECT_EQ(keyFrameIds(map()), std::vector<std::int32_t>({1, 4, 5, 6, 7, 8}));
  EXPECT_EQ(map().constraint(1, 4).kind, KeyFrameConstraint::IMU_FACTOR);
  // Key frame 4 is protected: the pass stops there, however often it runs.
  ASSERT_TRUE(reduce());
  EXPECT_EQ(map().keyFrameCount(), 6u);
}

TEST_F(MarginalizationRunnerTest, CullsWeakMapPoints) {
  build(8);
  // Few key frames: only the newest key frame's own points go.
  std::int32_t own = -1;
  std::int32_t shared = -1;
  for (const std::int32_t id : map().mapPointIdList(8)) {
    if (map().observerCount(id) == 1 && own == -1) own = id;
    if (map().observerCount(id) > 1 && shared == -1) shared = id;
  }
  ASSERT_NE(shared, -1);
  map().addMapPoint(9999);
  map().addObservation(8, 9999);
  map().addDescriptor(9999, {}, std::vector<std::uint8_t>(32, 0).data(), 32);
  const std::uint64_t points = map().mapPointCount();
  runner_->cullMapPoints(map(), false);
  EXPECT_EQ(map().mapPointCount(), points);
  runner_->cullMapPoints(map(), true);
  EXPECT_FALSE(map().hasMapPoint(9999));
  EXPECT_TRUE(map().hasMapPoint(shared));
  EXPECT_EQ(map().mapPointCount(), points - 1 - (own != -1 && map().hasDescriptors(own) ? 1 : 0));

  // With 13 key frames the oldest has just left the window: its points seen by one key frame go.
  build(13);
  map().addMapPoint(9998);
  map().addObservation(1, 9998);
  map().addDescriptor(9998, {}, std::vector<std::uint8_t>(32, 0).data(), 32);
  runner_->cullMapPoints(map(), false);
  EXPECT_FALSE(map().hasMapPoint(9998));
}

// A failing prior leaves the map; an empty map is left alone; a removed window start and a chain
// that does not reach it are handled.
TEST_F(MarginalizationRunnerTest, FailuresAndResynchronisation) {
  build(16);
  map().inertialState(4).values[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(reduce());
  EXPECT_EQ(map().keyFrameCount(), 16u);
  EXPECT_EQ(map().constraint(1, 2).kind, KeyFrameConstraint::IMU_FACTOR);

  build(16);
  map().removeConstraint(4, 5);
  map().keyFrame(5, false).previous = nullptr;
  EXPECT_FALSE(reduce(false));
  EXPECT_NE(warnings_.find("Quorlis WARN: "), std::string::npos);
  EXPECT_EQ(map().keyFrameCount(), 16u);

  // The count limit drops the window start before a step has moved it.
  parameters_.slam.marginalizationMaxKeyFrames = 9;
  parameters_.slam.maxRemovalDistance = 0.0f;
  build(11);
  ASSERT_TRUE(reduce());
  EXPECT_EQ(map().keyFrames().begin()->first, 3);
  ASSERT_TRUE(reduce());

  const auto empty = SlamMap::create();
  EXPECT_TRUE(runner_->reduce(*empty));
}

}  // namespace
}  // namespace slam
