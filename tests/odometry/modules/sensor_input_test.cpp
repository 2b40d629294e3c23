// The noise model of the sensor inputs, the magnetometer input and heading fusion.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/modules/heading_fusion.h"
#include "odometry/modules/magnetometer_input.h"
#include "odometry/modules/time_scaled_variance.h"
#include "parameters/parameters.h"
#include "tests/support/recording_visualization_sink.h"
#include "util/rotation.h"

namespace {

using odometry::HeadingMeasurement;
using odometry::HeadingSample;

constexpr double kDegree = M_PI / 180.0;

// The filter orientation (world to IMU) of a device turned by `yawDegrees` about the vertical.
Eigen::Vector4d yawed(double yawDegrees) {
  const Eigen::Quaterniond imuToWorld(
      Eigen::AngleAxisd(yawDegrees * kDegree, Eigen::Vector3d::UnitZ()));
  const Eigen::Quaterniond q = imuToWorld.conjugate();
  // The components go in as w, x, y, z, the order that util::quaternionToRotation and the modules
  // are given in this file. Eigen stores its own coefficients as x, y, z, w, so copying coeffs()
  // here would scramble the rotation.
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// The object remembers the time of the previous call, so the calls below depend on their order.
// The variance is scaled by interval / step when the step is shorter than the interval: with
// interval 1.0 and step 0.1, 0.25 becomes 2.5.
TEST(TimeScaledVarianceTest, SamplesFasterThanTheIntervalGetProportionallyMore) {
  const double v = 0.25;
  auto noise = odometry::TimeScaledVariance::create(1.0, v);
  // The first call has no previous time and returns the plain variance, as does the first call at
  // 10.0 further down.
  EXPECT_EQ(noise->value(0.0), v);
  for (int k = 1; k <= 20; ++k) EXPECT_NEAR(noise->value(0.1 * k), 10 * v, 1e-12) << k;
  EXPECT_EQ(noise->value(3.0), v);               // a full interval later
  // A step of zero, or a negative one, counts as 1e-5 s, which caps the factor at 1.0 / 1e-5 =
  // 1e5.
  EXPECT_DOUBLE_EQ(noise->value(3.0), v * 1e5);  // same time: divided by the shortest step
  EXPECT_DOUBLE_EQ(noise->value(2.0), v * 1e5);  // earlier
  auto twoSeconds = odometry::TimeScaledVariance::create(2.0, v);
  EXPECT_EQ(twoSeconds->value(10.0), v);
  // Step 0.5 in an interval of 2.0 gives the factor 4; the following step of exactly 2.0 gives 1.
  EXPECT_DOUBLE_EQ(twoSeconds->value(10.5), v * 4);
  EXPECT_EQ(twoSeconds->value(12.5), v);
}

// World x points east and y north. The expected angle is in degrees from north towards east, 90 -
// atan2(y, x): a field of (-20, 0) has atan2 = 180 and so -90.
struct DeclinationCase {
  Eigen::Vector3d worldField;
  double declination;
};

TEST(MagnetometerInputTest, DeclinationFromTheWorldField) {
  const odometry::Parameters parameters;
  const std::vector<DeclinationCase> cases = {
      {{0, 20, -40}, 0.0},  // due north
      {{20, 0, -40}, 90.0},  {{-20, 0, -40}, -90.0},
      {{0, 0, -50}, 90.0},  // no horizontal part: the angle of a zero vector is 0
      {{20, 20, -40}, 45.0},
  };
  for (const DeclinationCase& c : cases) {
    // Each case needs a new input, because the zero declination warning comes once per object and
    // an earlier case could use it up.
    auto input = odometry::MagnetometerInput::create(parameters);
    odometry::MagnetometerSample sample;
    sample.time = 3.5;
    sample.field = Eigen::Vector3d(0.1, -0.2, 0.3);
    sample.worldField = c.worldField;
    testing::internal::CaptureStderr();
    const odometry::PreparedMagnetometerSample prepared = input->prepareSample(sample);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_DOUBLE_EQ(prepared.declinationDegrees, c.declination) << c.worldField.transpose();
    EXPECT_EQ(prepared.time, 3.5);
    EXPECT_EQ(prepared.field, sample.field);  // identity imuToMagnetometer
    EXPECT_EQ(prepared.worldField, c.worldField);
    // The warning depends on the resulting declination being zero, not on a missing world field:
    // the due north case gives a field and still warns.
    EXPECT_EQ(warning.empty(), c.declination != 0.0) << warning;
  }
}

TEST(MagnetometerInputTest, ZeroDeclinationIsWarnedAboutOncePerObject) {
  odometry::Parameters parameters;
  const std::string expected =
      "Quorlis WARN: Assuming zero declination with magnetometer sample(s). For better accuracy, "
      "use addWorldMagneticField() or set the parameter `magneticDeclinationDegrees`.\n";
  auto input = odometry::MagnetometerInput::create(parameters);
  odometry::MagnetometerSample sample;
  // One capture spans three calls that all end at zero declination, the third through a given
  // field pointing north. Comparing the whole text therefore shows that the message appears once.
  testing::internal::CaptureStderr();
  EXPECT_EQ(input->prepareSample(sample).declinationDegrees, 0.0);
  input->prepareSample(sample);
  sample.worldField = Eigen::Vector3d(0, 20, -40);
  input->prepareSample(sample);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

  // A world field component that is not a number counts as a given field.
  sample.worldField = Eigen::Vector3d(std::numeric_limits<double>::quiet_NaN(), 0, 0);
  EXPECT_TRUE(std::isnan(input->prepareSample(sample).declinationDegrees));

  parameters.odometry.magneticDeclinationDegrees = 7.5;
  // A new object has not warned yet, so the empty output below comes from the nonzero parameter
  // and not from an earlier warning. Without a world field the parameter is the declination.
  auto other = odometry::MagnetometerInput::create(parameters);
  testing::internal::CaptureStderr();
  EXPECT_EQ(other->prepareSample(odometry::MagnetometerSample()).declinationDegrees, 7.5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(MagnetometerInputTest, FieldTurnsIntoTheImuFrameByTheTransposedCalibrationMatrix) {
  odometry::Parameters parameters;
  // A nonzero declination keeps the zero declination warning out of this test's output.
  parameters.odometry.magneticDeclinationDegrees = 1.0;
  const Eigen::Matrix3d imuToMagnetometer =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  // The map writes the matrix into the parameter array in Eigen's default column-major order.
  // Filling it row by row would store the transpose, which for a rotation is the opposite turn,
  // and the check below would fail.
  Eigen::Map<Eigen::Matrix3d>(parameters.imuToMagnetometer.data()) = imuToMagnetometer;
  auto input = odometry::MagnetometerInput::create(parameters);
  odometry::MagnetometerSample sample;
  sample.field = Eigen::Vector3d(0.3, -0.1, 0.5);
  EXPECT_TRUE(input->prepareSample(sample).field.isApprox(
      imuToMagnetometer.transpose() * sample.field, 1e-15));
}

TEST(MagnetometerInputTest, DirectionsForTheSink) {
  odometry::Parameters parameters;
  parameters.odometry.magneticDeclinationDegrees = 30.0;
  odometry::PreparedMagnetometerSample sample;
  sample.time = 2.0;
  sample.field = Eigen::Vector3d(0.2, 0.4, -0.3);
  const Eigen::Vector3d bias(0.05, -0.02, 0.01);
  const Eigen::Vector4d q = yawed(40.0);
  odometry::reportMagnetometerDirections(parameters, sample, bias, q, nullptr);  // no sink: nothing

  test_support::RecordingVisualizationSink sink;
  odometry::reportMagnetometerDirections(parameters, sample, bias, q, &sink);
  sample.worldField = Eigen::Vector3d(3, 4, 0);
  odometry::reportMagnetometerDirections(parameters, sample, bias, q, &sink);
  // This has to be an ASSERT, since the checks below index both entries.
  ASSERT_EQ(sink.magnetometerDirections.size(), 2u);
  // The bias is subtracted in the IMU frame, before the transpose of the world to IMU rotation
  // takes the field to the world. Subtracting it afterwards would give another direction.
  const Eigen::Vector3d measured =
      (util::quaternionToRotation(q).transpose() * (sample.field - bias)).normalized();
  for (const auto& d : sink.magnetometerDirections) {
    EXPECT_TRUE(d.measured.isApprox(measured.cast<float>(), 1e-6f));
    EXPECT_EQ(d.time, 2.0);
  }
  // Magnetic north 30 degrees east of north, then the given world field.
  EXPECT_TRUE(sink.magnetometerDirections[0].reference.isApprox(
      Eigen::Vector3f(std::sin(30 * kDegree), std::cos(30 * kDegree), 0), 1e-6f));
  // The given field is normalized, (3, 4, 0) / 5, and takes precedence over the 30 degrees of the
  // parameter.
  EXPECT_TRUE(
      sink.magnetometerDirections[1].reference.isApprox(Eigen::Vector3f(0.6f, 0.8f, 0), 1e-6f));
}

// The fusion object keeps the disagreement count and the last sample time between calls.
// GoogleTest builds a new fixture for each test, so every test starts with a count of zero.
class HeadingFusionTest : public testing::Test {
 protected:
  HeadingFusionTest() {
    parameters_.imuForward = {1, 0, 0};
    fusion_ = odometry::HeadingFusion::create(parameters_);
  }

  // A heading sample at 1 Hz, with the device's forward axis along world +y (north).
  HeadingMeasurement headingNorthFacing(float heading) {
    // Steps of a full second leave headingVariance unscaled, which lets the tests compare it
    // exactly.
    time_ += 1.0;
    return fusion_->measurement(HeadingSample{time_, heading}, yawed(90.0));
  }

  odometry::Parameters parameters_;
  std::unique_ptr<odometry::HeadingFusion> fusion_;
  double time_ = 0.0;
};

TEST_F(HeadingFusionTest, HeadingsWithin75DegreesBecomeMeasurements) {
  struct Case {
    float heading;
    bool valid;
  };
  // The device faces heading 0, so 270 is a difference of 90 degrees. The three rejected headings
  // at the end stay below the ten in a row that would cause a reset.
  for (const Case& c : {Case{0.0f, true}, Case{74.9f, true}, Case{-74.9f, true}, Case{75.1f, false},
                        Case{180.0f, false}, Case{270.0f, false}}) {
    const HeadingMeasurement m = headingNorthFacing(c.heading);
    EXPECT_EQ(m.valid, c.valid) << c.heading;
    EXPECT_FALSE(m.resetOrientation);
    if (c.valid) {
      EXPECT_EQ(m.time, time_);
      EXPECT_EQ(m.heading, c.heading);
      EXPECT_EQ(m.variance, parameters_.odometry.headingVariance);
    } else {
      EXPECT_EQ(m.time, 0.0);
      EXPECT_EQ(m.variance, 0.0);
    }
  }
}

TEST_F(HeadingFusionTest, TenDisagreementsInARowTurnTheOrientation) {
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(headingNorthFacing(180.0f).valid) << i;
  // The tenth disagreement is itself returned as valid and carries the turned orientation.
  const HeadingMeasurement reset = headingNorthFacing(180.0f);
  ASSERT_TRUE(reset.valid);
  ASSERT_TRUE(reset.resetOrientation);
  // Turned by 180 degrees about the vertical: the forward axis now points south.
  const Eigen::Vector3d forward =
      util::quaternionToRotation(reset.orientation).transpose() * Eigen::Vector3d::UnitX();
  EXPECT_TRUE(forward.isApprox(Eigen::Vector3d(0, -1, 0), 1e-12)) << forward.transpose();
  // The counter starts again.
  EXPECT_FALSE(headingNorthFacing(180.0f).valid);
}

TEST_F(HeadingFusionTest, AnAgreementOrAVerticalAxisBetweenDisagreements) {
  for (int i = 0; i < 9; ++i) headingNorthFacing(180.0f);
  EXPECT_TRUE(headingNorthFacing(10.0f).valid);  // resets the count
  // Without the reset by the agreement, the first of these would be the tenth disagreement and
  // come back valid.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(headingNorthFacing(180.0f).valid);
  // Forward axis 0.5 degrees from vertical: ignored, the count stays at nine.
  const Eigen::Quaterniond tilted(
      Eigen::AngleAxisd(-89.5 * kDegree, Eigen::Vector3d::UnitY()));  // IMU x towards up
  const Eigen::Vector4d nearlyVertical(tilted.conjugate().w(), tilted.conjugate().x(),
                                       tilted.conjugate().y(), tilted.conjugate().z());
  // If this sample counted, it would be the tenth and valid; if it cleared the count, the next
  // call would not reset.
  EXPECT_FALSE(fusion_->measurement(HeadingSample{50.0, 180.0f}, nearlyVertical).valid);
  EXPECT_TRUE(headingNorthFacing(180.0f).resetOrientation);
}

TEST_F(HeadingFusionTest, ResetAlignsTheForwardAxisWithAnyHeading) {
  const Eigen::Quaterniond imuToWorld(
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, -2, 0.5).normalized()));
  // This is the conjugate written out, world to IMU in the order w, x, y, z, as yawed() returns
  // it.
  const Eigen::Vector4d q(imuToWorld.w(), -imuToWorld.x(), -imuToWorld.y(), -imuToWorld.z());
  HeadingMeasurement m;
  for (int i = 0; i < 10; ++i) m = fusion_->measurement(HeadingSample{i * 1.0, 250.0f}, q);
  ASSERT_TRUE(m.resetOrientation);
  const Eigen::Matrix3d before = util::quaternionToRotation(q);
  const Eigen::Matrix3d after = util::quaternionToRotation(m.orientation);
  const Eigen::Vector3d forward = after.transpose() * Eigen::Vector3d::UnitX();
  // std::remainder brings the difference into -pi to pi, so angles a whole turn apart, such as
  // -160 and 200 degrees, count as equal.
  EXPECT_NEAR(
      std::remainder(std::atan2(forward.y(), forward.x()) - util::headingToAngle(250.0), 2 * M_PI),
      0.0, 1e-12);
  // Roll and pitch stay: the world vertical seen from the IMU is unchanged.
  EXPECT_TRUE(
      (after * Eigen::Vector3d::UnitZ()).isApprox(before * Eigen::Vector3d::UnitZ(), 1e-12));
}

TEST(HeadingFusionDefaultsTest, NoForwardAxisNoMeasurementAndFastSamplesGetMoreNoise) {
  odometry::Parameters parameters;
  auto fusion = odometry::HeadingFusion::create(parameters);
  // Twenty disagreements are twice what triggers a reset when a forward axis is set, yet neither a
  // measurement nor a reset comes out.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(fusion->measurement(HeadingSample{i * 1.0, 180.0f}, yawed(90)).valid);
  }
  parameters.imuForward = {0, 1, 0};
  // With IMU y as the forward axis, yawed(0) faces north and agrees with heading 0. The new object
  // also starts without a previous sample time, so its first variance is the unscaled 1e-8.
  fusion = odometry::HeadingFusion::create(parameters);
  EXPECT_EQ(fusion->measurement(HeadingSample{0.0, 0.0f}, yawed(0)).variance, 1e-8);
  for (int k = 1; k <= 5; ++k) {
    // Steps of 0.1 s give ten times 1e-8. The tolerance has to be far below 1e-7 to mean anything,
    // and only absorbs the rounding of 0.1 * k.
    EXPECT_NEAR(fusion->measurement(HeadingSample{0.1 * k, 0.0f}, yawed(0)).variance, 1e-7, 1e-20);
  }
}

}  // namespace
