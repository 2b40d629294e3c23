/*
 * Checks the closed-form triangulation of a point from two views, and the inverse-depth map,
 * against known points and numerical derivatives. Each triangulation test builds a transform from
 * view B to view A, passes one normalised coordinate pair per view, and reads the point back as
 * (x/z, y/z, 1/z) in view A. Fixed cases settle when the method succeeds, a rotated pair tests the
 * full geometry, and random noisy pairs test the derivative and its product. The inverse-depth
 * test applies the same style of differencing to first and second derivatives.
 */
#include "odometry/visual_update/two_view_triangulation.h"

#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/support/random_draws.h"

namespace odometry {
namespace {

// Builds the rigid transform [R t; 0 1], so that X_A = R X_B + t and the translation is the centre
// of view B in view A.
Eigen::Matrix4d pose(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = rotation;
  m.block<3, 1>(0, 3) = translation;
  return m;
}

struct SpotCase {
  // Becomes part of the test name, so it must be unique and purely alphanumeric for GoogleTest.
  const char* name;
  Eigen::Vector3d translation;
  Eigen::Vector2d a;
  Eigen::Vector2d b;
  bool succeeds;
  // Expected (x/z, y/z, 1/z) in view A; read only when succeeds is true.
  Eigen::Vector3d point;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const SpotCase& value, std::ostream* os) { *os << value.name; }

class TwoViewSpotValues : public ::testing::TestWithParam<SpotCase> {};

TEST_P(TwoViewSpotValues, AsStated) {
  const SpotCase& c = GetParam();
  // A start value far from every expected point, so a call that returns true without writing the
  // point fails the distance check.
  Eigen::Vector3d point = Eigen::Vector3d::Constant(-7);
  const Eigen::Matrix4d bToA = pose(Eigen::Matrix3d::Identity(), c.translation);
  ASSERT_EQ(triangulateTrack(c.a, c.b, bToA, point), c.succeeds);
  if (c.succeeds) {
    EXPECT_LT((point - c.point).norm(), 1e-12) << point.transpose();
  }
  // The derivative path decides the same way.
  Eigen::Matrix3d product;
  Eigen::Matrix<double, 3, 4> derivative;
  EXPECT_EQ(triangulateTrack(c.a, c.b, bToA, point, &product, &derivative), c.succeeds);
}

// With no rotation and a sideways baseline, depth is baseline over disparity: offAxis has 0.2 /
// (0.05 + 0.05) = 2, hence inverse depth 0.5. In diverging the rays would meet at depth -1, behind
// the views. The last two cases have both rays along the baseline itself, which leaves the depth
// undetermined.
INSTANTIATE_TEST_SUITE_P(
    Cases, TwoViewSpotValues,
    ::testing::Values(
        SpotCase{"ahead", {0.1, 0, 0}, {0, 0}, {-0.1, 0}, true, {0, 0, 1}},
        SpotCase{"diverging", {0.1, 0, 0}, {0, 0}, {0.1, 0}, false, Eigen::Vector3d::Zero()},
        SpotCase{"offAxis", {0.2, 0, 0}, {0.05, 0.02}, {-0.05, 0.02}, true, {0.05, 0.02, 0.5}},
        SpotCase{"shortBaseline", {0, 0, 0.0009}, {0, 0}, {0, 0}, false, Eigen::Vector3d::Zero()},
        SpotCase{"parallel", {0, 0, 0.1}, {0, 0}, {0, 0}, false, Eigen::Vector3d::Zero()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TwoViewTriangulation, PointInViewAOfARotatedPair) {
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, -1, 0.2).normalized()).toRotationMatrix();
  const Eigen::Vector3d t(0.11, -0.02, 0.01);
  const Eigen::Vector3d X(0.4, -0.3, 3.2);  // in view A
  // Inverts X = R XB + t, so both coordinate pairs see exactly the same point and only rounding
  // separates the result from (0.125, -0.09375, 0.3125).
  const Eigen::Vector3d XB = R.transpose() * (X - t);
  Eigen::Vector3d point;
  ASSERT_TRUE(triangulateTrack(X.head<2>() / X.z(), XB.head<2>() / XB.z(), pose(R, t), point));
  EXPECT_LT((point - Eigen::Vector3d(X.x() / X.z(), X.y() / X.z(), 1 / X.z())).norm(), 1e-13);
}

// Central differences of the point with respect to the four coordinates, on random rigs and
// noisy coordinates (the rays then miss each other and every term of the closed form counts).
TEST(TwoViewTriangulation, DerivativeAgreesWithCentralDifferences) {
  std::mt19937 generator(3);
  std::normal_distribution<double> normal;
  int checked = 0;
  for (int trial = 0; trial < 50; ++trial) {
    const double angle = 0.3 * normal(generator);
    const Eigen::Matrix3d R =
        Eigen::AngleAxisd(angle, test_support::drawVector<3>(normal, generator).normalized())
            .toRotationMatrix();
    const Eigen::Vector3d d = test_support::drawVector<3>(normal, generator);
    const Eigen::Vector3d t(0.1 + 0.05 * d.x(), 0.03 * d.y(), 0.03 * d.z());
    Eigen::Vector3d X = test_support::drawVector<3>(normal, generator);
    // Keeps the depth at 2 or more, well in front of both views for a baseline of about 0.1.
    X.z() = 2 + 4 * std::abs(X.z());
    const Eigen::Vector3d XB = R.transpose() * (X - t);
    Eigen::Vector4d coordinates;
    // View A first, then view B: run splits the vector in this order, and the columns of J follow
    // it.
    coordinates << X.head<2>() / X.z(), XB.head<2>() / XB.z();
    coordinates += 0.002 * test_support::drawVector<4>(normal, generator);
    const Eigen::Matrix4d bToA = pose(R, t);
    const auto run = [&](const Eigen::Vector4d& c, Eigen::Vector3d& point, Eigen::Matrix3d* product,
                         Eigen::Matrix<double, 3, 4>* derivative) {
      return triangulateTrack(c.head<2>(), c.tail<2>(), bToA, point, product, derivative);
    };
    Eigen::Vector3d point;
    Eigen::Matrix3d product;
    Eigen::Matrix<double, 3, 4> J;
    // Noise can leave a pair without a valid point; such trials are skipped, and the count after
    // the loop keeps the skips from emptying the test.
    if (!run(coordinates, point, &product, &J)) continue;
    ++checked;
    const double h = 1e-6;
    Eigen::Matrix<double, 3, 4> numeric;
    for (int i = 0; i < 4; ++i) {
      Eigen::Vector4d plus = coordinates, minus = coordinates;
      plus(i) += h;
      minus(i) -= h;
      Eigen::Vector3d pointPlus, pointMinus;
      ASSERT_TRUE(run(plus, pointPlus, nullptr, nullptr));
      ASSERT_TRUE(run(minus, pointMinus, nullptr, nullptr));
      numeric.col(i) = (pointPlus - pointMinus) / (2 * h);
    }
    EXPECT_LT((J - numeric).norm(), 1e-6 * numeric.norm()) << trial << "\n" << J << "\n" << numeric;
    // The spread is J Jᵀ, exactly symmetric.
    const Eigen::Matrix3d expected = J * J.transpose();
    EXPECT_LT((product - expected).norm(), 1e-14 * expected.norm());
    // Compared without tolerance: mirrored entries must be equal to the bit, which the norm check
    // above would not show.
    EXPECT_TRUE(product == product.transpose());
  }
  EXPECT_GT(checked, 40);
}

// With q = (x/z, y/z, 1/z), a second application gives (x/z) / (1/z) = x and 1 / (1/z) = z, so one
// function serves both directions.
TEST(InverseDepth, IsItsOwnInverseWithExactDerivatives) {
  const Eigen::Vector3d X(0.7, -1.3, 2.9);
  Eigen::Vector3d q, back;
  Eigen::Matrix3d D;
  std::array<Eigen::Matrix3d, 3> H;
  toInverseDepth(X, q, &D, &H);
  toInverseDepth(q, back);
  EXPECT_LT((back - X).norm(), 1e-15);
  const double h = 1e-5;
  for (int i = 0; i < 3; ++i) {
    Eigen::Vector3d plus = X, minus = X, qPlus, qMinus;
    plus(i) += h;
    minus(i) -= h;
    Eigen::Matrix3d DPlus, DMinus;
    toInverseDepth(plus, qPlus, &DPlus);
    toInverseDepth(minus, qMinus, &DMinus);
    // Column i of D holds the derivative of all three outputs with respect to X_i.
    EXPECT_LT(((qPlus - qMinus) / (2 * h) - D.col(i)).norm(), 1e-9);
    // Row m of D changes along X_i by the Hessian of output m.
    const Eigen::Matrix3d dD = (DPlus - DMinus) / (2 * h);
    for (int m = 0; m < 3; ++m) EXPECT_LT((dD.row(m).transpose() - H[m].col(i)).norm(), 1e-9);
  }
  for (const Eigen::Matrix3d& hessian : H) EXPECT_TRUE(hessian == hessian.transpose());
}

}  // namespace
}  // namespace odometry
