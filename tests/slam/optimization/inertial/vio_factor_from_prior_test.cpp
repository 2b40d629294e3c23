#include "slam/optimization/inertial/vio_factor_from_prior.h"

#include <cstring>
#include <stdexcept>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "slam/optimization/core/problem_adapter.h"
#include "slam/optimization/residuals/vio_factor.h"
#include "tests/slam/optimization/inertial/inertial_fixtures.h"

namespace {

using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;
using test_support::InertialRandom;
using test_support::KeyFrameState;

using Coordinates = Eigen::Matrix<double, 26, 1>;
using Jacobian = Eigen::Matrix<double, 26, 30>;

// The VIO factor residual through the problem's residual kernel.
Coordinates residualOf(const slam::VioFactorData& data, const KeyFrameState& a,
                       const KeyFrameState& b) {
  slam::ProblemAdapter::ResidualBlock::VioFactor record{};
  record.referenceRotation = data.referenceRotation;
  record.gravityBasis = data.gravityBasis;
  record.sqrtInformation = data.sqrtInformation;
  record.offset = data.offset;
  Coordinates r;
  slam::vioFactorResidualKernel<double>(record, test_support::blockValues(a, b), r.data(), {});
  return r;
}

// The factor with M = I and c = 0 made at (a, b): its residual is the coordinate vector x.
slam::VioFactorData identityFactor(const KeyFrameState& a, const KeyFrameState& b) {
  slam::VioFactorData data{};
  MatrixXd none = MatrixXd::Identity(30, 30);
  EXPECT_TRUE(slam::makeVioFactor(a.pose, a.state.data(), b.pose, b.state.data(), none,
                                  VectorXd::Zero(30), data));
  Eigen::Map<Eigen::Matrix<double, 26, 26>>(data.sqrtInformation.data()).setIdentity();
  std::fill(data.offset.begin(), data.offset.end(), 0.0);
  return data;
}

// x at (a, b) and ∂x/∂(tangent coordinates of b, then of a) by central differences.
struct CoordinateChange {
  CoordinateChange(const KeyFrameState& a, const KeyFrameState& b) {
    const slam::VioFactorData identity = identityFactor(a, b);
    x0 = residualOf(identity, a, b);
    const double h = 1e-6;
    for (int j = 0; j < 30; ++j) {
      const auto at = [&](double step) {
        return j < 15 ? residualOf(identity, a, test_support::moved(b, j, step))
                      : residualOf(identity, test_support::moved(a, j - 15, step), b);
      };
      jacobian.col(j) = (at(h) - at(-h)) / (2 * h);
    }
    pseudoInverse = MatrixXd(jacobian).completeOrthogonalDecomposition().pseudoInverse();
  }

  Coordinates x0;
  Jacobian jacobian;
  Eigen::Matrix<double, 30, 26> pseudoInverse;
};

struct PriorCase {
  explicit PriorCase(unsigned seed) : random(seed), a(random.state()), b(random.state()) {
    const MatrixXd root = MatrixXd::NullaryExpr(30, 30, [&] { return random.normal(); });
    information = root * root.transpose() + MatrixXd::Identity(30, 30);
    vector = VectorXd::NullaryExpr(30, [&] { return random.normal(); });
  }

  bool make(slam::VioFactorData& out) const {
    return slam::makeVioFactor(a.pose, a.state.data(), b.pose, b.state.data(), information, vector,
                               out);
  }

  InertialRandom random;
  KeyFrameState a, b;
  MatrixXd information;
  VectorXd vector;
};

Eigen::Map<const Eigen::Matrix<double, 26, 26>> sqrtInformation(const slam::VioFactorData& d) {
  return Eigen::Map<const Eigen::Matrix<double, 26, 26>>(d.sqrtInformation.data());
}
Eigen::Map<const Coordinates> offset(const slam::VioFactorData& d) {
  return Eigen::Map<const Coordinates>(d.offset.data());
}

TEST(VioFactorFromPrior, AtAnUnturnedKeyFrameTheBasisIsTheHorizontalAxes) {
  PriorCase c(31);
  c.a.pose.rotation = Eigen::Quaterniond::Identity();
  slam::VioFactorData out;
  ASSERT_TRUE(c.make(out));
  const std::array<double, 6> expected = {0, -1, 0, -1, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(out.gravityBasis[i], expected[i]) << i;
  const Eigen::Quaterniond reference = c.a.pose.rotation.conjugate() * c.b.pose.rotation;
  EXPECT_LT(
      (test_support::quaternionOf(out.referenceRotation).coeffs() - reference.coeffs()).norm(),
      1e-15);
}

TEST(VioFactorFromPrior, WithAZeroVectorTheResidualVanishesAtTheStates) {
  PriorCase c(32);
  c.vector.setZero();
  slam::VioFactorData out;
  ASSERT_TRUE(c.make(out));
  const Eigen::Matrix<double, 26, 26> m = sqrtInformation(out);
  EXPECT_EQ(m.triangularView<Eigen::StrictlyLower>().toDenseMatrix(),
            (Eigen::Matrix<double, 26, 26>::Zero()));
  EXPECT_LT(residualOf(out, c.a, c.b).norm(), 1e-10 * offset(out).norm());
}

TEST(VioFactorFromPrior, TheInformationOfTheCoordinatesThemselvesGivesTheIdentity) {
  PriorCase c(33);
  const CoordinateChange change(c.a, c.b);
  c.information = change.jacobian.transpose() * change.jacobian;
  slam::VioFactorData out;
  ASSERT_TRUE(c.make(out));
  EXPECT_LT(
      (sqrtInformation(out) - Eigen::Matrix<double, 26, 26>::Identity()).cwiseAbs().maxCoeff(),
      1e-6);
  const Coordinates expected = -change.x0 - change.pseudoInverse.transpose() * c.vector;
  EXPECT_LT((offset(out) - expected).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(VioFactorFromPrior, TheSquaredResidualIsTheDoubledQuadraticModel) {
  for (unsigned seed : {34u, 35u}) {
    const PriorCase c(seed);
    const CoordinateChange change(c.a, c.b);
    slam::VioFactorData out;
    ASSERT_TRUE(c.make(out));
    InertialRandom random(seed);
    double firstDifference = 0;
    for (int trial = 0; trial < 5; ++trial) {
      const Coordinates x = change.x0 + random.matrix<26, 1>(0.5);
      const Eigen::Matrix<double, 30, 1> delta = change.pseudoInverse * (x - change.x0);
      const double model = delta.dot(c.information * delta) - 2 * c.vector.dot(delta);
      const double squared = (offset(out) + sqrtInformation(out) * x).squaredNorm();
      const double difference = squared - model;
      if (trial == 0) firstDifference = difference;
      EXPECT_NEAR(difference, firstDifference, 1e-8 * std::max(std::abs(model), squared))
          << "trial " << trial;
    }
  }
}

TEST(VioFactorFromPrior, EqualPosesWithEqualVelocitiesKeepOnlyTheVelocity) {
  PriorCase c(36);
  c.b.pose = c.a.pose;
  for (int i = 0; i < 3; ++i) c.b.state[i] = c.a.state[i];
  c.vector.setZero();
  slam::VioFactorData out;
  ASSERT_TRUE(c.make(out));
  // With a zero vector c = -M x0.
  const Coordinates x0 = sqrtInformation(out).triangularView<Eigen::Upper>().solve(-offset(out));
  EXPECT_LT(x0.segment<6>(2).norm(), 1e-12);
  EXPECT_NEAR(x0.segment<3>(8).norm(), Eigen::Map<const Vector3d>(c.a.state.data()).norm(), 1e-9);
}

TEST(VioFactorFromPrior, AnInformationWithoutFullRankOnTheKeptDirectionsIsRefused) {
  PriorCase c(37);
  slam::VioFactorData out;
  test_support::InertialRandom random(38);
  random.fill(out.offset);
  const slam::VioFactorData before = out;
  c.information.setZero();
  EXPECT_FALSE(c.make(out));
  // Nor is a rank-one information positive definite on the 26 kept directions.
  const VectorXd v = VectorXd::NullaryExpr(30, [&] { return random.normal(); });
  c.information = v * v.transpose();
  EXPECT_FALSE(c.make(out));
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);

  EXPECT_THROW(slam::makeVioFactor(c.a.pose, c.a.state.data(), c.b.pose, c.b.state.data(),
                                   MatrixXd::Identity(29, 29), c.vector, out),
               std::invalid_argument);
  EXPECT_THROW(slam::makeVioFactor(c.a.pose, c.a.state.data(), c.b.pose, c.b.state.data(),
                                   MatrixXd::Identity(30, 30), VectorXd::Zero(26), out),
               std::invalid_argument);
}

}  // namespace
