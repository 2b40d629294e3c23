/*
 * Checks the geometric helpers behind the residuals on small hand-made inputs: a basis
 * perpendicular to a direction, a rotation taking a bearing to the optical axis, and a weight
 * matrix built from two covariance blocks. Exact equality is used where the result needs no
 * rounding, and tolerances elsewhere.
 */
#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/backend/ba_residuals.h"

namespace slam {
namespace {

TEST(TangentBasis, PicksTheSmallestAxisAndGivesAnOrthonormalFrame) {
  const auto [t1, t2] = tangentBasis(Eigen::Vector3f(0, 0, 1));
  // Crossing the direction with the x axis gives (0, 1, 0), and crossing the direction with that
  // gives (-1, 0, 0).
  EXPECT_EQ(t1, Eigen::Vector3f(0, 1, 0));
  EXPECT_EQ(t2, Eigen::Vector3f(-1, 0, 0));

  // Directions along an axis matter most: a cross product with that same axis would be zero and
  // leave no basis.
  for (const Eigen::Vector3f& direction :
       {Eigen::Vector3f(1, 0, 0), Eigen::Vector3f(0, -1, 0), Eigen::Vector3f(0.3f, -0.5f, 0.8f),
        Eigen::Vector3f(-0.9f, 0.1f, 0.2f)}) {
    const Eigen::Vector3f n = direction.normalized();
    const auto [a, b] = tangentBasis(n);
    EXPECT_NEAR(a.norm(), 1.0f, 1e-6f);
    EXPECT_NEAR(b.norm(), 1.0f, 1e-6f);
    EXPECT_NEAR(a.dot(n), 0.0f, 1e-6f);
    EXPECT_NEAR(b.dot(n), 0.0f, 1e-6f);
    EXPECT_NEAR(a.dot(b), 0.0f, 1e-6f);
  }
}

// The rotation takes the bearing onto the optical axis; the inverse distance is clamped at the
// given minimum.
TEST(BearingAlignment, TurnsTheBearingOntoTheAxisAndClampsTheDistance) {
  const auto [identity, inverse] = bearingAlignment(0.0f, 0.0f, 2.0f, 0.001f);
  EXPECT_EQ(identity, Eigen::Matrix3f::Identity());
  EXPECT_EQ(inverse, 0.5f);
  // The distance 0.0001 is raised to the minimum 0.001, hence 1 / 0.001 = 1000.
  EXPECT_FLOAT_EQ(bearingAlignment(0.0f, 0.0f, 0.0001f, 0.001f).second, 1000.0f);
  // Within 0.001 rad of the axis nothing turns.
  EXPECT_EQ(bearingAlignment(0.0009f, 0.0f, 1.0f, 0.001f).first, Eigen::Matrix3f::Identity());

  for (const Eigen::Vector2f& point :
       {Eigen::Vector2f(0.4f, -0.2f), Eigen::Vector2f(-1.5f, 0.7f), Eigen::Vector2f(0.0f, 0.05f)}) {
    const auto [rotation, inverseDepth] = bearingAlignment(point.x(), point.y(), 4.0f, 0.001f);
    const Eigen::Vector3f bearing = Eigen::Vector3f(point.x(), point.y(), 1.0f).normalized();
    EXPECT_TRUE((rotation * bearing).isApprox(Eigen::Vector3f::UnitZ(), 1e-5f)) << point.transpose();
    EXPECT_TRUE((rotation.transpose() * rotation).isIdentity(1e-5f));
    // The inverse is 1 / 4 for every point, so the distance is not rescaled by the length of the
    // ray through x and y.
    EXPECT_EQ(inverseDepth, 0.25f);
  }
}

// WᵀW is the inverse of diag(P1 / a², |P0|_F / b² I), W upper triangular; a singular covariance
// gives non-finite weights, which the callers skip.
TEST(SqrtInformation, InvertsTheTwoBlocksAndFlagsASingularOne) {
  // Two row-major 3x3 blocks: rotation in the first nine values, translation in the last nine. The
  // weight matrix uses the opposite order, with translation at the top left.
  std::array<float, 18> blocks{};
  const Eigen::Matrix3f rotation = Eigen::Vector3f(1e-4f, 2e-4f, 4e-4f).asDiagonal();
  Eigen::Matrix3f translation;
  translation << 4e-4f, 1e-4f, 0, 1e-4f, 9e-4f, 2e-4f, 0, 2e-4f, 1e-3f;
  Eigen::Map<Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(blocks.data()) = rotation;
  Eigen::Map<Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(blocks.data() + 9) = translation;
  const float a = 0.25f;
  const float b = 0.1f;
  const Eigen::Matrix<float, 6, 6> w = sqrtInformationFromCovariances(blocks, a, b);
  Eigen::Matrix<float, 6, 6> covariance = Eigen::Matrix<float, 6, 6>::Zero();
  covariance.topLeftCorner<3, 3>() = translation / (a * a);
  // The rotation block counts only through its Frobenius norm, about 4.58e-4 here, so its three
  // axes get equal weight.
  covariance.bottomRightCorner<3, 3>() = rotation.norm() / (b * b) * Eigen::Matrix3f::Identity();
  EXPECT_TRUE((w.transpose() * w * covariance).isIdentity(1e-3f));
  EXPECT_TRUE(w.isUpperTriangular());

  std::array<float, 18> noOrientation = blocks;
  // A zero rotation block has norm 0, and inverting that cannot give finite weights; the
  // translation block stays valid.
  for (int i = 0; i < 9; ++i) noOrientation[i] = 0.0f;
  EXPECT_FALSE(sqrtInformationFromCovariances(noOrientation, 1.0f, 1.0f).allFinite());
}

}  // namespace
}  // namespace slam
