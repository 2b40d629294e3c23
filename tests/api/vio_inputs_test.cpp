/*
 * Sends inputs to the VIO API and checks what becomes of them: what the recorder logs, what
 * reaches the scripted odometry engine, and which ones are refused or warned about. A test builds
 * an instance, adds inputs, then reads the log through inputCalls() or operations() and the
 * engine's side through `odometry.script`. Tests that look at the engine call feedRest() first,
 * over a span that covers the timestamps of their inputs.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/vio_fixture.h"

namespace {

using vio_fixture::diagonal;
using vio_fixture::errorOf;
using vio_fixture::feedRest;
using vio_fixture::yaml;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

class VioInputs : public ::testing::Test {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt"); }

  std::unique_ptr<api::InternalAPI> build(const std::string& extra = "",
                                          bool recordingOnly = false) {
    return vio_fixture::buildInternal(yaml(extra), "session", recordingOnly);
  }

  // The recorded inputs other than IMU samples, in call order.
  std::vector<test_support::RecorderLog::Call> inputCalls() {
    std::vector<test_support::RecorderLog::Call> calls;
    for (const auto& call : recording.log->snapshot()) {
      const std::string& name = call.operation;
      // rfind() from position 0 can match only at the start, so this drops names that begin with
      // `write`. The tests compare whole lists of calls, which outputs and gyro or accelerometer
      // samples would upset.
      if (name.rfind("write", 0) != 0 && name != "recordOutput" && name != "recordGyro" &&
          name != "recordAcc") {
        calls.push_back(call);
      }
    }
    return calls;
  }

  std::vector<std::string> operations() {
    std::vector<std::string> names;
    for (const auto& call : inputCalls()) names.push_back(call.operation);
    return names;
  }

  test_support::CapturingRecorderScope recording;
  test_support::ScriptedOdometryScope odometry;
};

TEST_F(VioInputs, RefusedSamplesNameValueAndOperationAndLeaveNoTrace) {
  auto vio = build();
  // Each case has one bad value in an otherwise plain call and compares the whole message, so both
  // the way the value is printed (1e21 in full digits, for one) and the operation in brackets are
  // fixed.
  const struct {
    std::function<void()> input;
    const char* message;
  } cases[] = {
      {[&] { vio->addAcc(1.0, {kNan, 0.0, 9.81}); },
       "Quorlis error: Got non-finite floating point input `nan` (addAcc)."},
      {[&] { vio->addGyro(1.0, {0.0, 1e21, 0.0}); },
       "Quorlis error: Got unexpectedly large floating point input "
       "`1000000000000000000000.000000` (addGyro)."},
      {[&] { vio->addMagnetometer(kNan, {0.0, 0.0, 0.0}); },
       "Quorlis error: Got non-finite floating point input `nan` (addMagnetometer)."},
      {[&] { vio->addWorldMagneticField(1.0, {0.0, kNan, 0.0}); },
       "Quorlis error: Got non-finite floating point input `nan` (addWorldMagneticField)."},
      {[&] { vio->addBarometer(1.0, kNan, 280.0); },
       "Quorlis error: Got non-finite floating point input `nan` (addBarometer)."},
      {[&] { vio->addAltitude(1.0, std::nanf("")); },
       "Quorlis error: Got non-finite floating point input `nan` (addAltitude)."},
      {[&] { vio->addSpeed(1.0, kNan, 1.0); },
       "Quorlis error: Got non-finite floating point input `nan` (addSpeed)."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.input), c.message);

  // The determinant is (-1)(-1)(1) = 1, so a check of the determinant alone would let this matrix
  // pass; the negative variances have to be noticed.
  const std::string covariance = errorOf(
      [&] { vio->addGnss(1.0, {60.0, 24.0, 10.0}, diagonal(-1.0, -1.0, 1.0)); });
  EXPECT_NE(covariance.find("Got invalid covariance matrix [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], "
                            "[0.0, 0.0, 1.0]]"),
            std::string::npos)
      << covariance;
  EXPECT_NE(covariance.find("(addGnss)"), std::string::npos) << covariance;

  quorlis::GlobalPoseInput unknownKind{1.0, {60.0, 24.0, 10.0}, diagonal(1, 1, 1), {0, 0, 0, 0},
                                       -1.0, static_cast<quorlis::GlobalPoseKind>(5)};
  EXPECT_EQ(errorOf([&] { vio->addGlobalPose(unknownKind); }),
            "Quorlis error: Got unknown global pose kind `5` (addGlobalPose).");
  // Checking comes before recording: a call logged first and refused afterwards would leave its
  // name here.
  EXPECT_TRUE(operations().empty());
}

TEST_F(VioInputs, RecordsAsGivenBeforeTheSwitchAndTheEngine) {
  // The configured 290 replaces the 280 given in the call before the sample is recorded, so the
  // log and the engine both show 290. Switching speed off does not keep addSpeed() out of the log.
  auto vio = build("barometerTemperatureKelvins: 290\nuseSpeed: false\n");
  vio->addBarometer(0.2, 1000.0, 280.0);
  vio->addSpeed(0.2, 1.0, 0.1);
  vio->addTrigger(0.3, 7);
  feedRest(*vio, 0.0, 1.0);
  const auto calls = inputCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "recordBarometer");
  EXPECT_EQ(calls[0].values, nlohmann::json({0.2, 1000.0, true, 290.0}));
  EXPECT_EQ(calls[1].operation, "recordSpeed");
  EXPECT_EQ(calls[2].operation, "recordJson");
  EXPECT_EQ(calls[2].values.dump(), R"({"time":0.3,"trigger":{"tag":7}})");
  ASSERT_EQ(odometry.script->barometers.size(), 1u);
  EXPECT_TRUE(odometry.script->barometers[0].hasTemperature);
  EXPECT_EQ(odometry.script->barometers[0].temperature, 290.0);
}

TEST_F(VioInputs, BarometerWithoutTemperatureGoesOnWithoutOne) {
  auto vio = build();
  // A temperature of -5 counts as none: the record holds false with 0.0 in its place, and the
  // engine's sample has no temperature.
  vio->addBarometer(0.2, 1000.0, -5.0);
  feedRest(*vio, 0.0, 1.0);
  EXPECT_EQ(inputCalls().at(0).values, nlohmann::json({0.2, 1000.0, false, 0.0}));
  ASSERT_EQ(odometry.script->barometers.size(), 1u);
  EXPECT_FALSE(odometry.script->barometers[0].hasTemperature);
}

TEST_F(VioInputs, GlobalPosesByKindAndOrientation) {
  auto vio = build("useExternalPoseOrientation: false\n");
  const quorlis::Matrix3d covariance = diagonal(1.0, 1.0, 1.0);
  vio->addGlobalPose({0.2, {60.0, 24.0, 10.0}, covariance, {0, 0, 0, 1}, 0.1,
                      quorlis::GlobalPoseKind::GROUND_TRUTH});
  vio->addGlobalPose(0.3, {60.0, 24.0, 10.0}, {0, 0, 0, 1}, covariance, 0.1);
  testing::internal::CaptureStderr();
  // Both quaternions fail the norm test, 1.002 being too far from 1 already, yet both calls appear
  // in the record.
  vio->addAbsolutePose({0.4, {1, 2, 3}, {0, 0, 0, 1.002}}, covariance, 0.1);
  vio->addAbsolutePose({0.5, {1, 2, 3}, {0, 0, 0, 0}}, covariance, 0.1);
  vio->addGnss(0.6, {60.0, 24.0, 10.0}, covariance);
  feedRest(*vio, 0.0, 1.0);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("Discarding absolute pose with invalid quaternion [0.000, 0.000 0.000 "
                          "1.002], norm 1.002 (should be 1)"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("norm 0.000"), std::string::npos) << warnings;
  EXPECT_EQ(operations(), (std::vector<std::string>{"recordGlobalPose", "recordGlobalPose",
                                                    "recordExternalPose", "recordExternalPose",
                                                    "recordGlobalPose"}));
  // Ground truth never reaches the engine; the orientation is dropped by the switch.
  const auto& poses = odometry.script->globalPoses;
  // Of the five recorded calls, the one at 0.2 is ground truth and those at 0.4 and 0.5 have bad
  // quaternions, which leaves 0.3 and 0.6. These two have the same coordinates, so both land on
  // the origin.
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses[0].time, 0.3);
  EXPECT_FALSE(poses[0].hasOrientation());
  // The first fix is the local origin, altitude included.
  EXPECT_LT(poses[0].position.norm(), 1e-6);
  EXPECT_LT(poses[1].position.norm(), 1e-6);
}

TEST_F(VioInputs, AnOutputFrameMovesGlobalPosesButNotTheirCovariance) {
  // The output frame is the IMU turned 90 degrees about z and shifted 1 m along its x axis.
  nlohmann::json calibration = nlohmann::json::parse(vio_fixture::eurocCalibration());
  calibration["imuToOutput"] = {{0, -1, 0, 1}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  auto vio = quorlis::Vio::builder()
                 .setCalibrationJSON(calibration.dump())
                 .setConfigurationYAML(yaml())
                 .build();
  // The unequal variances and the 0.5 off the diagonal would betray a rotation: turned 90 degrees
  // about z, the upper left block would become 2, -0.5, -0.5, 1.
  const quorlis::Matrix3d covariance = {{{1.0, 0.5, 0.0}, {0.5, 2.0, 0.0}, {0.0, 0.0, 3.0}}};
  vio->addAbsolutePose({0.3, {1, 2, 3}, {0, 0, 0, 1}}, covariance, 0.1);
  vio->addAbsolutePose({0.4, {1, 2, 3}, {0, 0, 0, 0}}, covariance, 0.1);
  feedRest(*vio, 0.0, 1.0);
  const auto& poses = odometry.script->globalPoses;
  ASSERT_EQ(poses.size(), 1u);  // the all-zero orientation fails the norm test
  EXPECT_EQ(poses[0].positionCovariance, vio_fixture::toEigen(covariance));
  // P · imuToOutput with P the identity at (1, 2, 3): translation (2, 2, 3), rotated 90° about z.
  EXPECT_NEAR(poses[0].position.x(), 2.0, 1e-12);
  EXPECT_NEAR(poses[0].position.y(), 2.0, 1e-12);
  // Half of 90 degrees is 45, so the real and the z part both have the size sqrt(0.5). The sign is
  // ignored because q and -q are the same rotation.
  EXPECT_NEAR(std::abs(poses[0].orientation(3)), std::sqrt(0.5), 1e-12);
}

TEST_F(VioInputs, HeadingNeedsForwardDirectionAndWarnsOnce) {
  auto vio = build();
  testing::internal::CaptureStderr();
  vio->addHeading(0.1, 10.0f);
  vio->addHeading(0.2, 10.0f);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Comparing the whole text shows that the second call added no warning of its own.
  EXPECT_EQ(warnings,
            "Quorlis WARN: addHeading() requires 'imuForward' in calibration. Heading inputs are "
            "ignored!\n");
  EXPECT_EQ(operations(), (std::vector<std::string>{"recordHeading", "recordHeading"}));
}

TEST_F(VioInputs, VpsRaysAreRecordedThenRefused) {
  auto off = build();
  off->addFrameCameraRaysTo3D({}, 0, 1.0);
  // Without `useVpsRays` the call above is recorded and returns; with it, the call is recorded and
  // then throws. Both instances write to the one log.
  auto on = build("useVpsRays: true\n");
  EXPECT_EQ(errorOf([&] { on->addFrameCameraRaysToWgs({}, 0, 1.0); }),
            "Quorlis error: VPS integration is not supported in this build");
  EXPECT_EQ(operations(), (std::vector<std::string>{"recordFrameCameraRaysTo3D",
                                                    "recordFrameCameraRaysToWgs"}));
}

TEST_F(VioInputs, LaterInputsStillGiveOutputsAfterARefusal) {
  auto vio = build("pollVioOutputs: true\n");
  EXPECT_FALSE(errorOf([&] { vio->addAcc(0.5, {kNan, 0, 0}); }).empty());
  feedRest(*vio, 0.0, 1.0);
  // The trigger lies behind the samples fed so far. Feeding on to 1.5 still yields an output with
  // the trigger's own time and tag.
  vio->addTrigger(0.5, 1);
  feedRest(*vio, 1.0, 1.5);
  ASSERT_TRUE(vio->hasOutput());
  const auto output = vio->getOutput();
  EXPECT_EQ(output->tag, 1);
  EXPECT_EQ(output->pose.time, 0.5);
}

}  // namespace
