// Tracking status: state transitions at the thresholds, the LOST hold, the global-position latch,
// the data-gap and frame-count steps, reset.

#include "odometry/core/tracking_status.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/modules/feature_tracking_stage.h"
#include "parameters/parameters.h"
#include "tracker/frames/frame_set.h"

namespace {

using State = odometry::TrackingStatus::State;

constexpr float kPenaltyMax = 7.0f;

// A status whose quality is set through the "Monitoring" penalty: q = 1 - penalty / 7.
class TrackingStatusTest : public ::testing::Test {
 protected:
  std::unique_ptr<odometry::TrackingStatus> statusWithPenalty(double penalty) {
    parameters_.odometry.trackingStatusReinitPenalty = penalty;
    auto status = odometry::TrackingStatus::create(parameters_);
    return status;
  }

  odometry::Parameters parameters_;
  odometry::TrackingResult result_;
};

TEST_F(TrackingStatusTest, StartsInInitAndNeedsASecondUpdateToTrack) {
  auto status = odometry::TrackingStatus::create(parameters_);
  EXPECT_EQ(status->state(), State::INIT);
  EXPECT_EQ(status->outputStatus(), 0);
  EXPECT_EQ(status->stateName(), "INIT");
  EXPECT_EQ(status->updateQuality(), 1.0f);
  status->updateState(result_, 1.0);
  EXPECT_EQ(status->state(), State::INIT);
  status->updateState(result_, 1.1);
  EXPECT_EQ(status->state(), State::TRACKING);
  EXPECT_EQ(status->outputStatus(), 2);
  EXPECT_EQ(status->stateName(), "");
}

TEST_F(TrackingStatusTest, LostHoldsAtLeastHalfASecond) {
  auto status = odometry::TrackingStatus::create(parameters_);
  status->setLost(10.0);
  status->updateState(result_, 10.4);
  EXPECT_EQ(status->stateName(), "LOST");
  EXPECT_EQ(status->updateQuality(), 0.0f);
  status->updateState(result_, 10.6);
  EXPECT_EQ(status->state(), State::TRACKING);
}

struct ThresholdCase {
  double penalty;  // quality 1 - penalty / 7
  State from;
  State expected;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const ThresholdCase& c, std::ostream* os) {
  *os << "penalty " << c.penalty << ", from " << static_cast<int>(c.from);
}

class TrackingThresholdTest : public TrackingStatusTest,
                              public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(TrackingThresholdTest, QualityMovesTheStateAcrossTheThresholds) {
  const ThresholdCase& c = GetParam();
  auto status = statusWithPenalty(c.penalty);
  // Reach the starting state at full quality, then lower it.
  status->updateState(result_, 1.0);
  status->updateState(result_, 1.1);
  status->setReinitPenalty();
  status->updateState(result_, 1.2);
  EXPECT_EQ(status->state(), c.expected) << "quality " << 1.0 - c.penalty / kPenaltyMax;
}

INSTANTIATE_TEST_SUITE_P(
    FromTracking, TrackingThresholdTest,
    ::testing::Values(ThresholdCase{1.4, State::TRACKING, State::TRACKING},   // 0.8
                      ThresholdCase{1.47, State::TRACKING, State::DEGRADED},  // 0.79
                      ThresholdCase{6.3, State::TRACKING, State::DEGRADED},   // 0.1
                      ThresholdCase{6.37, State::TRACKING, State::LOST}));    // 0.09

TEST_F(TrackingStatusTest, AFarGlobalPositionLatchesLostUntilReset) {
  parameters_.odometry.trackingStatusGlobalSigmaThreshold = 2.0;
  auto status = odometry::TrackingStatus::create(parameters_);
  status->updateState(result_, 1.0);
  status->updateState(result_, 1.1);
  ::testing::internal::CaptureStderr();
  status->checkGlobalPositionDistance(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(),
                                      Eigen::Vector3d(3, 0, 4));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Setting LOST tracking status due to distance of 3.0 sigmas to global "
            "position (5.0m).\n");
  status->updateState(result_, 2.0);
  EXPECT_EQ(status->state(), State::LOST);
  status->updateState(result_, 5.0);
  EXPECT_EQ(status->state(), State::LOST);
  status->reset();
  EXPECT_EQ(status->state(), State::INIT);

  parameters_.odometry.trackingStatusGlobalMinDistance = 6.0;
  auto near = odometry::TrackingStatus::create(parameters_);
  ::testing::internal::CaptureStderr();
  near->checkGlobalPositionDistance(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(),
                                    Eigen::Vector3d(3, 0, 4));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TrackingStatusTest, AFrameGapIsChargedOnceAndShortGapsRecover) {
  auto status = odometry::TrackingStatus::create(parameters_);
  status->addFrameCounts(5, 5, 0.0, 10.0, false);
  status->addFrameCounts(5, 5, 0.6, 10.0, false);
  status->updateQuality();
  EXPECT_FLOAT_EQ(status->componentQualities()[5], 0.7f);
  odometry::ImuSample imu;
  imu.time = 0.6;
  status->addImuSample(imu, 100.0);  // the IMU stream does not charge the same gap
  status->addFrameCounts(5, 5, 1.1, 10.0, false);
  status->updateQuality();
  EXPECT_FLOAT_EQ(status->componentQualities()[5], 0.7f + 0.0125f);
}

TEST_F(TrackingStatusTest, FrameCountStepsGrowToTwoFramePeriodsFromTheFirstCall) {
  auto status = statusWithPenalty(5.0);
  status->setReinitPenalty();
  const auto monitoring = [&] {
    status->updateQuality();
    return (1.0f - status->componentQualities()[0]) * kPenaltyMax;
  };
  status->addFrameCounts(5, 5, 0.0, 10.0, false);
  EXPECT_NEAR(monitoring(), 5.0, 1e-5);
  status->addFrameCounts(5, 5, 0.1, 10.0, false);
  EXPECT_NEAR(monitoring(), 4.9, 1e-5);
  status->addFrameCounts(5, 5, 1.1, 10.0, false);
  EXPECT_NEAR(monitoring(), 4.7, 1e-5);
  status->addFrameCounts(5, 5, 2.1, 10.0, false);
  EXPECT_NEAR(monitoring(), 4.5, 1e-5);
}

TEST_F(TrackingStatusTest, AStationaryResultClearsEveryPenalty) {
  auto status = statusWithPenalty(5.0);
  status->setReinitPenalty();
  result_.stationaryLong = true;
  status->updateState(result_, 1.0);
  EXPECT_EQ(status->updateQuality(), 1.0f);
  result_.stationaryLong = false;
  status->updateState(result_, 1.1);
  EXPECT_EQ(status->componentQualities()[0], 1.0f);
}

TEST_F(TrackingStatusTest, InitAndLostRecoverOnlyAtFullQualityAfterTheHold) {
  auto status = statusWithPenalty(2.1);  // quality 0.7: above recovery, below tracking
  status->setReinitPenalty();
  status->updateState(result_, 1.0);
  status->updateState(result_, 2.0);
  EXPECT_EQ(status->state(), State::INIT);
  status->setLost(3.0);
  status->updateState(result_, 4.0);
  EXPECT_EQ(status->state(), State::LOST);

  // From DEGRADED a quality of 0.8 is enough, whatever the hold.
  parameters_.odometry.trackingStatusDataGap = false;
  auto degraded = statusWithPenalty(2.1);
  degraded->updateState(result_, 1.0);
  degraded->updateState(result_, 1.1);
  degraded->setReinitPenalty();
  degraded->updateState(result_, 1.2);
  ASSERT_EQ(degraded->state(), State::DEGRADED);
  degraded->addFrameCounts(5, 5, 0.0, 0.0, false);  // frame rate 0: the step is the time since the
  degraded->addFrameCounts(5, 5, 0.7, 0.0, false);  // first call, 0.7, taken off the penalty
  degraded->updateState(result_, 1.3);
  EXPECT_EQ(degraded->state(), State::TRACKING);
  EXPECT_FLOAT_EQ(degraded->componentQualities()[0], 0.8f);
}

TEST_F(TrackingStatusTest, ResetBoundsThePenaltiesAndRaisesTheDataGapQuality) {
  parameters_.odometry.trackingStatusGravityDirection = true;
  auto status = statusWithPenalty(7.0);
  status->setReinitPenalty();
  // A 1.6 s gap in the frames takes the data-gap quality down to 0.2 ...
  status->addFrameCounts(5, 5, 0.0, 10.0, false);
  status->addFrameCounts(5, 5, 1.6, 10.0, false);
  status->updateQuality();
  ASSERT_NEAR(status->componentQualities()[5], 0.2f, 1e-6);
  // ... and the device lying on its side for 100 s maxes out the gravity penalty.
  odometry::ImuSample imu;
  imu.accelerometer = Eigen::Vector3d(9.81, 0, 0);
  for (int k = 0; k < 10; ++k) {
    imu.time = 1.6 + 0.01 * k;
    status->addImuSample(imu, 100.0);
  }
  odometry::PoseTrailList trail(1);
  trail[0].orientation = Eigen::Vector4d(1, 0, 0, 0);
  const tracker::FrameSet frames;
  for (double t : {4.0, 104.0}) {
    trail[0].time = t;
    status->updatePoseTrail(trail, frames, 0.0, 10.0);
  }
  status->updateQuality();
  ASSERT_FLOAT_EQ(status->componentQualities()[4], 0.0f);

  status->reset();
  EXPECT_EQ(status->state(), State::INIT);
  status->updateQuality();
  const std::array<float, 6>& q = status->componentQualities();
  EXPECT_FLOAT_EQ(q[4], 1.0f - 1.6f / kPenaltyMax);
  EXPECT_NEAR(q[0], 1.0f - (7.0f - 0.2f) / kPenaltyMax, 1e-6);  // monitoring keeps its own
  EXPECT_FLOAT_EQ(q[5], 0.8f);
}

TEST_F(TrackingStatusTest, UpdatesWithoutAcceptedTracksRaiseTheVisualPenalty) {
  auto status = odometry::TrackingStatus::create(parameters_);
  status->updateState(result_, 0.0);
  status->updateState(result_, 0.1);
  ASSERT_EQ(status->state(), State::TRACKING);
  // At 10 Hz the mean runs over 10 x 0.25 + 5 = 7 updates; nothing changes before there are 7.
  for (int k = 0; k < 7; ++k) {
    status->addFrameCounts(5, 0, 0.1 * k, 10.0, false);
    status->updateQuality();
    const float expected = k < 6 ? 1.0f : 1.0f - 0.2f / kPenaltyMax;
    EXPECT_FLOAT_EQ(status->componentQualities()[1], expected) << k;
  }
  // Accepting what is tested lowers it at half the rate, once the mean of the misses is down to
  // (1 - 0.5) x 5: after four full updates the window holds 5, 5, 5, 0, 0, 0, 0.
  for (int k = 0; k < 4; ++k) status->addFrameCounts(5, 5, 0.7 + 0.1 * k, 10.0, false);
  status->updateQuality();
  EXPECT_FLOAT_EQ(status->componentQualities()[1], 1.0f - 0.7f / kPenaltyMax);
}

// A frame whose tracks were followed but showed no parallax (a device at rest) measured nothing:
// the visual penalty holds where it was for as long as that lasts, where a frame with no track
// tested raises it. Such frames still count as frames: no data gap opens behind them, and the
// monitoring penalty runs down.
TEST_F(TrackingStatusTest, FramesWithoutParallaxHoldTheVisualPenalty) {
  auto status = odometry::TrackingStatus::create(parameters_);
  status->updateState(result_, 0.0);
  status->updateState(result_, 0.1);
  ASSERT_EQ(status->state(), State::TRACKING);
  status->setReinitPenalty();
  for (int k = 0; k < 7; ++k) status->addFrameCounts(5, 0, 0.1 * k, 10.0, false);
  const float raised = 1.0f - 0.2f / kPenaltyMax;
  double t = 0.7;
  for (; t < 10.7; t += 0.1) {
    status->addFrameWithoutParallax(t, 10.0);
    status->updateState(result_, t);
    ASSERT_FLOAT_EQ(status->componentQualities()[1], raised) << t;
  }
  EXPECT_EQ(status->state(), State::TRACKING);
  EXPECT_FLOAT_EQ(status->componentQualities()[0], 1.0f);
  status->addFrameCounts(0, 0, t, 10.0, false);
  status->updateQuality();
  EXPECT_FLOAT_EQ(status->componentQualities()[1], 1.0f - 0.4f / kPenaltyMax);
  EXPECT_FLOAT_EQ(status->componentQualities()[5], 1.0f);
}

// With the view lost (images unchanged from the frame before, or none of their tracks continued)
// and no accepted visual update the estimate rests on the IMU alone: the visual component drops to
// 0 once that has lasted longer than `trackingStatusMaxTimeWithoutVisualUpdates` (1.5 s), and the
// state to LOST; the slow penalty alone would take over 3 s. A view that is not lost (tracks
// followed but none due for an update, or nothing in view) is left to the slow penalty.
TEST_F(TrackingStatusTest, TooLongBlindWithoutAnAcceptedVisualUpdateIsLost) {
  struct Case {
    const char* name;
    double limit;
    std::vector<double> acceptedAt;  // frames at 20 Hz from 0 to `until`; these accept tracks
    double until;
    bool lost;
    std::vector<double> sightedAt = {};  // frames whose view is not lost; all from `sightedFrom`
    double sightedFrom = INFINITY;
  };
  const Case cases[] = {
      {"nothing accepted up to the limit", 1.5, {0.0}, 1.5, false},
      {"nothing accepted beyond it", 1.5, {0.0}, 1.55, true},
      {"one accepted update restarts the clock", 1.5, {0.0, 1.0}, 2.5, false},
      {"none from the first frame on", 1.5, {}, 1.55, true},
      {"the limit switched off", 0.0, {0.0}, 2.5, false},
      {"one view not lost restarts the clock", 1.5, {0.0}, 2.5, false, {1.0}},
      {"a view not lost for longer than the limit", 1.5, {}, 2.5, false, {}, 0.0},
      {"lost once the view has been lost beyond the limit", 1.5, {}, 2.55, true, {1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.odometry.trackingStatusMaxTimeWithoutVisualUpdates = c.limit;
    auto status = odometry::TrackingStatus::create(parameters_);
    status->updateState(result_, -0.1);
    status->updateState(result_, 0.0);
    ASSERT_EQ(status->state(), State::TRACKING);
    const auto listed = [](const std::vector<double>& times, double t) {
      for (double at : times) {
        if (std::abs(at - t) < 1e-9) return true;
      }
      return false;
    };
    for (int k = 0; k / 20.0 <= c.until; ++k) {
      const double t = k / 20.0;
      const bool sighted = t >= c.sightedFrom || listed(c.sightedAt, t);
      status->addFrameCounts(5, listed(c.acceptedAt, t) ? 5 : 0, t, 20.0, !sighted);
      status->updateState(result_, t);
    }
    EXPECT_EQ(status->state() == State::LOST, c.lost);
    EXPECT_EQ(status->componentQualities()[1] == 0.0f, c.lost) << status->componentQualities()[1];
  }
}

// Past trail poses are compared with the poses they had when they first entered the snapshot.
TEST_F(TrackingStatusTest, PastPosesThatMoveRaiseTheMatchPenalty) {
  auto status = odometry::TrackingStatus::create(parameters_);
  const tracker::FrameSet frames;
  const auto trailAt = [](int newest, double shiftOfOldest) {
    odometry::PoseTrailList trail;
    for (int id = newest; id >= std::max(0, newest - 5); --id) {
      odometry::PoseTrailEntry entry;
      entry.frameIndex = id;
      entry.time = 0.1 * id;
      entry.position = Eigen::Vector3d(0.1 * id, 0, 0);
      entry.orientation = Eigen::Vector4d(1, 0, 0, 0);
      trail.push_back(entry);
    }
    trail.back().position.y() += shiftOfOldest;
    return trail;
  };
  const auto matchQuality = [&] {
    status->updateQuality();
    return status->componentQualities()[2];
  };
  for (int newest = 1; newest <= 5; ++newest) {
    status->updatePoseTrail(trailAt(newest, 0.0), frames, 0.0, 10.0);
    EXPECT_EQ(matchQuality(), 1.0f);
  }
  // The oldest pose moved by 3 m: 0.2 of the 15 m minimum length, above 0.12.
  status->updatePoseTrail(trailAt(6, 3.0), frames, 0.0, 10.0);
  EXPECT_FLOAT_EQ(matchQuality(), static_cast<float>(1.0 - 0.1 / 7.0));
  status->clearFrameLists();
  EXPECT_EQ(matchQuality(), 1.0f);
}

// With the default frame-trail parameters the trail window spans 20 - 4 = 16 frames: at 10 Hz a
// trail shorter than a quarter of 1.6 s (once longer spans were seen) is charged.
TEST_F(TrackingStatusTest, ShortTrailsAreChargedAgainstTheSixteenFrameWindow) {
  auto status = odometry::TrackingStatus::create(parameters_);
  const tracker::FrameSet frames;
  odometry::PoseTrailList trail(1);
  trail[0].orientation = Eigen::Vector4d(1, 0, 0, 0);
  const auto lengthQuality = [&](double t, double span) {
    trail[0].time = t;
    status->updatePoseTrail(trail, frames, span, 10.0);
    status->updateQuality();
    return status->componentQualities()[3];
  };
  EXPECT_EQ(lengthQuality(0.0, 2.0), 1.0f);
  EXPECT_FLOAT_EQ(lengthQuality(1.0, 0.4), static_cast<float>(1.0 - 1.0 / 7.0));
  EXPECT_EQ(lengthQuality(2.0, 0.41), 1.0f);
}

}  // namespace
