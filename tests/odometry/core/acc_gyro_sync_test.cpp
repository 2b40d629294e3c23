/*
 * Checks how AccGyroSync pairs a gyroscope sample, the leader, with a buffered accelerometer
 * sample, the follower. A test calls start first, since that creates the object under test, then
 * feeds samples through leaders and followers and drains whatever is ready with pairs. Sample
 * values are computed from their times, so pairs also notices a value that comes out with the
 * wrong time.
 */
#include "odometry/core/acc_gyro_sync.h"

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"

namespace odometry {
namespace {

// The three axes differ, so swapped components show up too: 0.5 gives (0.5, 1.0, 1.5).
Eigen::Vector3d valueOf(double time) { return Eigen::Vector3d(time, 2.0 * time, 3.0 * time); }

class AccGyroSyncTest : public testing::Test {
 protected:
  void start(std::uint32_t depth) {
    // The depth has to be in the parameters before create receives them.
    parameters.odometry.imuPairingDepth = depth;
    sync = AccGyroSync::create(parameters);
  }
  void leaders(std::initializer_list<double> times) {
    for (double time : times) sync->addLeader(time, valueOf(time));
  }
  void followers(std::initializer_list<double> times) {
    for (double time : times) sync->addFollower(time, valueOf(time));
  }
  // The pairs now ready, as (leader time, follower time).
  std::vector<std::pair<double, double>> pairs() {
    std::vector<std::pair<double, double>> result;
    ImuSample pair;
    // Popping removes the pairs, so a second call returns just those that became ready since the
    // first.
    while (sync->popPair(pair)) {
      EXPECT_EQ(pair.gyroscope, valueOf(pair.time));
      EXPECT_EQ(pair.accelerometer, valueOf(pair.accelerometerTime));
      result.emplace_back(pair.time, pair.accelerometerTime);
    }
    return result;
  }

  using Pairs = std::vector<std::pair<double, double>>;
  // Declared before sync and therefore destroyed after it.
  Parameters parameters;
  std::unique_ptr<AccGyroSync> sync;
};

// The follower sample chosen for one leader sample among the buffered followers.
struct ChoiceCase {
  const char* name;
  std::vector<double> followers;
  double leader;
  double chosen;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ChoiceCase& value, std::ostream* os) { *os << value.name; }

class FollowerChoiceTest : public AccGyroSyncTest,
                           public testing::WithParamInterface<ChoiceCase> {};

TEST_P(FollowerChoiceTest, TakesTheNearestFollowerWithTiesToTheEarlier) {
  start(1);
  // With the followers already buffered and a depth of 1, the single leader can be paired as soon
  // as it arrives.
  for (double time : GetParam().followers) sync->addFollower(time, valueOf(time));
  leaders({GetParam().leader});
  EXPECT_EQ(pairs(), Pairs({{GetParam().leader, GetParam().chosen}}));
}

// The tie uses 0.75 and 1.25 because both are exact in binary and lie exactly 0.25 from 1.0, so
// rounding cannot decide it. The last two cases hold the same followers in different order and
// must give the same choice.
INSTANTIATE_TEST_SUITE_P(
    Cases, FollowerChoiceTest,
    testing::Values(ChoiceCase{"nearerBefore", {0.998, 1.004}, 1.0, 0.998},
                    ChoiceCase{"nearerAfter", {0.995, 1.001}, 1.0, 1.001},
                    ChoiceCase{"tieToTheEarlier", {0.75, 1.25}, 1.0, 0.75},
                    ChoiceCase{"atTheLeaderTime", {0.99, 1.0}, 1.0, 1.0},
                    ChoiceCase{"allAtOrAfter", {1.0, 1.01}, 0.9, 1.0},
                    ChoiceCase{"olderOnesUsedUp", {0.90, 0.95, 0.99, 1.02}, 1.0, 0.99},
                    ChoiceCase{"outOfOrderFollowers", {1.02, 0.99, 0.90, 0.95}, 1.0, 0.99}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

TEST_F(AccGyroSyncTest, ChosenAndNextFollowersStayForLaterLeaders) {
  start(2);
  leaders({1.000, 1.005});
  followers({0.998, 1.004});
  // At depth 2 the leader 1.005 stays buffered until another leader joins it.
  EXPECT_EQ(pairs(), Pairs({{1.000, 0.998}}));
  // Both followers are still there: a late leader takes 0.998, the next one 1.004.
  leaders({0.999});
  // This follower lies beyond 1.005, so that leader needs nothing more than a second buffered
  // leader, which 1.010 provides below.
  followers({1.012});
  EXPECT_EQ(pairs(), Pairs({{0.999, 0.998}}));
  leaders({1.010});
  EXPECT_EQ(pairs(), Pairs({{1.005, 1.004}}));
}

TEST_F(AccGyroSyncTest, UsedUpFollowersAreGoneForLateLeaders) {
  start(1);
  followers({0.90, 0.95, 0.99, 1.02});
  leaders({1.00});
  EXPECT_EQ(pairs(), Pairs({{1.00, 0.99}}));
  // 0.90 would be nearest to 0.92, but pairing 1.00 removed it together with 0.95.
  leaders({0.92});
  EXPECT_EQ(pairs(), Pairs({{0.92, 0.99}}));
}

TEST_F(AccGyroSyncTest, WaitsForTwoFollowersAndForTheFollowerToReachTheLeader) {
  start(1);
  leaders({1.0});
  followers({0.99});
  EXPECT_TRUE(pairs().empty());  // one follower sample only
  followers({0.995});
  EXPECT_TRUE(pairs().empty());  // the follower has not reached 1.0
  // 1.003 passes the leader and is also nearer to it, 0.003 against 0.005 for 0.995.
  followers({1.003});
  EXPECT_EQ(pairs(), Pairs({{1.0, 1.003}}));
}

TEST_F(AccGyroSyncTest, PairingDepthBuffersLeadersSoThatLateOnesComeOutInOrder) {
  start(3);
  followers({0.0, 0.01, 0.02, 0.03, 0.04, 0.05, 0.06});
  leaders({0.01, 0.03});
  EXPECT_TRUE(pairs().empty());
  // The third leader fills the depth and releases the earliest one; 0.02 and 0.03 stay.
  leaders({0.02});
  EXPECT_EQ(pairs(), Pairs({{0.01, 0.01}}));
  // Four leaders are now buffered, so two come out before the count falls below 3, and the late
  // 0.014 comes before 0.02.
  leaders({0.014, 0.04});
  EXPECT_EQ(pairs(), Pairs({{0.014, 0.01}, {0.02, 0.02}}));
}

TEST_F(AccGyroSyncTest, LongBuffersDropTheirEarliestSamplesWithAThrottledWarning) {
  start(1);
  testing::internal::CaptureStderr();
  // Gyroscope samples without a partner: of 612, the buffer keeps the newest 2 + 500.
  for (int i = 0; i < 612; ++i) sync->addLeader(i * 0.01, valueOf(i * 0.01));
  // Accelerometer samples that no leader uses up, all at one time.
  for (int i = 0; i < 612; ++i) sync->addFollower(-1.0, valueOf(-1.0));
  // Later than the newest leader at 6.11, so no leader has to wait for a follower any more.
  followers({10.0});
  const std::string warnings = testing::internal::GetCapturedStderr();
  // At the 1st, 10th and 100th drop of each stream.
  EXPECT_EQ(warnings,
            "Quorlis WARN: Long sample sync leader queue 503\n"
            "Quorlis WARN: Long sample sync leader queue 503\n"
            "Quorlis WARN: Long sample sync leader queue 503\n"
            "Quorlis WARN: Long sample sync follower queue 503\n"
            "Quorlis WARN: Long sample sync follower queue 503\n"
            "Quorlis WARN: Long sample sync follower queue 503\n");
  // 612 - 502 = 110 leaders were dropped, i = 0 to 109, which leaves 110 * 0.01 to 611 * 0.01.
  const Pairs ready = pairs();
  ASSERT_EQ(ready.size(), 502u);
  EXPECT_DOUBLE_EQ(ready.front().first, 1.10);
  EXPECT_DOUBLE_EQ(ready.back().first, 6.11);
}

TEST_F(AccGyroSyncTest, NonFiniteTimesAreDroppedWithAThrottledWarning) {
  start(1);
  testing::internal::CaptureStderr();
  // 101 drops print two lines, so this throttle is sparser than the one for long buffers, which
  // would print three.
  for (int i = 0; i < 101; ++i) sync->addLeader(std::numeric_limits<double>::infinity(), {});
  sync->addFollower(-std::numeric_limits<double>::infinity(), {});
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings,
            "Quorlis WARN: dropping leader sample with non-finite time inf\n"
            "Quorlis WARN: dropping leader sample with non-finite time inf\n"
            "Quorlis WARN: dropping follower sample with non-finite time -inf\n");
  // 0.5 lies midway, so the earlier follower wins; the dropped samples have left nothing behind
  // that could disturb the pairing.
  followers({0.0, 1.0});
  leaders({0.5});
  EXPECT_EQ(pairs(), Pairs({{0.5, 0.0}}));
}

}  // namespace
}  // namespace odometry
