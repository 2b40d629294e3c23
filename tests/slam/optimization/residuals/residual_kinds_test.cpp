// Every residual kind of the built-in problem through the central-difference harness, in both
// precisions, near the origin and kilometres away, and the hand-over contract they share.
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "tests/slam/optimization/jacobian_check.h"
#include "tests/slam/optimization/residuals/kind_cases.h"

namespace {

using test_support::CaseState;
using test_support::KindCase;
using test_support::KindVariables;
using test_support::RecordingContext;

class EveryKind : public ::testing::TestWithParam<double> {
 protected:
  // The world offset of every position: 0 or kilometres.
  CaseState state() const { return CaseState(Eigen::Vector3d(1, -0.7, 0.5) * GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Offsets, EveryKind, ::testing::Values(0.0, 3000.0), [](const auto& info) {
  return info.param == 0 ? std::string("NearTheOrigin") : std::string("KilometresAway");
});

TEST_P(EveryKind, JacobianBlocksMatchCentralDifferencesInDouble) {
  for (const KindCase& kind : test_support::everyKind(state())) {
    SCOPED_TRACE(kind.name);
    KindVariables variables(kind, kind.fixedInDifferenceCheck);
    test_support::expectJacobiansMatchCentralDifferences(
        [&](const double* values, slam::EvaluationContext<double>* context) {
          return kind.full(values, variables.blocks.data(), context);
        },
        variables.set);
  }
}

TEST_P(EveryKind, SinglePrecisionAgreesWithinFloatRounding) {
  for (const KindCase& kind : test_support::everyKind(state())) {
    SCOPED_TRACE(kind.name);
    KindVariables variables(kind);
    test_support::expectPrecisionsAgree(
        [&](const double* values, slam::EvaluationContext<float>* context) {
          return kind.single(values, variables.blocks.data(), context);
        },
        [&](const double* values, slam::EvaluationContext<double>* context) {
          return kind.full(values, variables.blocks.data(), context);
        },
        variables.set.state, 2e-5);
  }
}

TEST(ResidualKinds, HandOverTheirRowsAndOneBlockPerFreeVariableInBlockOrder) {
  for (const KindCase& kind : test_support::everyKind(CaseState(Eigen::Vector3d::Zero()))) {
    SCOPED_TRACE(kind.name);
    // Every other variable fixed, starting with the second.
    std::vector<bool> fixed(kind.variables.size());
    for (std::size_t k = 0; k < fixed.size(); ++k) fixed[k] = k % 2 == 1;
    KindVariables variables(kind, fixed);
    RecordingContext<double> context;
    const double cost = kind.full(variables.set.state.data(), variables.blocks.data(), &context);
    ASSERT_FALSE(context.residuals.empty());
    double squaredNorm = 0;
    for (std::size_t r = 0; r < context.residuals.size(); ++r) {
      const auto& residual = context.residuals[r];
      EXPECT_EQ(residual.firstRow, 5 + static_cast<int>(r));
      EXPECT_EQ(residual.values.size(), kind.rows);
      squaredNorm += residual.values.squaredNorm();
      std::vector<int> columns;
      for (const auto& block : residual.blocks) {
        EXPECT_EQ(block.values.rows(), kind.rows);
        columns.push_back(block.firstColumn);
      }
      std::vector<int> expected;
      for (std::size_t k = 0; k < fixed.size(); ++k) {
        if (!fixed[k]) expected.push_back(variables.blocks[k]->tangentOffset);
      }
      EXPECT_EQ(columns, expected);
    }
    // The reprojection kinds cost ½|r|² with the trivial loss, the others |r|².
    const bool halved = kind.name.rfind("Reprojection", 0) == 0;
    EXPECT_NEAR(cost, halved ? squaredNorm / 2 : squaredNorm, 1e-12 * squaredNorm);

    // Without a context: the same cost and no call.
    EXPECT_EQ(kind.full(variables.set.state.data(), variables.blocks.data(), nullptr), cost);
  }
}

TEST(ResidualKinds, WithEveryVariableFixedOnlyBeginAndEndResidual) {
  for (const KindCase& kind : test_support::everyKind(CaseState(Eigen::Vector3d::Zero()))) {
    // Single-variable vector priors and a linear prior without free variables tell nothing.
    if (kind.name == "Vector3Prior" || kind.name == "Vector4Prior" ||
        kind.name == "VelocityAndBiasesPrior") {
      continue;
    }
    SCOPED_TRACE(kind.name);
    KindVariables free(kind);
    KindVariables fixed(kind, std::vector<bool>(kind.variables.size(), true));
    RecordingContext<double> context;
    const double cost = kind.full(fixed.set.state.data(), fixed.blocks.data(), &context);
    std::vector<std::string> expected;
    const std::size_t residuals = kind.name == "square-root linear prior" ? 15 : 1;
    for (std::size_t r = 0; r < residuals; ++r) {
      expected.push_back("beginResidual");
      expected.push_back("endResidual");
    }
    EXPECT_EQ(context.calls, expected);
    // Fixed values are read from the caller's storage: the same cost as when free.
    EXPECT_EQ(cost, kind.full(free.set.state.data(), free.blocks.data(), nullptr));
  }
}

}  // namespace
