// The EKF odometry back end losing its filter: a gap in the IMU stream longer than the filter can
// be propagated across, or a state that went non-finite or out of every physical range, leaves the
// back end lost: LOST outputs with the last sound pose, at frames and at trigger times, and a
// successor built with keepPose starts from that pose. Absurd auxiliary samples are refused before
// they reach the filter.

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "odometry/core/ekf_odometry.h"
#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "tests/odometry/core/still_device_session.h"

namespace {

using odometry_test::StillDeviceSession;

constexpr int kLost = static_cast<int>(odometry::OutputStatus::LOST);
constexpr int kTracking = static_cast<int>(odometry::OutputStatus::TRACKING);

// One step at time t, with a frame set when asked.
StillDeviceSession::Step stepAt(StillDeviceSession& session, double t, bool withFrame,
                                const std::vector<odometry::GlobalPoseSample>& poses = {}) {
  odometry::SyncedSample sample = session.sample(t);
  if (withFrame) sample.frameSet = session.frameSet(t);
  return session.process(sample, poses);
}

// A global pose with an orientation at the newest processed frame, at (x, 0, 0).
odometry::GlobalPoseSample globalPose(const StillDeviceSession& session, double x) {
  odometry::GlobalPoseSample pose;
  pose.time = session.backend->frameTrail().frameTime(1);
  pose.position = Eigen::Vector3d(x, 0.0, 0.0);
  pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
  pose.positionCovariance = Eigen::Matrix3d::Identity();
  return pose;
}

// A session tracking for a few frames, then aligned with a global pose at its place, so that the
// auxiliary measurements apply; the time of the aligning step.
double alignedSession(StillDeviceSession& session) {
  session.build();
  session.runFrames(4);
  const double t = session.time();
  stepAt(session, t, false, {globalPose(session, 0.0)});
  return t;
}

// The filter's pose before something happens, to compare the lost outputs with.
struct Before {
  explicit Before(const odometry::EkfOdometry& backend)
      : position(backend.filter().position()),
        orientation(backend.filter().orientation()),
        timeShift(backend.timeShiftEstimate()) {
    backend.filter().time(filterTime);
  }
  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  double timeShift;
  double filterTime = 0.0;
};

void expectLostAt(const StillDeviceSession::Step& step, const Before& before) {
  EXPECT_EQ(step.result, 1);
  EXPECT_EQ(step.output.status, kLost);
  EXPECT_EQ(step.output.trackingQuality, 0.0f);
  EXPECT_EQ(step.output.getPosition(), before.position);
  EXPECT_EQ(step.output.getOrientation(), before.orientation);
  EXPECT_TRUE(step.output.getPositionCovariance().allFinite());
}

struct GapCase {
  double gap;  // seconds between the last sample and the next
  bool lost;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const GapCase& c, std::ostream* os) {
  *os << "gap " << c.gap << " s";
}

class ImuGapTest : public testing::TestWithParam<GapCase> {};

TEST_P(ImuGapTest, BeyondFourTenthsOfASecondTheFilterIsNotPropagatedAndTheBackEndIsLost) {
  StillDeviceSession session;
  session.build();
  session.runFrames(6);
  const Before before(*session.backend);
  const double t = before.filterTime + GetParam().gap;
  testing::internal::CaptureStderr();
  const StillDeviceSession::Step step = stepAt(session, t, true);
  // The synchroniser reports gaps; the back end says nothing more.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  double filterTime = 0.0;
  session.backend->filter().time(filterTime);
  if (!GetParam().lost) {
    EXPECT_EQ(step.output.status, kTracking);
    EXPECT_EQ(filterTime, t);
    return;
  }
  expectLostAt(step, before);
  EXPECT_EQ(filterTime, before.filterTime);
  // Later frames and trigger outputs report the same, and the time shift stays the sound one.
  expectLostAt(stepAt(session, t + 0.1, true), before);
  EXPECT_EQ(stepAt(session, t + 0.105, false).result, 0);
  odometry::Output trigger;
  session.backend->computeOutputAt(trigger, true, t - 1.0);
  EXPECT_EQ(trigger.time, t - 1.0);
  EXPECT_EQ(trigger.status, kLost);
  EXPECT_EQ(trigger.getPosition(), before.position);
  EXPECT_EQ(session.backend->timeShiftEstimate(), before.timeShift);
  EXPECT_EQ(session.backend->orientation(), before.orientation);
}

INSTANTIATE_TEST_SUITE_P(Gaps, ImuGapTest,
                         testing::Values(GapCase{0.35, false}, GapCase{0.45, true},
                                         GapCase{600.0, true}));

// The first global pose with an orientation aligns the world with it; at 1e19 m that leaves the
// filter beyond any physical range.
TEST(LostFilterTest, AnAlignmentOutOfRangeIsNeverOutputAndTheSuccessorStartsFromTheSoundPose) {
  StillDeviceSession session;
  session.build();
  session.runFrames(6);
  const Before before(*session.backend);
  ASSERT_FALSE(session.backend->isInitialized());
  const double t = before.filterTime + 0.005;
  testing::internal::CaptureStderr();
  EXPECT_EQ(stepAt(session, t, false, {globalPose(session, 1e19)}).result, 0);
  char expected[128];
  std::snprintf(expected, sizeof(expected),
                "Quorlis WARN: The filter state became unusable at %.3f s (position beyond 1e8 "
                "m); tracking is lost.\n",
                t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
  expectLostAt(stepAt(session, t + 0.005, true), before);
  // The alignment that made it unusable does not count.
  EXPECT_FALSE(session.backend->isInitialized());

  session.backend = odometry::EkfOdometry::recreate(std::move(session.backend), nullptr, true);
  const StillDeviceSession::Step restarted = session.runUntilOutput();
  EXPECT_LT((restarted.output.getPosition() - before.position).norm(), 1e-3);
  EXPECT_NE(restarted.output.status, kLost);
}

// A non-finite value that reaches the filter through an update without an outlier test (here a
// magnetometer field, which the API refuses at its door) is caught after the step.
TEST(LostFilterTest, ANonFiniteStateIsNeverOutput) {
  StillDeviceSession session;
  double t = alignedSession(session);
  ASSERT_TRUE(session.backend->isInitialized());
  const Before before(*session.backend);

  odometry::SyncedSample sample = session.sample(t += 0.005);
  sample.hasPreparedMagnetometer = true;
  sample.preparedMagnetometer.time = t;
  sample.preparedMagnetometer.field =
      Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0);
  testing::internal::CaptureStderr();
  session.process(sample);
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("(not finite); tracking is lost."), std::string::npos) << warning;
  expectLostAt(stepAt(session, t + 0.005, true), before);
  EXPECT_TRUE(session.backend->isInitialized());
}

// Absurd auxiliary samples do not reach the filter; plausible ones do.
TEST(LostFilterTest, AnAbsurdVelocityIsIgnoredAndAPlausibleOneApplied) {
  StillDeviceSession session;
  double t = alignedSession(session);
  for (const double speed : {1e3, 0.02}) {
    SCOPED_TRACE(speed);
    odometry::SyncedSample sample = session.sample(t += 0.005);
    sample.hasVelocity = true;
    sample.velocity.time = t;
    sample.velocity.velocity = Eigen::Vector3d(speed, 0.0, 0.0);
    sample.velocity.covariance = Eigen::Matrix3d::Identity();
    testing::internal::CaptureStderr();
    session.process(sample);
    const std::string warning = testing::internal::GetCapturedStderr();
    const double velocity = session.backend->filter().velocity().x();
    if (speed > 1.0) {
      EXPECT_NE(warning.find("Ignoring a velocity sample"), std::string::npos) << warning;
      EXPECT_LT(std::abs(velocity), 0.001);
    } else {
      // Pulled towards it (the filter weighs it against its own estimate).
      EXPECT_EQ(warning, "");
      EXPECT_GT(velocity, 0.25 * speed);
      EXPECT_LE(velocity, speed);
    }
  }
}

}  // namespace
