// Initial orientation helpers: levelling, initial heading, the forward direction, the velocity yaw
// and the transfer of a yaw.

#include "odometry/initialization/initial_orientation.h"

#include <cmath>
#include <optional>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "util/rotation.h"

namespace {

using odometry::HeadingSample;
using odometry::PreparedMagnetometerSample;

constexpr double kDegree = M_PI / 180.0;

// Scalar first, so the identity is (1, 0, 0, 0). Eigen's own coefficient storage puts w last,
// which is why the four values are written out one by one.
Eigen::Vector4d toVector(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// The filter orientation (world to IMU) of the IMU-to-world rotation Rz(yaw) Ry(pitch) Rx(roll).
Eigen::Vector4d filterOrientation(double roll, double pitch, double yaw) {
  // The rightmost factor acts first: roll, then pitch, then yaw about the world vertical.
  const Eigen::Quaterniond imuToWorld = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                                        Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                                        Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX());
  // The conjugate inverts the unit quaternion, which turns IMU-to-world into the world-to-IMU
  // direction that the filter orientation has.
  return toVector(imuToWorld.conjugate());
}

// The plane angle in the world of a body vector under a filter orientation.
double worldAngle(const Eigen::Vector4d& q, const Eigen::Vector3d& body) {
  // The filter rotation takes world to IMU, so its transpose brings the body vector into the
  // world. The vertical part is then left out of the angle.
  const Eigen::Vector3d world = util::quaternionToRotation(q).transpose() * body;
  return std::atan2(world.y(), world.x());
}

// Wraps the difference into -pi to pi, so that 179 and -179 degrees are 2 degrees apart and not
// 358.
double angleDifference(double a, double b) { return std::remainder(a - b, 2 * M_PI); }

TEST(LevelOrientationTest, VerticalGoesToTheAcceleration) {
  EXPECT_TRUE(odometry::levelOrientation(Eigen::Vector3d(0, 0, 9.81))
                  .isApprox(Eigen::Vector4d(1, 0, 0, 0), 1e-15));
  // Nearly opposite vectors lose precision in the library's construction.
  struct Case {
    Eigen::Vector3d a;
    double tolerance;
  };
  for (const Case& c : {Case{{1, 2, 9}, 1e-12}, Case{{-3, 0.5, -2}, 1e-12},
                        Case{{0, 0, -9.81}, 1e-12}, Case{{1e-3, 0, -9.81}, 1e-7}}) {
    const Eigen::Vector4d q = odometry::levelOrientation(c.a);
    EXPECT_NEAR(q.norm(), 1.0, c.tolerance);
    EXPECT_TRUE((util::quaternionToRotation(q) * Eigen::Vector3d::UnitZ())
                    .isApprox(c.a.normalized(), c.tolerance))
        << c.a.transpose();
  }
  // Opposite vectors: a half-turn about a horizontal axis.
  const Eigen::Vector4d flip = odometry::levelOrientation(Eigen::Vector3d(0, 0, -9.81));
  // The scalar part is the cosine of half the angle, zero for a half-turn, and a zero z part keeps
  // the axis horizontal. Which horizontal axis is taken stays open.
  EXPECT_NEAR(flip[0], 0.0, 1e-12);
  EXPECT_NEAR(flip[3], 0.0, 1e-12);
}

TEST(ApplyInitialHeadingTest, OffsetOnly) {
  odometry::Parameters parameters;
  const Eigen::Vector4d q = filterOrientation(0.1, -0.2, 0.3);
  odometry::InitialHeading result = odometry::applyInitialHeading(q, parameters, {}, {});
  EXPECT_FALSE(result.changed);
  // An exact comparison: with nothing to apply, the quaternion has to come back bit for bit, not
  // merely as an equal rotation.
  EXPECT_EQ(result.orientation, q);
  parameters.odometry.initialHeadingOffsetDegrees = 90.0f;
  result = odometry::applyInitialHeading(q, parameters, {}, {});
  EXPECT_TRUE(result.changed);
  // Turned about the vertical: world directions turn by -90 degrees, the tilt stays.
  EXPECT_NEAR(angleDifference(worldAngle(result.orientation, Eigen::Vector3d(1, 0.2, 0.1)),
                              worldAngle(q, Eigen::Vector3d(1, 0.2, 0.1))),
              -90 * kDegree, 1e-12);
  // The rotated UnitZ is the world vertical seen from the IMU. A turn about that vertical cannot
  // move it, so it tells a pure yaw change from one that also tilts.
  EXPECT_TRUE((util::quaternionToRotation(result.orientation) * Eigen::Vector3d::UnitZ())
                  .isApprox(util::quaternionToRotation(q) * Eigen::Vector3d::UnitZ(), 1e-12));
}

// The reference vector ends at its target angle minus the offset, to 0.01 degrees.
TEST(ApplyInitialHeadingTest, MagnetometerAndHeadingSampleTargets) {
  odometry::Parameters parameters;
  parameters.imuForward = {0.2, 1.0, 0.1};
  const Eigen::Vector4d q = filterOrientation(10 * kDegree, -20 * kDegree, 33 * kDegree);
  PreparedMagnetometerSample magnetometer;
  magnetometer.field = Eigen::Vector3d(0.2, -0.3, -0.4);
  magnetometer.declinationDegrees = 12.5;
  const HeadingSample heading{1.0, 200.0f};
  for (float offset : {0.0f, 25.0f}) {
    parameters.odometry.initialHeadingOffsetDegrees = offset;
    // The offset is taken off the target: at 25 degrees the field has to end 25 degrees below the
    // angle of heading 12.5.
    const double d0 = offset * kDegree;
    // The magnetometer wins over a heading sample.
    odometry::InitialHeading result =
        odometry::applyInitialHeading(q, parameters, heading, magnetometer);
    ASSERT_TRUE(result.changed);
    EXPECT_NEAR(angleDifference(worldAngle(result.orientation, magnetometer.field),
                                util::headingToAngle(12.5) - d0),
                0.0, 0.01 * kDegree);
    // The same heading sample as before, now without a magnetometer sample, so it sets the yaw.
    result = odometry::applyInitialHeading(q, parameters, heading, std::nullopt);
    ASSERT_TRUE(result.changed);
    // Has to repeat the imuForward set above, since this is the body vector that the heading
    // sample turns to its target.
    const Eigen::Vector3d forward(0.2, 1.0, 0.1);
    EXPECT_NEAR(
        angleDifference(worldAngle(result.orientation, forward), util::headingToAngle(200.0) - d0),
        0.0, 0.01 * kDegree);
  }
}

TEST(ApplyInitialHeadingTest, SourcesThatDoNotCount) {
  odometry::Parameters parameters;
  // A forward axis straight up has no heading: the sample is ignored.
  parameters.imuForward = {0, 0, 1};
  // With the identity, body and world axes coincide, so the expected angles can be read straight
  // off the body vectors.
  const Eigen::Vector4d level(1, 0, 0, 0);
  EXPECT_FALSE(
      odometry::applyInitialHeading(level, parameters, HeadingSample{0.0, 45.0f}, {}).changed);
  parameters.odometry.initialHeadingOffsetDegrees = 10.0f;
  const odometry::InitialHeading offsetOnly =
      odometry::applyInitialHeading(level, parameters, HeadingSample{0.0, 45.0f}, {});
  // The 45 degree heading leaves no trace: the x axis lands at minus the offset alone.
  EXPECT_NEAR(worldAngle(offsetOnly.orientation, Eigen::Vector3d::UnitX()), -10 * kDegree, 1e-12);

  // The magnetometer bias is subtracted only when it holds three values; any horizontal field
  // length counts.
  parameters.odometry.initialHeadingOffsetDegrees = 0.0f;
  PreparedMagnetometerSample magnetometer;
  // The horizontal part is about 1.4e-9 long, so a minimum length would reject it. It is also
  // small enough for a bias of 2e-9 to turn it from 45 to -45 degrees (y: 1e-9 - 2e-9 = -1e-9),
  // which makes a missed subtraction show as a 90 degree error.
  magnetometer.field = Eigen::Vector3d(1e-9, 1e-9, -0.5);
  for (const std::vector<double>& bias :
       {std::vector<double>{0.5}, std::vector<double>{0.5, 0.1}, std::vector<double>{0, 2e-9, 0}}) {
    parameters.odometry.initialMagnetometerBias = bias;
    const odometry::InitialHeading result =
        odometry::applyInitialHeading(level, parameters, {}, magnetometer);
    ASSERT_TRUE(result.changed);
    const Eigen::Vector3d field =
        bias.size() == 3 ? Eigen::Vector3d(1e-9, -1e-9, -0.5) : magnetometer.field;
    EXPECT_NEAR(angleDifference(worldAngle(result.orientation, field), util::headingToAngle(0.0)),
                0.0, 1e-9)
        << bias.size();
  }
}

TEST(HorizontalForwardDirectionTest, ValidFromALengthOfOneTenth) {
  odometry::Parameters parameters;
  // Just below the limit, on it and well above: the limit itself counts as valid. The length is
  // that of the unnormalised axis; normalised, (0.1, 0, 1) would have a horizontal part of only
  // 0.0995.
  for (double horizontal : {0.0999, 0.1, 0.5}) {
    parameters.imuForward = {horizontal, 0.0, 1.0};
    const odometry::ForwardDirection d =
        odometry::horizontalForwardDirection(Eigen::Vector4d(1, 0, 0, 0), parameters);
    EXPECT_EQ(d.valid, horizontal >= 0.1) << horizontal;
    // The direction is neither normalised nor cleared: it is filled in even when it is reported as
    // not valid.
    EXPECT_EQ(d.direction, Eigen::Vector2d(horizontal, 0.0));
  }
}

TEST(VelocityYawOffsetTest, AngleFromTheForwardAxisToTheVelocity) {
  const Eigen::Matrix3d imuToWorld =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // The velocity points to pi/4 in the plane and the forward axis to 0.3, so the offset is their
  // difference, about 0.485 rad. The vertical velocity of 0.5 has no part in it.
  EXPECT_NEAR(
      odometry::velocityYawOffset(Eigen::Vector3d(1, 1, 0.5), Eigen::Vector3d::UnitX(), imuToWorld),
      M_PI / 4 - 0.3, 1e-12);
  // A zero velocity counts as pointing to angle 0, which leaves a finite -0.3 and not a NaN.
  EXPECT_NEAR(
      odometry::velocityYawOffset(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX(), imuToWorld),
      -0.3, 1e-12);
}

TEST(TransferYawTest, TiltOfTheSecondYawOfTheFirst) {
  const Eigen::Vector4d a = filterOrientation(0.2, -0.1, 1.1);
  const Eigen::Vector4d b = filterOrientation(-0.3, 0.25, -2.0);
  const Eigen::Vector4d result = odometry::transferYaw(a, b);
  const Eigen::Matrix3d r = util::quaternionToRotation(result);
  EXPECT_TRUE((r * Eigen::Vector3d::UnitZ())
                  .isApprox(util::quaternionToRotation(b) * Eigen::Vector3d::UnitZ(), 1e-12));
  // No yaw left between A and the result.
  const Eigen::Matrix3d m = util::quaternionToRotation(a).transpose() * r;
  // For a pure turn by t about z the two terms are 2 sin t and 2 cos t. With a tilt mixed in, the
  // ratio still gives the twist about z, so the differing tilts of A and B do not disturb the
  // check.
  EXPECT_NEAR(std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1)), 0.0, 1e-12);
  // B = A turned about the vertical on the world side gives A back.
  const Eigen::Matrix3d turned =
      util::quaternionToRotation(a) *
      Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Vector4d back = odometry::transferYaw(a, util::rotationToQuaternion(turned));
  // q and -q are the same rotation, and the trip through a matrix does not keep the sign, so
  // either one passes.
  EXPECT_TRUE(back.isApprox(a, 1e-12) || back.isApprox(-a, 1e-12));
}

}  // namespace
