/*
 * Sets two poses at a chosen error from a measured relative pose and checks the residual, cost and
 * Jacobian blocks of the plain and the switchable pose graph constraint. TwoPoses holds the
 * geometry: place() moves pose a, record() and variables() then turn the current state into
 * evaluation input, so a pose must be placed before they are called. plain() runs the unswitched
 * constraint, whose result also serves as the reference that the switchable one must match after
 * scaling by s. Most checks run in float and double.
 */
#include "slam/optimization/residuals/pose_graph_constraints.h"

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/slam/optimization/jacobian_check.h"
#include "tests/slam/optimization/residuals/kind_cases.h"

namespace {

using test_support::RecordingContext;
using test_support::VariableSet;
using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

template <class Scalar>
class PoseGraphPrecision : public ::testing::Test {
 protected:
  // A base bound for values of about one; the tests multiply it where larger numbers or more
  // rounding come in.
  static constexpr double kTolerance = std::is_same<Scalar, float>::value ? 1e-5 : 1e-12;
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PoseGraphPrecision, Precisions);

// Entry (i, i) of a 6 x 6 matrix lies at 6i + i, so the ones go to 0, 7, 14 and on to 35.
std::array<float, 36> identity6() {
  std::array<float, 36> out{};
  for (int i = 0; i < 6; ++i) out[7 * i] = 1;
  return out;
}

// Pose b and a measured relative pose; pose a placed so that its error is `error` (translation
// part in the measured frame) with the rotation exact.
struct TwoPoses {
  TwoPoses() {
    const Eigen::Quaterniond qb =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 0.5).normalized()));
    const Eigen::Quaterniond qm =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(-1, 0.3, 1).normalized()));
    measuredRotation = qm;
    positionB = {0.5, -1.0, 2.0};
    orientationB = qb;
    // Has to come last: place() reads pose b and the measured rotation, which Eigen leaves
    // uninitialized until they are assigned above.
    place(Eigen::Vector3d::Zero(), qb * qm);
  }

  // Inverts the position error e = q_m⁻¹ (q_b⁻¹ (p_a - p_b) - t_m) for p_a, so a test can ask for
  // an error and get it: {3, 4, 0} gives position rows 3, 4, 0 under an identity weight. The
  // orientation is taken as given.
  void place(const Eigen::Vector3d& translationError, const Eigen::Quaterniond& qa) {
    orientationA = qa;
    positionA =
        positionB + orientationB * (measuredTranslation + measuredRotation * translationError);
  }

  // Serves both record types, which share these field names. Fields not set here, such as
  // switchWeight, are left to the caller.
  template <class Record>
  Record record(const std::array<float, 36>& weight) const {
    Record out{};
    out.translation = {measuredTranslation.x(), measuredTranslation.y(), measuredTranslation.z()};
    out.rotation = {measuredRotation.x(), measuredRotation.y(), measuredRotation.z(),
                    measuredRotation.w()};
    out.weight = weight;
    return out;
  }

  // Variables p_a, q_a, p_b, q_b (and the switch s when given), each free unless in `fixed`.
  std::vector<const slam::VariableBlock*> variables(VariableSet& set,
                                                    std::vector<double> switchValue = {},
                                                    const std::vector<bool>& fixed = {}) const {
    // A list that is not empty needs a flag for every variable added, five of them when a switch
    // value is given.
    const auto isFixed = [&](std::size_t k) { return !fixed.empty() && fixed[k]; };
    std::vector<const slam::VariableBlock*> out = {
        &set.add(test_support::values(positionA), false, isFixed(0)),
        &set.add({orientationA.x(), orientationA.y(), orientationA.z(), orientationA.w()}, true,
                 isFixed(1)),
        &set.add(test_support::values(positionB), false, isFixed(2)),
        &set.add({orientationB.x(), orientationB.y(), orientationB.z(), orientationB.w()}, true,
                 isFixed(3))};
    // The switch comes last, so the first four blocks line up with those of the plain constraint.
    if (!switchValue.empty()) out.push_back(&set.add(switchValue, false, isFixed(4)));
    return out;
  }

  Eigen::Vector3d measuredTranslation{0.4, 0.1, -0.3};
  Eigen::Quaterniond measuredRotation;
  Eigen::Vector3d positionA, positionB;
  Eigen::Quaterniond orientationA, orientationB;
};

// The variable set lives only for this call; what the tests use afterwards is the recorded context
// returned by value.
template <class Scalar>
RecordingContext<Scalar> plain(const TwoPoses& poses, const std::array<float, 36>& weight,
                               Scalar* cost = nullptr) {
  VariableSet set;
  const auto variables = poses.variables(set);
  RecordingContext<Scalar> context;
  const Scalar value = slam::evaluatePoseGraphConstraint<Scalar>(
      poses.record<ResidualBlock::PoseGraphConstraint>(weight), 0, set.state.data(),
      variables.data(), &context);
  if (cost) *cost = value;
  return context;
}

TYPED_TEST(PoseGraphPrecision, VanishesAtTheMeasurementForEitherSignOfTheQuaternion) {
  TwoPoses poses;
  const Eigen::VectorXd r = plain<TypeParam>(poses, identity6()).residuals[0].values;
  EXPECT_LT(r.cwiseAbs().maxCoeff(), this->kTolerance * 10);
  // Negating all four coefficients leaves the rotation the same, so the error must still vanish.
  poses.orientationA.coeffs() = -poses.orientationA.coeffs();
  const Eigen::VectorXd negated = plain<TypeParam>(poses, identity6()).residuals[0].values;
  EXPECT_LT(negated.cwiseAbs().maxCoeff(), this->kTolerance * 10);
}

// The rotation rows carry the sign of q_a, while the position rows do not depend on it. The cost
// sums squares and so stays the same.
TYPED_TEST(PoseGraphPrecision, NegatingQaNegatesTheRotationRows) {
  TwoPoses poses;
  poses.place({0.1, -0.2, 0.3}, poses.orientationA * Eigen::Quaterniond(Eigen::AngleAxisd(
                                                         0.2, Eigen::Vector3d::UnitY())));
  TypeParam cost, negatedCost;
  const Eigen::VectorXd r = plain<TypeParam>(poses, identity6(), &cost).residuals[0].values;
  poses.orientationA.coeffs() = -poses.orientationA.coeffs();
  const Eigen::VectorXd negated =
      plain<TypeParam>(poses, identity6(), &negatedCost).residuals[0].values;
  EXPECT_LT((negated.head(3) - r.head(3)).norm(), this->kTolerance);
  EXPECT_LT((negated.tail(3) + r.tail(3)).norm(), this->kTolerance);
  // Rules out rows near zero, for which the negation above would hold trivially.
  EXPECT_GT(r.tail(3).norm(), 0.1);
  EXPECT_NEAR(negatedCost, cost, this->kTolerance);
}

// 3² + 4² = 25, where a halved cost would give 12.5. The widened bound is 1 in float, still far
// from that.
TYPED_TEST(PoseGraphPrecision, CostIsTheSquaredNormNotHalved) {
  TwoPoses poses;
  poses.place({3, 4, 0}, poses.orientationA);
  TypeParam cost;
  plain<TypeParam>(poses, identity6(), &cost);
  EXPECT_NEAR(cost, 25.0, 1e5 * this->kTolerance);
}

// One off-diagonal entry shows the layout: index 18 = 6 * 3 + 0 adds e[3] to row 0. Read row by
// row it would be entry (3, 0) and change row 3 instead, which the check of the last five rows
// would catch. The rotation about (1, 1, 0) makes e[3] nonzero.
TYPED_TEST(PoseGraphPrecision, WeightIsColumnMajor) {
  TwoPoses poses;
  poses.place({0.3, -0.1, 0.2},
              poses.orientationA * Eigen::Quaterniond(Eigen::AngleAxisd(
                                       0.3, Eigen::Vector3d(1, 1, 0).normalized())));
  const Eigen::VectorXd e = plain<TypeParam>(poses, identity6()).residuals[0].values;
  std::array<float, 36> weight = identity6();
  weight[18] = 1;  // row 0, column 3
  const Eigen::VectorXd r = plain<TypeParam>(poses, weight).residuals[0].values;
  EXPECT_NEAR(r[0], e[0] + e[3], this->kTolerance);
  EXPECT_LT((r.tail(5) - e.tail(5)).norm(), this->kTolerance);
}

// The first six rows must be s times the plain residual, and the seventh (1 - s) c. With c = 2.5,
// s = 1 leaves the plain constraint, s = 0 drops it for a cost of 6.25, and s = 1.5 gives a
// seventh row of -1.25, so the switch is not clamped to 1.
TYPED_TEST(PoseGraphPrecision, SwitchScalesTheConstraintAndPaysForLettingGo) {
  TwoPoses poses;
  poses.place({0.3, -0.1, 0.2}, poses.orientationA * Eigen::Quaterniond(Eigen::AngleAxisd(
                                                         0.3, Eigen::Vector3d::UnitX())));
  const auto weight = test_support::weightMatrix<36>(6, 2, 3);
  // Evaluated at the same poses with the same weight, so its residual and blocks need only the
  // factor s to match.
  const RecordingContext<TypeParam> reference = plain<TypeParam>(poses, weight);
  const Eigen::VectorXd r = reference.residuals[0].values;
  const float c = 2.5f;
  auto record = poses.record<ResidualBlock::RobustPoseGraphConstraint>(weight);
  record.switchWeight = c;

  for (const double s : {1.0, 0.0, 1.5}) {
    SCOPED_TRACE(s);
    VariableSet set;
    const auto variables = poses.variables(set, {s});
    RecordingContext<TypeParam> context;
    const TypeParam cost = slam::evaluateRobustPoseGraphConstraint<TypeParam>(
        record, 0, set.state.data(), variables.data(), &context);
    const Eigen::VectorXd robust = context.residuals[0].values;
    ASSERT_EQ(robust.size(), 7);
    EXPECT_LT((robust.head(6) - s * r).norm(), this->kTolerance * 10 * (1 + r.norm()));
    EXPECT_NEAR(robust[6], (1 - s) * c, this->kTolerance);
    EXPECT_NEAR(cost, robust.squaredNorm(), this->kTolerance * 100 * (1 + cost));
    const auto& blocks = context.residuals[0].blocks;
    ASSERT_EQ(blocks.size(), 5u);
    for (int k = 0; k < 4; ++k) {
      const Eigen::MatrixXd& expected = reference.residuals[0].blocks[k].values;
      EXPECT_LT((blocks[k].values.topRows(6) - s * expected).cwiseAbs().maxCoeff(),
                this->kTolerance * 10 * (1 + expected.cwiseAbs().maxCoeff()));
      // The seventh row depends on the switch alone, so its derivatives by the poses are exactly
      // zero.
      EXPECT_EQ(blocks[k].values.row(6).norm(), 0.0);
    }
    // The switch column: the unscaled residual, then -c.
    EXPECT_LT((blocks[4].values.col(0).head(6) - r).norm(), this->kTolerance * 10);
    // 2.5 is exact in both precisions, so no tolerance is needed.
    EXPECT_EQ(blocks[4].values(6, 0), -static_cast<double>(c));
    if (s == 0.0) {
      EXPECT_NEAR(cost, c * c, this->kTolerance * 10);
    }
  }
}

// With the four pose variables fixed, the switch still has a derivative in all seven rows. Its
// block must start at the switch's own tangent offset.
TEST(RobustPoseGraphConstraint, OnlyAFreeSwitchGivesOneSevenByOneBlock) {
  TwoPoses poses;
  VariableSet set;
  const auto variables = poses.variables(set, {0.6}, {true, true, true, true, false});
  RecordingContext<double> context;
  slam::evaluateRobustPoseGraphConstraint<double>(
      poses.record<ResidualBlock::RobustPoseGraphConstraint>(identity6()), 0, set.state.data(),
      variables.data(), &context);
  ASSERT_EQ(context.residuals.size(), 1u);
  ASSERT_EQ(context.residuals[0].blocks.size(), 1u);
  EXPECT_EQ(context.residuals[0].blocks[0].values.rows(), 7);
  EXPECT_EQ(context.residuals[0].blocks[0].values.cols(), 1);
  EXPECT_EQ(context.residuals[0].blocks[0].firstColumn, variables[4]->tangentOffset);
}

}  // namespace
