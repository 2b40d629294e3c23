/*
 * Tests the reprojection evaluators, with and without a depth observation, by calling them on
 * hand-built records and reading what they hand to a recording context. ReprojectionVariables owns
 * the state and its five blocks, evaluate runs one record over them, and depthResidual does the
 * same for a depth record through identity transforms. Expected values come from central
 * differences, closed formulas or a second evaluation. The last test covers every residual kind
 * and looks only at the order of context calls when one of them throws.
 */
#include "slam/optimization/residuals/reprojection_residuals.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/slam/optimization/jacobian_check.h"
#include "tests/slam/optimization/residuals/kind_cases.h"

namespace {

using test_support::CaseState;
using test_support::RecordingContext;
using test_support::VariableSet;

template <class Scalar>
class ReprojectionPrecision : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ReprojectionPrecision, Precisions);

// The five variables of a reprojection at the shared test state.
struct ReprojectionVariables {
  // The second argument of add marks a rotation, the third a fixed variable. Only the two camera
  // blocks can be fixed here, so with fixCamera set three free blocks remain.
  explicit ReprojectionVariables(const CaseState& state, bool fixCamera = false) {
    set.skip(1, 2);
    blocks = {&set.add(test_support::values(state.positionI), false, false),
              &set.add(state.orientationI, true, false),
              &set.add(test_support::values(state.point), false, false),
              &set.add(state.cameraTranslation, false, fixCamera),
              &set.add(state.cameraRotation, true, fixCamera)};
  }
  VariableSet set;
  // The tests index this by position: 0 body position, 1 body orientation, 2 point, 3 camera
  // translation, 4 camera rotation. The entries are the addresses that add returned, so a copy of
  // this struct would still point at the original's blocks.
  std::vector<const slam::VariableBlock*> blocks;
};

// A threshold of 0 selects the trivial loss, for which the returned cost is ½|r|². A null context
// asks for the cost alone. Residual and Jacobian blocks are not returned but have to be read from
// the context.
template <class Scalar>
Scalar evaluate(const slam::ProblemAdapter::ResidualBlock::ReprojectionError& record,
                const ReprojectionVariables& variables, float threshold,
                slam::EvaluationContext<Scalar>* context) {
  return slam::evaluateReprojectionError<Scalar>(record, 0, variables.set.state.data(),
                                                 variables.blocks.data(),
                                                 test_support::weightsWithLoss(threshold), context);
}

// Builds [v]×, so that cross(v) * w equals v × w. The comma initializer fills row by row: v = (0,
// 0, 1) gives the rows (0, -1, 0), (1, 0, 0), (0, 0, 0), which take (1, 0, 0) to (0, 1, 0).
Eigen::Matrix3d cross(const Eigen::Vector3d& v) {
  Eigen::Matrix3d out;
  out << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return out;
}

TEST(ReprojectionError, CameraBlocksLeaveTheMotionCorrectionOut) {
  // With x = (I + S)(R_c y + t_c) + u v, the true derivatives by t_c and q_c carry (I + S); the
  // blocks the problem relies on are the uncorrected W Jπ and W Jπ ∂(R_c y)/∂δ.
  const double motion[6] = {0.3, -0.2, 0.5, 1.0, 0.2, -0.4};
  const float timeOffset = 0.02f;
  const auto record = test_support::reprojectionRecord(motion, timeOffset);
  const CaseState state(Eigen::Vector3d::Zero());
  ReprojectionVariables variables(state);
  RecordingContext<double> context;
  evaluate<double>(record, variables, 0, &context);
  const auto& blocks = context.residuals.at(0).blocks;
  ASSERT_EQ(blocks.size(), 5u);

  // I + S can always be inverted, since its determinant is 1 + |s|² for a skew S. Here s is 0.02 ·
  // (0.3, -0.2, 0.5) = (0.006, -0.004, 0.01), so the correction changes the derivatives by up to
  // about one percent.
  const Eigen::Matrix3d correction =
      Eigen::Matrix3d::Identity() +
      static_cast<double>(timeOffset) * cross(Eigen::Vector3d(motion[0], motion[1], motion[2]));
  // Central differences by t_c, then the correction taken off on the right.
  const auto residualAt = [&](const Eigen::VectorXd& values) {
    // A fresh context for each evaluation keeps the wanted residual at index 0. The result is
    // copied into a Vector2d because the context ends with the call.
    RecordingContext<double> moved;
    slam::evaluateReprojectionError<double>(record, 0, values.data(), variables.blocks.data(),
                                            test_support::weightsWithLoss(0), &moved);
    return Eigen::Vector2d(moved.residuals[0].values);
  };
  Eigen::Matrix<double, 2, 3> byTranslation;
  const double h = 1e-6;
  for (int i = 0; i < 3; ++i) {
    byTranslation.col(i) =
        (residualAt(test_support::steppedState(variables.set.state, *variables.blocks[3], i, h)) -
         residualAt(test_support::steppedState(variables.set.state, *variables.blocks[3], i, -h))) /
        (2 * h);
  }
  // By the chain rule the measured derivative is W Jπ (I + S). Matrices do not commute, so only a
  // product with the inverse on the right leaves W Jπ.
  const Eigen::Matrix<double, 2, 3> uncorrected = byTranslation * correction.inverse();
  EXPECT_LT((blocks[3].values - uncorrected).cwiseAbs().maxCoeff(),
            1e-6 * uncorrected.cwiseAbs().maxCoeff());
  // Guards the check above: if the correction were too small to notice, both forms would pass. The
  // block must differ from the true derivative by more than a thousandth, while it matches the
  // uncorrected one to a millionth.
  EXPECT_GT((blocks[3].values - byTranslation).cwiseAbs().maxCoeff(),
            1e-3 * uncorrected.cwiseAbs().maxCoeff());

  // q_c ⊗ Exp(2δ) moves R_c y by -2 R_c [y]× δ.
  const Eigen::Quaterniond body = test_support::quaternionOf(state.orientationI.data());
  const Eigen::Quaterniond camera = test_support::quaternionOf(state.cameraRotation.data());
  // The point in the body frame. The conjugate undoes the rotation only because the orientation is
  // a unit quaternion.
  const Eigen::Vector3d y = body.conjugate() * (state.point - state.positionI);
  // Built from the translation block instead of differences of its own: a change of R_c y acts on
  // the residual just as a change of t_c does. The factor follows from (2δ) × y = -2 [y]× δ.
  const Eigen::Matrix<double, 2, 3> byRotation =
      uncorrected * (-2.0 * camera.toRotationMatrix() * cross(y));
  EXPECT_LT((blocks[4].values - byRotation).cwiseAbs().maxCoeff(),
            1e-6 * byRotation.cwiseAbs().maxCoeff());
}

TYPED_TEST(ReprojectionPrecision, HuberLossScalesResidualAndBlocksBeyondItsThreshold) {
  const auto record = test_support::reprojectionRecord(nullptr, 0);
  const CaseState state(Eigen::Vector3d::Zero());
  ReprojectionVariables variables(state);
  RecordingContext<TypeParam> trivial;
  const TypeParam half = evaluate<TypeParam>(record, variables, 0, &trivial);
  const Eigen::VectorXd r = trivial.residuals[0].values;
  const double norm = r.norm();
  // Makes the smaller threshold, norm / 3, greater than 1 and so well away from 0, which would
  // select the trivial loss.
  ASSERT_GT(norm, 3.0);

  // The first threshold puts the residual beyond the quadratic range, the second keeps it inside,
  // where cost, residual and blocks must stay as they were.
  for (const double threshold : {norm / 3, 2 * norm}) {
    SCOPED_TRACE(threshold);
    RecordingContext<TypeParam> robust;
    const TypeParam cost =
        evaluate<TypeParam>(record, variables, static_cast<float>(threshold), &robust);
    // The evaluator receives the threshold as a float, so the expected values use the same rounded
    // number.
    const double c = static_cast<float>(threshold);
    const bool beyond = norm > c;
    const double scale = beyond ? std::sqrt(c / norm) : 1.0;
    const double tolerance = std::is_same<TypeParam, float>::value ? 1e-5 : 1e-12;
    // With norm 6 and c = 2 the cost is 2·6 - 2²/2 = 10 instead of 18. The residual shrinks by
    // √(2/6) ≈ 0.577, so half its squared norm is 6: beyond the threshold the cost cannot be
    // recomputed from the scaled residual.
    EXPECT_NEAR(cost, beyond ? c * norm - c * c / 2 : static_cast<double>(half),
                tolerance * std::abs(static_cast<double>(half)));
    EXPECT_LT((robust.residuals[0].values - scale * r).norm(), tolerance * norm);
    ASSERT_EQ(robust.residuals[0].blocks.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
      const Eigen::MatrixXd& expected = trivial.residuals[0].blocks[k].values;
      EXPECT_LT((robust.residuals[0].blocks[k].values - scale * expected).cwiseAbs().maxCoeff(),
                tolerance * expected.cwiseAbs().maxCoeff())
          << "block " << k;
    }
    // Without a context the same robust cost.
    EXPECT_EQ(evaluate<TypeParam>(record, variables, static_cast<float>(threshold), nullptr), cost);
  }
}

TEST(ReprojectionError, FixedValuesAreReadFromTheCallersStorage) {
  const auto record = test_support::reprojectionRecord(nullptr, 0);
  const CaseState state(Eigen::Vector3d::Zero());
  ReprojectionVariables free(state);
  ReprojectionVariables fixedCamera(state, true);
  const double expected = evaluate<double>(record, free, 0, nullptr);
  // Point the fixed records at state entries that hold other numbers: still the caller's values.
  auto& translation = const_cast<slam::VariableBlock&>(*fixedCamera.blocks[3]);
  auto& rotation = const_cast<slam::VariableBlock&>(*fixedCamera.blocks[4]);
  // An evaluator that read fixed variables through their offset into the state would now pick up
  // the wrong numbers, and the cost would change.
  translation.ambientOffset = 0;
  rotation.ambientOffset = 0;
  RecordingContext<double> context;
  EXPECT_EQ(evaluate<double>(record, fixedCamera, 0, &context), expected);
  EXPECT_EQ(context.residuals[0].blocks.size(), 3u);
}

TYPED_TEST(ReprojectionPrecision, APointInTheCameraPlaneGivesANonFiniteCost) {
  const auto record = test_support::reprojectionRecord(nullptr, 0);
  CaseState state(Eigen::Vector3d::Zero());
  // Identity camera transform and a point level with the body origin: z = 0.
  state.cameraTranslation = {0, 0, 0};
  state.cameraRotation = {0, 0, 0, 1};
  state.orientationI = {0, 0, 0, 1};
  // Adding 0 keeps the z of positionI bit for bit, so taking the position off again leaves exactly
  // 0 and no rounding remnant. The division by depth then gives infinity or NaN, and isfinite
  // rejects both.
  state.point = state.positionI + Eigen::Vector3d(0.5, 0.2, 0);
  ReprojectionVariables variables(state);
  EXPECT_FALSE(std::isfinite(evaluate<TypeParam>(record, variables, 0, nullptr)));
}

// A depth observation through identity transforms: the camera-frame point is p itself.
template <class Scalar>
Eigen::Vector3d depthResidual(const Eigen::Vector3d& point,
                              std::vector<Eigen::MatrixXd>* blocks = nullptr) {
  slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth record{};
  record.rayRotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  record.weight = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // With a zero measured inverse depth and identity weight, the third residual row is the inverse
  // depth itself: 0.5 for a point at depth 2.
  record.inverseDepth = 0;
  record.bodyToCamera = util::Transform::identity();
  VariableSet set;
  const std::vector<const slam::VariableBlock*> variables = {
      &set.add({0, 0, 0}, false, false), &set.add({0, 0, 0, 1}, true, false),
      &set.add(test_support::values(point), false, false)};
  RecordingContext<Scalar> context;
  slam::evaluateReprojectionErrorWithDepth<Scalar>(record, 0, set.state.data(), variables.data(),
                                                   test_support::weightsWithLoss(0), &context);
  if (blocks) {
    for (const auto& block : context.residuals[0].blocks) blocks->push_back(block.values);
  }
  return context.residuals[0].values;
}

TYPED_TEST(ReprojectionPrecision, DepthAtMostEpsilonIsClampedInTheResidualOnly) {
  // Compared exactly, hence one constant per precision. Floats just below 1000 lie about 6.1e-5
  // apart, so 1/ε rounds further from 1000 in float than in double.
  const double expectedInverse =
      std::is_same<TypeParam, float>::value ? 999.9999389648438 : 999.999952502551;
  // The float literal is widened on purpose: it is slightly above the double 0.001, and only this
  // value meets the boundary exactly.
  const double epsilon = 0.001f;
  // At ε exactly, below it and at 0: h = ε and ι = 1/ε.
  for (const double depth : {epsilon, 0.0005, 0.0, -2.0}) {
    SCOPED_TRACE(depth);
    std::vector<Eigen::MatrixXd> blocks;
    const Eigen::Vector3d r = depthResidual<TypeParam>({0.002, -0.001, depth}, &blocks);
    EXPECT_EQ(r[2], expectedInverse);
    EXPECT_NEAR(r[0], 0.002 / epsilon, 1e-5);
    EXPECT_NEAR(r[1], -0.001 / epsilon, 1e-5);
    // The point's block is the unclamped derivative at the actual depth (ε where it is 0).
    const double g2 = depth == 0 ? epsilon : depth;
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_TRUE(blocks[2].allFinite());
    // At depth 0.0005 the residual holds about 1000, yet this entry is -1/0.0005² = -4,000,000. At
    // depth -2 the residual is the same and the entry is -0.25.
    EXPECT_NEAR(blocks[2](2, 2), -1 / (g2 * g2), 1e-5 / (g2 * g2));
    EXPECT_NEAR(blocks[2](0, 0), 1 / g2, 1e-5 / std::abs(g2));
  }
  // Above ε the residual is unclamped.
  const Eigen::Vector3d r = depthResidual<TypeParam>({0.3, 0.1, 2.0});
  EXPECT_NEAR(r[2], 0.5, 1e-7);
  EXPECT_NEAR(r[0], 0.15, 1e-7);
}

// A context whose addJacobianBlock throws.
template <class Scalar>
class ThrowingContext : public RecordingContext<Scalar> {
 public:
  void addJacobianBlock(const slam::JacobianBlockView<Scalar>& block) override {
    // Recorded before the throw, so that the refused block still appears in the list of calls.
    RecordingContext<Scalar>::addJacobianBlock(block);
    throw std::runtime_error("full");
  }
};

TEST(ResidualKinds, EndResidualRunsWhenAJacobianBlockThrows) {
  for (const auto& kind : test_support::everyKind(CaseState(Eigen::Vector3d::Zero()))) {
    SCOPED_TRACE(kind.name);
    test_support::KindVariables variables(kind);
    ThrowingContext<double> context;
    EXPECT_THROW(kind.full(variables.set.state.data(), variables.blocks.data(), &context),
                 std::runtime_error);
    // The comparison is exact: after the throw no second block is offered and no further residual
    // begun, also for a kind with several residuals, but the one already begun is still ended.
    const std::vector<std::string> expected = {"beginResidual", "addJacobianBlock", "endResidual"};
    EXPECT_EQ(context.calls, expected);
  }
}

}  // namespace
