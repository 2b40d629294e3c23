/*
 * Pins down the conventions of the free helper functions: how covariances reduce to single
 * uncertainties, and how yaw, pitch and roll in degrees convert to quaternions and back.
 * Hand-picked angles fix which of two equivalent angle triples is reported. Random angles are then
 * compared with Eigen as rotations, so that choice does not matter there.
 */
#include "quorlis/helpers.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

using quorlis::Quaternion;

// The literal has to change together with the version the library reports.
TEST(Helpers, SdkVersion) { EXPECT_EQ(quorlis::getSdkVersion(), "1.53.1"); }

TEST(Helpers, Uncertainties) {
  // The arguments are standard deviations, horizontal then vertical, and land squared on the
  // diagonal.
  const quorlis::Matrix3d c = quorlis::buildCovarianceMatrix(1, 2);
  const quorlis::Matrix3d expected = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 4}}};
  EXPECT_EQ(c, expected);
  // The fourth root of 2: the square root of the Frobenius norm of the upper-left 2x2 block,
  // sqrt(sqrt(1 + 1)). The full matrix below gives 9 + 16 + 16 + 9 = 50 under the same roots.
  EXPECT_DOUBLE_EQ(quorlis::getHorizontalUncertainty(c), 1.189207115002721);
  EXPECT_EQ(quorlis::getVerticalUncertainty(c), 2);

  // The whole horizontal block counts, the vertical row and column do not.
  const quorlis::Matrix3d full = {{{3, 4, 100}, {4, 3, 100}, {100, 100, 9}}};
  EXPECT_DOUBLE_EQ(quorlis::getHorizontalUncertainty(full), std::sqrt(std::sqrt(50.0)));
  EXPECT_EQ(quorlis::getVerticalUncertainty(full), 3);
  const quorlis::Matrix3d negative = {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  // A negative variance comes back as NaN rather than being clamped to zero, so callers have to
  // expect it.
  EXPECT_TRUE(std::isnan(quorlis::getVerticalUncertainty(negative)));
}

TEST(Helpers, EulerToQuaternion) {
  const Quaternion identity = quorlis::eulerToQuaternion(0, 0, 0);
  EXPECT_EQ(identity.x, 0);
  EXPECT_EQ(identity.y, 0);
  EXPECT_EQ(identity.z, 0);
  EXPECT_EQ(identity.w, 1);
  const Quaternion yaw = quorlis::eulerToQuaternion(90, 0, 0);
  EXPECT_EQ(yaw.x, 0);
  EXPECT_EQ(yaw.y, 0);
  EXPECT_NEAR(yaw.z, 0.7071067811865475, 2e-16);
  EXPECT_NEAR(yaw.w, 0.7071067811865476, 2e-16);
}

// Input angles and the angles expected back. They differ when the input yaw is negative, because
// (yaw, pitch, roll) and (yaw + 180, 180 - pitch, roll + 180) are the same rotation and the
// getters report the one with yaw from 0 to 180. So (-30, 10, 5) returns as (150, 170, -175).
struct AnglesCase {
  double yaw, pitch, roll;
  double expectedYaw, expectedPitch, expectedRoll;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const AnglesCase& c, std::ostream* os) {
  *os << "yaw " << c.yaw << ", pitch " << c.pitch << ", roll " << c.roll;
}

class QuaternionAngles : public testing::TestWithParam<AnglesCase> {};

TEST_P(QuaternionAngles, CanonicalDecomposition) {
  const AnglesCase& c = GetParam();
  const Quaternion q = quorlis::eulerToQuaternion(c.yaw, c.pitch, c.roll);
  EXPECT_NEAR(quorlis::getQuaternionYaw(q), c.expectedYaw, 1e-9);
  EXPECT_NEAR(quorlis::getQuaternionPitch(q), c.expectedPitch, 1e-9);
  // Rolls of 180 and -180 are the same angle and rounding may pick either, so the sign is checked
  // only for other values.
  EXPECT_NEAR(std::abs(quorlis::getQuaternionRoll(q)), std::abs(c.expectedRoll), 1e-9);
  if (std::abs(c.expectedRoll) != 180) {
    EXPECT_NEAR(quorlis::getQuaternionRoll(q), c.expectedRoll, 1e-9);
  }
  // A scaled quaternion has the same angles.
  const Quaternion scaled{3 * q.x, 3 * q.y, 3 * q.z, 3 * q.w};
  EXPECT_NEAR(quorlis::getQuaternionYaw(scaled), c.expectedYaw, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Helpers, QuaternionAngles,
                         testing::Values(AnglesCase{30, 10, 5, 30, 10, 5},
                                         AnglesCase{-90, 0, 0, 90, 180, 180},
                                         AnglesCase{-30, 10, 5, 150, 170, -175},
                                         AnglesCase{0, 90, 0, 0, 90, 0},
                                         AnglesCase{120, -45, 60, 120, -45, 60}));

TEST(Helpers, AnglesDescribeTheSameRotationAsEigen) {
  // The fixed seed repeats the same sequence on each run.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> angle(-179, 179);
  for (int i = 0; i < 50; ++i) {
    // Halving keeps pitch within 89.5 degrees of level, away from 90, where yaw and roll are no
    // longer separate.
    const double yaw = angle(random), pitch = angle(random) / 2, roll = angle(random);
    const Quaternion q = quorlis::eulerToQuaternion(yaw, pitch, roll);
    // Roll is applied first, then pitch, then yaw; another order would be a different rotation.
    const Eigen::Quaterniond expected =
        Eigen::AngleAxisd(yaw * M_PI / 180, Eigen::Vector3d::UnitZ()) *
        Eigen::AngleAxisd(pitch * M_PI / 180, Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(roll * M_PI / 180, Eigen::Vector3d::UnitX());
    // q and -q describe the same rotation, so the dot product may be 1 or -1. Eigen's constructor
    // takes w first.
    EXPECT_NEAR(std::abs(expected.dot(Eigen::Quaterniond(q.w, q.x, q.y, q.z))), 1, 1e-12);
    // Back through the angles: the same rotation, whatever the canonical choice.
    const Quaternion back =
        quorlis::eulerToQuaternion(quorlis::getQuaternionYaw(q), quorlis::getQuaternionPitch(q),
                                   quorlis::getQuaternionRoll(q));
    EXPECT_NEAR(std::abs(expected.dot(Eigen::Quaterniond(back.w, back.x, back.y, back.z))), 1,
                1e-12);
    EXPECT_GE(quorlis::getQuaternionYaw(q), 0);
  }
}

TEST(Helpers, ZeroQuaternionGivesZeroAngles) {
  // Zero length describes no rotation and cannot be normalised; the getters must still return 0,
  // not NaN.
  const Quaternion zero{0, 0, 0, 0};
  EXPECT_EQ(quorlis::getQuaternionYaw(zero), 0);
  EXPECT_EQ(quorlis::getQuaternionPitch(zero), 0);
  EXPECT_EQ(quorlis::getQuaternionRoll(zero), 0);
}

}  // namespace
