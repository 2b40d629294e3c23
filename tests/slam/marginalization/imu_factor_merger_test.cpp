#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "slam/backend/ba_problem_selection.h"
#include "slam/marginalization/imu_factor_merger.h"
#include "slam/marginalization/marginalization_prior.h"
#include "tests/slam/marginalization/key_frame_state.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;

class ImuFactorMergerTest : public testing::Test {
 protected:
  ImuFactorMergerTest()
      : room_(test_support::buildInertialChain(parameters_)),
        map_(*room_.map),
        merger_(createImuFactorMerger(parameters_)) {}

  // Merges key frame k away into (k - 1, k + 1), capturing the warnings.
  bool merge(std::int32_t k, std::int32_t next) {
    testing::internal::CaptureStderr();
    const bool merged = merger_->merge(map_, map_.keyFrame(k, false), next, -1);
    warnings_ = testing::internal::GetCapturedStderr();
    return merged;
  }

  // Key frames 1 - 3 condensed into a VIO factor (1, 3), key frame 2 gone.
  void condenseFirstStretch() {
    const auto selection = BaProblemSelection::create();
    BaProblemVariables variables;
    selection->reset(map_).addFixedCameras().addKeyFrame(1).addKeyFrame(3).addKeyFrame(2);
    selection->addObservedMapPoints(2).dropWeakMapPoints(2).exportVariables(variables);
    VioFactorData factor{};
    ASSERT_TRUE(createMarginalizationPrior(parameters_)->update(map_, variables, 1, 3, factor,
                                                                nullptr, false));
    map_.removeConstraint(1, 2);
    map_.removeConstraint(2, 3);
    map_.removeKeyFrame(2, false);
    map_.addConstraint(1, 3).setPriorPayload(factor);
  }

  odometry::Parameters parameters_;
  test_support::RoomTourSlamMap room_;
  SlamMap& map_;
  std::unique_ptr<ImuFactorMerger> merger_;
  std::string warnings_;
};

// Two IMU factors become one IMU factor over the time from p to s; an existing (p, s) constraint
// is overwritten.
TEST_F(ImuFactorMergerTest, MergesTwoImuFactors) {
  map_.addConstraint(3, 5).setRelativePose(util::Transform::identity(), {});
  ASSERT_TRUE(merge(4, 5));
  EXPECT_TRUE(warnings_.empty()) << warnings_;
  EXPECT_EQ(map_.findKeyFrame(4, true), nullptr);
  EXPECT_FALSE(map_.hasConstraint(3, 4));
  EXPECT_FALSE(map_.hasConstraint(4, 5));
  ASSERT_TRUE(map_.hasConstraint(3, 5));
  const KeyFrameConstraint& merged = map_.constraint(3, 5);
  EXPECT_EQ(merged.kind, KeyFrameConstraint::IMU_FACTOR);
  EXPECT_EQ(merged.imuFactor.deltaTime,
            static_cast<float>(map_.keyFrame(5, false).time - map_.keyFrame(3, false).time));
  EXPECT_EQ(map_.keyFrame(5, false).previous, &map_.keyFrame(3, false));
}

// A key frame missing one of its constraints is removed without a new one.
TEST_F(ImuFactorMergerTest, OneSidedKeyFrameIsRemovedWithoutAMerge) {
  map_.removeConstraint(4, 5);
  ASSERT_TRUE(merge(4, 5));
  EXPECT_EQ(map_.findKeyFrame(4, true), nullptr);
  EXPECT_FALSE(map_.hasConstraint(3, 4));
  EXPECT_FALSE(map_.hasConstraint(3, 5));
  EXPECT_EQ(map_.keyFrame(5, false).previous, &map_.keyFrame(3, false));
}

// As soon as one side is a VIO factor, the merged constraint is one.
TEST_F(ImuFactorMergerTest, APriorOnEitherSideGivesAPrior) {
  condenseFirstStretch();
  ASSERT_TRUE(merge(3, 4));
  EXPECT_EQ(map_.findKeyFrame(3, true), nullptr);
  ASSERT_TRUE(map_.hasConstraint(1, 4));
  EXPECT_EQ(map_.constraint(1, 4).kind, KeyFrameConstraint::VIO_FACTOR);
  EXPECT_EQ(map_.keyFrame(4, false).previous, &map_.keyFrame(1, false));
  // The prior now on the left of key frame 5's predecessor.
  ASSERT_TRUE(merge(4, 5));
  EXPECT_EQ(map_.constraint(1, 5).kind, KeyFrameConstraint::VIO_FACTOR);
}

// The key frame that follows may be the pending one.
TEST_F(ImuFactorMergerTest, TheSuccessorMayBePending) {
  const std::int32_t newest = map_.keyFramesReversed().begin()->first;
  const KeyFrame copy = map_.keyFrame(newest, false);
  const InertialState state = map_.inertialState(newest);
  const KeyFrameConstraint constraint = map_.constraint(newest - 1, newest);
  KeyFrame& pending = *map_.beginKeyFrame(newest + 1);
  pending.pose = copy.pose;
  pending.time = copy.time + 0.4;
  map_.setPreviousKeyFrame(newest + 1, newest);
  map_.addInertialState(newest + 1) = state;
  map_.addConstraint(newest, newest + 1) = constraint;

  ASSERT_TRUE(merge(newest, newest + 1));
  EXPECT_EQ(map_.findKeyFrame(newest, false), nullptr);
  ASSERT_NE(map_.pendingKeyFrame(), nullptr);
  EXPECT_EQ(map_.pendingKeyFrame()->previous, &map_.keyFrame(newest - 1, false));
  EXPECT_EQ(map_.constraint(newest - 1, newest + 1).kind, KeyFrameConstraint::IMU_FACTOR);
  EXPECT_EQ(map_.constraint(newest - 1, newest + 1).imuFactor.deltaTime,
            static_cast<float>(copy.time + 0.4 - map_.keyFrame(newest - 1, false).time));
}

// A failing merge warns once and leaves k and both constraints; so does a failing prior merge.
TEST_F(ImuFactorMergerTest, FailuresLeaveTheMapUnchanged) {
  for (const bool prior : {false, true}) {
    SCOPED_TRACE(prior ? "prior merge" : "IMU factor merge");
    if (prior) condenseFirstStretch();
    const std::int32_t k = prior ? 3 : 5;
    const std::array<double, 9> state = map_.inertialState(k).values;
    map_.inertialState(k).values[0] = std::numeric_limits<double>::quiet_NaN();
    const KeyFrameConstraint before = map_.constraint(k, k + 1);
    EXPECT_FALSE(merge(k, k + 1));
    const std::string warning = "Quorlis WARN: unexpected IMU factor merge failure\n";
    EXPECT_NE(warnings_.find(warning), std::string::npos) << warnings_;
    EXPECT_EQ(warnings_.find(warning), warnings_.rfind(warning));
    EXPECT_NE(map_.findKeyFrame(k, false), nullptr);
    EXPECT_TRUE(map_.hasConstraint(map_.keyFrame(k, false).previous->id, k));
    EXPECT_EQ(map_.constraint(k, k + 1).imuFactor.offset, before.imuFactor.offset);
    EXPECT_FALSE(map_.hasConstraint(map_.keyFrame(k, false).previous->id, k + 1));
    map_.inertialState(k).values = state;
  }
}

// A constraint that is neither an IMU factor nor a prior is a consistency failure, on either side.
TEST_F(ImuFactorMergerTest, OtherConstraintKindsAreRefused) {
  map_.constraint(3, 4).setRelativePose(util::Transform::identity(), {});
  const auto mergeAway = [&](std::int32_t k) {
    return [this, k] { merger_->merge(map_, map_.keyFrame(k, false), k + 1, -1); };
  };
  EXPECT_EQ(errorOf(mergeAway(4)), "Quorlis error: x:97");
  EXPECT_EQ(errorOf(mergeAway(3)), "Quorlis error: x:97");
  EXPECT_NE(map_.findKeyFrame(3, false), nullptr);
  EXPECT_NE(map_.findKeyFrame(4, false), nullptr);
}

}  // namespace
}  // namespace slam
