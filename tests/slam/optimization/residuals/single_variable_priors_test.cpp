/*
 * Tests the priors that act on one variable, and the store that picks their evaluator by record
 * type. The helpers at the top build one record each, and kinds() wraps them with a value into
 * evaluators of a common signature, which the SingleVariablePriors tests loop over for
 * derivatives, cost and fixed variables. The tests after that check single priors against closed
 * formulas. The last one drives the store by block index and by type and index.
 */
#include "slam/optimization/residuals/single_variable_priors.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/optimization/residuals/residual_block_store.h"
#include "tests/slam/optimization/jacobian_check.h"
#include "tests/support/error_text.h"

namespace {

using slam::ProblemAdapter;
using test_support::RecordingContext;
using test_support::VariableSet;

// Returns x, y, z, w, the order the state uses, whereas Eigen's four-number constructor takes w
// first. AngleAxis needs a unit axis, hence the normalization, which lets callers pass any
// non-zero axis. ({0, 0, 1}, 0.4) gives about (0, 0, 0.199, 0.980).
std::vector<double> quaternion(const Eigen::Vector3d& axis, double angle) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  return {q.x(), q.y(), q.z(), q.w()};
}

const slam::NoiseWeights& weights() {
  // Built on the first call and kept until the program ends, so the returned reference may be held
  // for as long as a test needs it.
  static const slam::NoiseWeights defaults = slam::NoiseWeights::fromDefaults();
  return defaults;
}

ProblemAdapter::Vector3Prior vector3Prior() {
  // The mean comes first, then the weight column by column: its first column is (2, 0.1, 0). The
  // weight is not symmetric, so an evaluator that applied its transpose would give other numbers.
  return {{0.5, -1.0, 2.0}, {2, 0.1, 0, 0.3, 1.5, 0.2, 0, -0.4, 3}, nullptr};
}

// The mean must have at least four entries, as they are read without a check.
ProblemAdapter::Vector4Prior vector4Prior(const std::vector<double>& mean) {
  return {{mean[0], mean[1], mean[2], mean[3]},
          {1.5, 0.1, 0, 0.2, 0, 2, 0.3, 0, 0.1, 0, 1, 0, 0, 0.4, 0, 0.7},
          nullptr};
}

// Axes orthogonal to the world vertical, seen from the identity.
ProblemAdapter::ResidualBlock::GravityPrior gravityPrior() {
  return {{1, 0, 0, 0, 1, 0}, {0, 0, 1}, {0, 0, 0}, {3, 0.5, 0.5, 2}, nullptr};
}

ProblemAdapter::ResidualBlock::GaugeFixConstraint gaugeFix(const std::vector<double>& reference) {
  // The record keeps its reference in single precision, and brace initialization refuses an
  // implicit narrowing from double. The stored quaternion therefore differs from the argument by
  // float rounding, and tests that need an exact match must read it back from the record.
  return {{float(reference[0]), float(reference[1]), float(reference[2]), float(reference[3])},
          nullptr};
}

// Evaluators of one record at a variable, in both precisions.
struct Kind {
  // More than a label: FixedVariablesGiveNoJacobianBlock picks its expected calls by this name, so
  // a renamed kind needs the same change there.
  std::string name;
  std::function<float(const double*, const slam::VariableBlock&, slam::EvaluationContext<float>*)>
      single;
  std::function<double(const double*, const slam::VariableBlock&, slam::EvaluationContext<double>*)>
      full;
  std::vector<double> values;
  // Says whether the values form a unit quaternion, which then has three tangent directions
  // instead of four. Vector4Prior needs the flag because the same evaluator serves orientations
  // and plain vectors.
  bool isRotation;
};

// Turns one generic evaluator into a float and a double function; the scalar is deduced from the
// type of the context pointer. That also works for a null context, because the wrapper's parameter
// already has the typed pointer. Record and evaluator are captured by value, so the functions
// outlive the arguments. The 3 is the first row, which a test below expects back.
template <class Record, class Evaluate>
Kind kind(const std::string& name, const Record& record, Evaluate evaluate,
          std::vector<double> values, bool isRotation) {
  return {name,
          [record, evaluate](const double* state, const slam::VariableBlock& variable,
                             slam::EvaluationContext<float>* context) {
            return evaluate(record, 3, state, variable, weights(), context);
          },
          [record, evaluate](const double* state, const slam::VariableBlock& variable,
                             slam::EvaluationContext<double>* context) {
            return evaluate(record, 3, state, variable, weights(), context);
          },
          std::move(values), isRotation};
}

// Every kind at a generic value.
std::vector<Kind> kinds() {
  // No mean is given, so these priors pull towards zero. The argument is 1 for the variant that
  // leaves the biases alone and 0 for the full prior.
  const auto velocityAndBiases = [](int velocityOnly) {
    return ProblemAdapter::VelocityAndBiasesPrior{velocityOnly, nullptr};
  };
  // The angle of 0.9 about a skew axis is away from all the reference orientations used below, so
  // no residual vanishes by symmetry and hides a wrong derivative.
  const std::vector<double> tilted = quaternion({0.3, -0.8, 0.5}, 0.9);
  // Velocity in entries 0 to 2, then two biases of three entries each.
  const std::vector<double> biases = {0.3, -0.2, 1.1, 0.01, -0.02, 0.005, 0.1, 0.2, -0.3};
  return {
      kind(
          "Vector3Prior", vector3Prior(),
          [](auto&&... arguments) { return slam::evaluateVector3Prior(arguments...); },
          {1.0, 2.0, -0.5}, false),
      kind(
          "Vector4Prior on an orientation", vector4Prior(quaternion({1, 0, 0}, 0.2)),
          [](auto&&... arguments) { return slam::evaluateVector4Prior(arguments...); }, tilted,
          true),
      kind(
          "Vector4Prior on a vector", vector4Prior({1, 2, 3, 4}),
          [](auto&&... arguments) { return slam::evaluateVector4Prior(arguments...); },
          {0.5, 0.25, -1, 2}, false),
      kind(
          "GravityPrior", gravityPrior(),
          [](auto&&... arguments) { return slam::evaluateGravityPrior(arguments...); }, tilted,
          true),
      kind(
          "GaugeFixConstraint", gaugeFix(quaternion({0, 0, 1}, 0.4)),
          [](auto&&... arguments) { return slam::evaluateGaugeFixConstraint(arguments...); },
          tilted, true),
      kind(
          "VelocityAndBiasesPrior", velocityAndBiases(0),
          [](auto&&... arguments) { return slam::evaluateVelocityAndBiasesPrior(arguments...); },
          biases, false),
      kind(
          "velocity-only VelocityAndBiasesPrior", velocityAndBiases(1),
          [](auto&&... arguments) { return slam::evaluateVelocityAndBiasesPrior(arguments...); },
          biases, false),
  };
}

TEST(SingleVariablePriors, JacobianBlocksMatchCentralDifferencesInBothPrecisions) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    VariableSet variables;
    variables.skip(2, 5);
    const slam::VariableBlock& variable = variables.add(kind.values, kind.isRotation, false);
    // Only the double version is compared with differences, since float rounding would swamp a
    // small step. The float version is then held against the double one, so it is covered through
    // it.
    test_support::expectJacobiansMatchCentralDifferences(
        [&](const double* state, slam::EvaluationContext<double>* context) {
          return kind.full(state, variable, context);
        },
        variables);
    test_support::expectPrecisionsAgree(
        [&](const double* state, slam::EvaluationContext<float>* context) {
          return kind.single(state, variable, context);
        },
        [&](const double* state, slam::EvaluationContext<double>* context) {
          return kind.full(state, variable, context);
        },
        variables.state);
  }
}

TEST(SingleVariablePriors, CostIsTheSquaredNormAndNeedsNoContext) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    VariableSet variables;
    const slam::VariableBlock& variable = variables.add(kind.values, kind.isRotation, false);
    RecordingContext<double> context;
    const double cost = kind.full(variables.state.data(), variable, &context);
    ASSERT_EQ(context.residuals.size(), 1u);
    // The row that kind() passes in must reach the context unchanged.
    EXPECT_EQ(context.residuals[0].firstRow, 3);
    // The squared norm is recomputed from the recorded values and may differ in the last bits. The
    // next check is exact, because leaving out the context must not alter the arithmetic of the
    // cost.
    EXPECT_DOUBLE_EQ(cost, context.residuals[0].values.squaredNorm());
    EXPECT_EQ(kind.full(variables.state.data(), variable, nullptr), cost);
  }
}

TEST(SingleVariablePriors, FixedVariablesGiveNoJacobianBlock) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    VariableSet variables;
    // Both variables carry the same values, so the free one supplies the cost expected of the
    // fixed one. This reference is used after the second add, so the set must keep earlier blocks
    // in place as it grows.
    const slam::VariableBlock& free = variables.add(kind.values, kind.isRotation, false);
    const slam::VariableBlock& fixed = variables.add(kind.values, kind.isRotation, true);
    RecordingContext<double> context;
    const double cost = kind.full(variables.state.data(), fixed, &context);
    EXPECT_EQ(cost, kind.full(variables.state.data(), free, nullptr));
    // Gravity priors and gauge fixes still tell the context of their residual.
    const bool tellsOfResidual = kind.name == "GravityPrior" || kind.name == "GaugeFixConstraint";
    // The other priors make no call at all for a fixed variable, not even an empty begin and end
    // pair. Their cost must still be right, as checked above.
    const std::vector<std::string> expected =
        tellsOfResidual ? std::vector<std::string>{"beginResidual", "endResidual"}
                        : std::vector<std::string>{};
    EXPECT_EQ(context.calls, expected);
  }
}

TEST(Vector3Prior, AtTheMeanTheResidualIsZeroAndTheJacobianTheWeight) {
  const ProblemAdapter::Vector3Prior record = vector3Prior();
  VariableSet variables;
  const slam::VariableBlock& variable =
      variables.add({record.mean[0], record.mean[1], record.mean[2]}, false, false);
  RecordingContext<double> context;
  // Exact comparisons are justified here: the variable holds the mean itself, so the difference is
  // exactly zero and no rounding enters. The Jacobian of W (x - mean) is W, whatever x is.
  EXPECT_EQ(slam::evaluateVector3Prior<double>(record, 0, variables.state.data(), variable,
                                               weights(), &context),
            0.0);
  EXPECT_EQ(context.residuals[0].values, Eigen::Vector3d::Zero());
  const Eigen::Matrix3d weight =
      Eigen::Map<const Eigen::Matrix3f>(record.weight.data()).cast<double>();
  EXPECT_EQ(context.residuals[0].blocks[0].values, weight);
}

TEST(Vector4Prior, ComparesQuaternionsComponentByComponent) {
  const std::vector<double> mean = quaternion({0, 1, 1}, 0.7);
  const ProblemAdapter::Vector4Prior record = vector4Prior(mean);
  VariableSet variables;
  // The negated quaternion describes the same rotation, but the prior does not treat it as equal
  // to the mean: the residual is W (-m - m) = -2 W m and not zero. Callers must keep the signs of
  // the two consistent.
  const slam::VariableBlock& variable =
      variables.add({-mean[0], -mean[1], -mean[2], -mean[3]}, true, false);
  RecordingContext<double> context;
  slam::evaluateVector4Prior<double>(record, 0, variables.state.data(), variable, weights(),
                                     &context);
  const Eigen::Matrix4d weight =
      Eigen::Map<const Eigen::Matrix4f>(record.weight.data()).cast<double>();
  const Eigen::Vector4d expected = -2 * weight * Eigen::Map<const Eigen::Vector4d>(mean.data());
  EXPECT_LT((context.residuals[0].values - expected).norm(), 1e-15);
  // Three columns for four stored values: the derivative is taken along the rotation's tangent,
  // not by quaternion component.
  EXPECT_EQ(context.residuals[0].blocks[0].values.cols(), 3);
}

TEST(GravityPrior, ConstrainsRollAndPitchOnly) {
  const auto record = gravityPrior();
  // Uses a new set and context for each orientation, so the residual at index 0 belongs to the
  // quaternion passed in.
  const auto residualAt = [&](const std::vector<double>& q) {
    VariableSet variables;
    const slam::VariableBlock& variable = variables.add(q, true, false);
    RecordingContext<double> context;
    slam::evaluateGravityPrior<double>(record, 0, variables.state.data(), variable, weights(),
                                       &context);
    return context.residuals[0].values;
  };
  EXPECT_LT(residualAt({0, 0, 0, 1}).norm(), 1e-16);
  // Turning about z leaves the world vertical where it was as seen from the body, so even a large
  // yaw costs nothing. The small tilt about x below must show up clearly.
  EXPECT_LT(residualAt(quaternion({0, 0, 1}, 1.3)).norm(), 1e-15);
  EXPECT_GT(residualAt(quaternion({1, 0, 0}, 0.1)).norm(), 0.1);
}

TEST(GaugeFixConstraint, MeasuresTheRotationAboutTheWorldVertical) {
  const std::vector<double> reference = quaternion({0.2, 0.1, 1}, 0.5);
  const auto record = gaugeFix(reference);
  const double psi = 0.3;
  const auto residualAt = [&](const std::vector<double>& q) {
    VariableSet variables;
    const slam::VariableBlock& variable = variables.add(q, true, false);
    RecordingContext<double> context;
    slam::evaluateGaugeFixConstraint<double>(record, 0, variables.state.data(), variable, weights(),
                                             &context);
    return context.residuals[0].values[0];
  };
  // Taken from the record, because the double reference differs from the stored floats by more
  // than the 1e-12 allowed at the match.
  const std::vector<double> asStored = {record.reference[0], record.reference[1],
                                        record.reference[2], record.reference[3]};
  EXPECT_NEAR(residualAt(asStored), 0, 1e-12);
  // Rotated by ψ about z on the world side.
  const std::vector<double> yaw = quaternion({0, 0, 1}, psi);
  std::vector<double> rotated(4);
  // Yaw stands on the left, so the turn is about the world's z axis. The reference is tilted, so
  // the reverse order would turn about another axis and give a different residual.
  slam::quaternionProduct(rotated.data(), yaw.data(), asStored.data());
  // For ψ = 0.3 the residual is the weight times sin(0.15) ≈ 0.149. The tolerance is relative and
  // loose because the stored reference has unit length only to float precision.
  EXPECT_NEAR(residualAt(rotated), weights().auxWeightScaled * std::sin(psi / 2),
              1e-6 * weights().auxWeightScaled);
}

TEST(VelocityAndBiasesPrior, VelocityOnlyLeavesTheBiasRowsZero) {
  const std::vector<double> values = {0.3, -0.2, 1.1, 0.01, -0.02, 0.005, 0.1, 0.2, -0.3};
  VariableSet variables;
  const slam::VariableBlock& variable = variables.add(values, false, false);
  RecordingContext<double> context;
  slam::evaluateVelocityAndBiasesPrior<double>({1, nullptr}, 0, variables.state.data(), variable,
                                               weights(), &context);
  const Eigen::VectorXd& residual = context.residuals[0].values;
  ASSERT_EQ(residual.size(), 9);
  // The rows are zeroed, not dropped: residual and Jacobian keep nine rows in both variants, so
  // the row layout does not depend on the flag.
  EXPECT_EQ(residual.tail(6), Eigen::VectorXd::Zero(6));
  const double weight = weights().velocityOnlyPriorWeight;
  EXPECT_NEAR(residual[0], static_cast<float>(weight) * 0.3, 1e-6 * weight);
  const Eigen::MatrixXd& jacobian = context.residuals[0].blocks[0].values;
  EXPECT_EQ(jacobian.bottomRows(6), Eigen::MatrixXd::Zero(6, 9));

  RecordingContext<double> full;
  slam::evaluateVelocityAndBiasesPrior<double>({0, nullptr}, 0, variables.state.data(), variable,
                                               weights(), &full);
  Eigen::VectorXd expected(9);
  for (int i = 0; i < 9; ++i) {
    // Each group of three entries has its own weight: entry 4, for example, is expected to be
    // biasAPriorWeight · (-0.02).
    const float w = i < 3   ? weights().velocityPriorWeight
                    : i < 6 ? weights().biasAPriorWeight
                            : weights().biasBPriorWeight;
    expected[i] = static_cast<double>(w) * values[i];
  }
  EXPECT_LT((full.residuals[0].values - expected).norm(), 1e-12);
}

// A start while moving holds the first key frame at the velocity and biases it began with: the
// prior pulls towards its mean, zero only when none is given.
TEST(VelocityAndBiasesPrior, PullsTowardsItsMean) {
  // The mean is handed over as a bare pointer to nine doubles, so this array must outlive each
  // evaluation that uses it.
  const std::array<double, 9> mean = {0.8, -0.3, 0.05, 0.004, -0.002, 0.01, 0.0, 0.0, 0.0};
  const auto residualAt = [&](const std::vector<double>& values, const double* prior) {
    VariableSet variables;
    const slam::VariableBlock& variable = variables.add(values, false, false);
    RecordingContext<double> context;
    slam::evaluateVelocityAndBiasesPrior<double>({0, nullptr, prior}, 0, variables.state.data(),
                                                 variable, weights(), &context);
    return Eigen::VectorXd(context.residuals[0].values);
  };
  const std::vector<double> atMean(mean.begin(), mean.end());
  EXPECT_LT(residualAt(atMean, mean.data()).norm(), 1e-15);
  const std::vector<double> rest(9, 0.0);
  // With the mean m given, zero values yield W (0 - m). Without a mean, the values m yield W (m -
  // 0). The two cancel only if a null pointer stands for a zero mean and both use the same
  // weights.
  EXPECT_LT((residualAt(rest, mean.data()) + residualAt(atMean, nullptr)).norm(), 1e-12);
}

TEST(ResidualBlockStore, DispatchesByTypeAndRefusesUnknownEntries) {
  slam::ResidualBlockStore store(weights());
  VariableSet variables;
  const slam::VariableBlock& point = variables.add({1, 2, 3}, false, false);
  const slam::VariableBlock& orientation = variables.add({0, 0, 0, 1}, true, false);
  // Blocks are numbered in the order they are added, across types: 0 and 2 are vector priors, 1 is
  // the gauge fix. Indices within a type count separately, so block 2 is the second vector prior.
  store.add({vector3Prior(), {&point}});
  store.add({gaugeFix({0, 0, 0, 1}), {&orientation}});
  store.add({vector3Prior(), {&point}});
  ASSERT_EQ(store.size(), 3u);
  const double* state = variables.state.data();
  const double first =
      slam::evaluateVector3Prior<double>(vector3Prior(), 0, state, point, weights(), nullptr);
  EXPECT_EQ(store.evaluateBlock<double>(2, 4, state, nullptr), first);
  // Orientation and reference are both the identity, so the cost is exactly zero.
  EXPECT_EQ(store.evaluateBlock<double>(1, 3, state, nullptr), 0.0);
  EXPECT_THROW(store.evaluateBlock<double>(3, 0, state, nullptr), std::out_of_range);
  // Two vector priors were added, so their valid indices are 0 and 1. Index 2 would be valid as a
  // block number but must be refused within the type.
  EXPECT_THROW(
      store.evaluateEntry<float>({slam::ResidualBlockType::VECTOR3_PRIOR, 2}, 0, state, nullptr),
      std::out_of_range);
  // The numbers are cast to the enum to reach types that evaluateEntry does not handle. The
  // message is compared in full, so a change to its text has to be made here too.
  for (const int type : {2, 3, 15, 18, 40}) {
    EXPECT_EQ(test_support::errorOf([&] {
                store.evaluateEntry<double>({static_cast<slam::ResidualBlockType>(type), 0}, 0,
                                            state, nullptr);
              }),
              "Quorlis error: x:85")
        << type;
  }
  store.clear();
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
