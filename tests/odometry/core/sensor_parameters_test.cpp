// The parameters of the EKF odometry's sensor inputs act where they are named: the sample window
// follows velocityFromGlobalPosition and globalPoseHorizontalOnly, the altitude update's noise
// follows barometerAltitudeStdDev, and the magnetometer update shows the sink the field's expected
// direction with and without a world field.

#include <cmath>
#include <memory>
#include <optional>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "odometry/core/ekf_odometry.h"
#include "odometry/ekf/ekf.h"
#include "odometry/modules/sensor_samples.h"
#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "tests/odometry/core/still_device_session.h"
#include "tests/support/recording_visualization_sink.h"
#include "util/rotation.h"

namespace {

using odometry_test::StillDeviceSession;

struct WindowCase {
  bool velocityFromGlobalPosition;
  bool globalPoseHorizontalOnly;
  bool window;
};

class SampleWindowSwitchTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SampleWindowSwitchTest, PositionsGiveVelocitiesUnlessUsedHorizontallyOnly) {
  const WindowCase& c = GetParam();
  StillDeviceSession session;
  session.parameters.odometry.velocityFromGlobalPosition = c.velocityFromGlobalPosition;
  session.parameters.odometry.globalPoseHorizontalOnly = c.globalPoseHorizontalOnly;
  session.build();
  EXPECT_EQ(session.backend->session().sampleWindow != nullptr, c.window);
}

INSTANTIATE_TEST_SUITE_P(Table, SampleWindowSwitchTest,
                         ::testing::Values(WindowCase{true, false, true},
                                           WindowCase{true, true, false},
                                           WindowCase{false, false, false},
                                           WindowCase{false, true, false}));

// The measurement variance (physical, without the filter's noise scale) that turned the variance
// `before` of one state element into `after` in a scalar update of that element.
double impliedMeasurementVariance(double before, double after, double noiseScale) {
  return before * after / (before - after) / (noiseScale * noiseScale);
}

class AltitudeNoiseTest : public ::testing::TestWithParam<double> {};

// The filtered altitude updates the height of the trail pose at its time with a tenth of the
// barometer's variance.
TEST_P(AltitudeNoiseTest, TheUpdateTakesATenthOfTheBarometerVariance) {
  const double stdDev = GetParam();
  StillDeviceSession session;
  if (stdDev > 0.0) session.parameters.odometry.barometerAltitudeStdDev = stdDev;
  session.build();
  session.runFrames(6);
  ASSERT_FALSE(session.backend->isWaitingForInit());

  // The newest trail pose shares its frame with the current pose, which each step predicts on:
  // the one before it stays as it is until the update.
  const odometry::Ekf& filter = session.backend->filter();
  const double poseTime = filter.cameraPoseTime(1);
  const std::optional<int> frame = session.backend->frameTrail().frameIndexAtTime(poseTime);
  ASSERT_TRUE(frame.has_value());
  const int poseIndex = *frame - 1;
  ASSERT_GE(poseIndex, 0);
  const int height = filter.layoutRef().positionIndex(poseIndex) + 2;
  const double before = filter.covarianceRef()(height, height);

  odometry::SyncedSample sample = session.sample(session.time());
  sample.hasFilteredAltitude = true;
  sample.filteredAltitude.time = poseTime;
  sample.filteredAltitude.value = static_cast<float>(filter.state()(height));
  session.process(sample);
  const double after = filter.covarianceRef()(height, height);

  const double barometer = session.parameters.odometry.barometerAltitudeStdDev;
  ASSERT_LT(after, before);
  EXPECT_NEAR(impliedMeasurementVariance(before, after, session.parameters.odometry.noiseScale),
              0.1 * barometer * barometer, 1e-6 * 0.1 * barometer * barometer)
      << "before " << before << ", after " << after;
}

// 0 keeps the default (0.01 m).
INSTANTIATE_TEST_SUITE_P(BarometerStdDev, AltitudeNoiseTest, ::testing::Values(0.0, 0.003, 0.05));

struct DirectionCase {
  const char* what;
  Eigen::Vector3d worldField;
  double declinationDegrees;
  Eigen::Vector3f reference;
};

TEST(MagnetometerDirectionsTest, TheSinkSeesTheExpectedDirectionWithAndWithoutAWorldField) {
  const float north30 = static_cast<float>(util::headingToAngle(30.0));
  const DirectionCase cases[] = {
      {"world field due north", Eigen::Vector3d(0, 20, -40), 0.0,
       Eigen::Vector3f(0, 20, -40).normalized()},
      {"no world field: magnetic north from the declination", Eigen::Vector3d::Zero(), 30.0,
       Eigen::Vector3f(std::cos(north30), std::sin(north30), 0)},
      {"no world field, no declination: north", Eigen::Vector3d::Zero(), 0.0,
       Eigen::Vector3f(std::cos(static_cast<float>(util::headingToAngle(0.0))),
                       std::sin(static_cast<float>(util::headingToAngle(0.0))), 0)},
  };
  for (const DirectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    StillDeviceSession session;
    session.parameters.odometry.magneticDeclinationDegrees = c.declinationDegrees;
    session.build();
    // The magnetometer acts on a filter started in the world frame.
    odometry::InitialPose start;
    start.orientation = Eigen::Vector4d(1, 0, 0, 0);
    session.backend->addInitPose(start);
    session.runFrames(6);
    ASSERT_TRUE(session.backend->isInitialized());
    auto sink = std::make_shared<test_support::RecordingVisualizationSink>();
    std::shared_ptr<odometry::VisualizationSink> holder = sink;
    session.backend->setVisualizationSink(holder);

    odometry::SyncedSample sample = session.sample(session.time());
    sample.hasPreparedMagnetometer = true;
    sample.preparedMagnetometer.time = sample.imu.time;
    sample.preparedMagnetometer.field = Eigen::Vector3d(0, 20, -40);
    sample.preparedMagnetometer.declinationDegrees = c.declinationDegrees;
    sample.preparedMagnetometer.worldField = c.worldField;
    session.process(sample);

    ASSERT_EQ(sink->magnetometerDirections.size(), 1u);
    const auto& directions = sink->magnetometerDirections[0];
    EXPECT_TRUE(directions.reference.isApprox(c.reference, 1e-6f)) << directions.reference;
    EXPECT_NEAR(directions.measured.norm(), 1.0f, 1e-6f);
    EXPECT_EQ(directions.time, sample.imu.time);
  }
}

}  // namespace
