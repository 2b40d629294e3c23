// Tracking status: state transitions at the thresholds, the LOST hold, the global-position latch,
// the data-gap and frame-count steps, reset.

#include "odometry/core/tracking_status.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "odometry/modules/feature_tracking_stage.h"
#include "parameters/parameters.h"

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
  status->addFrameCounts(5, 5, 0.0, 10.0);
  status->addFrameCounts(5, 5, 0.6, 10.0);
  status->updateQuality();
  EXPECT_FLOAT_EQ(status->componentQualities()[5], 0.7f);
  odometry::ImuSample imu;
  imu.time = 0.6;
  status->addImuSample(imu, 100.0);  // the IMU stream does not charge the same gap
  status->addFrameCounts(5, 5, 1.1, 10.0);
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
  status->addFrameCounts(5, 5, 0.0, 10.0);
  EXPECT_NEAR(monitoring(), 5.0, 1e-5);
  status->addFrameCounts(5, 5, 0.1, 10.0);
  EXPECT_NEAR(monitoring(), 4.9, 1e-5);
  status->addFrameCounts(5, 5, 1.1, 10.0);
  EXPECT_NEAR(monitoring(), 4.7, 1e-5);
  status->addFrameCounts(5, 5, 2.1, 10.0);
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

}  // namespace
