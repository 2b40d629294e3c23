/*
 * Drives the sparse least-squares solver with problems whose costs are scripted, so that run
 * endings, setup refusals and the outputs of evaluate can be checked against numbers worked out by
 * hand. The typed tests run in float and in double: the fixture builds a solver of the matching
 * precision, and run() gives it a new problem through setup() before it starts the driver. The
 * solver receives a plain pointer, so the caller keeps the problem alive meanwhile.
 */
#include "slam/optimization/sparse_solver.h"

#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/slam/optimization/scripted_problem.h"
#include "tests/support/error_text.h"

namespace {

using test_support::errorOf;
using SummaryStatus = slam::SolverSummary::Status;

// The branch is chosen at compile time because a problem pointer of one precision does not convert
// to the other: with a plain if, the unused call would not compile.
template <class Scalar>
bool setup(slam::SparseSolver& solver, slam::LeastSquaresProblem<Scalar>* problem, double damping) {
  if constexpr (std::is_same<Scalar, float>::value) {
    return solver.setupFloat(problem, static_cast<float>(damping));
  } else {
    return solver.setupDouble(problem, damping);
  }
}

// One unknown with the residual 1 and Jacobian 1: every step is -1 / (1 + λ); the costs the
// driver sees come from the script.
template <class Scalar>
std::unique_ptr<test_support::ScriptedProblem<Scalar>> oneUnknown(std::deque<Scalar> costs) {
  using Problem = test_support::ScriptedProblem<Scalar>;
  using Vector = typename Problem::Vector;
  auto problem = std::make_unique<Problem>(1, 1);
  typename Problem::RowMajor jacobian(1, 1);
  jacobian << 1;
  problem->blocks.push_back({Vector::Ones(1), {{0, jacobian}}});
  problem->costs = std::move(costs);
  return problem;
}

template <class Scalar>
class SparseSolverPrecision : public ::testing::Test {
 protected:
  static constexpr bool kSingle = std::is_same<Scalar, float>::value;

  // Assigning the new problem frees the previous one, so setup must hand over the new pointer
  // before run. One solver serves several runs in a row, and no count may carry over between them.
  slam::SolverSummary run(std::deque<Scalar> costs, int maxIterations) {
    problem = oneUnknown<Scalar>(std::move(costs));
    EXPECT_TRUE(setup<Scalar>(*solver, problem.get(), -1));
    return solver->run(maxIterations);
  }

  // Costs are compared without a tolerance, so the scripted numbers must reach the summary
  // unchanged.
  void expectSummary(const slam::SolverSummary& summary, SummaryStatus status, int iterations,
                     int unsuccessful, double initialCost, double finalCost) {
    EXPECT_EQ(summary.status, status);
    EXPECT_EQ(summary.iterations, iterations);
    EXPECT_EQ(summary.unsuccessfulSteps, unsuccessful);
    EXPECT_EQ(summary.initialCost, initialCost);
    EXPECT_EQ(summary.finalCost, finalCost);
  }

  std::unique_ptr<slam::SparseSolver> solver = slam::createSparseSolver(kSingle, 0);
  std::unique_ptr<test_support::ScriptedProblem<Scalar>> problem;
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SparseSolverPrecision, Precisions);

// The script gives a cost before and a cost after each step. {8, 4, 4, 9, 4, 2} means 8 to 4
// accepted, 4 to 9 rejected, 4 to 2 accepted: three iterations, one unsuccessful, final cost 2.
// Small costs pass through TypeParam because 1e-7 rounded to float and widened again is not the
// double 1e-7.
TYPED_TEST(SparseSolverPrecision, MapsEveryWayARunEnds) {
  this->expectSummary(this->run({}, 0), SummaryStatus::ITERATION_LIMIT, 0, 0, -1, -1);
  // Converged at the first evaluation: accepted, with no cost after the step.
  this->expectSummary(this->run({TypeParam(1e-7)}, 5), SummaryStatus::CONVERGED, 1, 0,
                      static_cast<double>(TypeParam(1e-7)), -1);
  // Converged at a candidate.
  this->expectSummary(this->run({8, 4, 4, TypeParam(1e-8)}, 5), SummaryStatus::CONVERGED, 2, 0, 8,
                      static_cast<double>(TypeParam(1e-8)));
  // The iteration limit, the final cost that of the last accepted step.
  this->expectSummary(this->run({8, 4, 4, 9, 4, 2}, 3), SummaryStatus::ITERATION_LIMIT, 3, 1, 8, 2);
  // Ten rejections: the driver stops; no accepted step, so the cost before the last step.
  std::deque<TypeParam> rejected;
  // The limit of 20 iterations lies above the ten rejections, so the stop is the driver's own.
  for (int i = 0; i < 10; ++i) rejected.insert(rejected.end(), {6, 7});
  this->expectSummary(this->run(rejected, 20), SummaryStatus::STOPPED, 10, 10, 6, 6);
  // A negative cost: failure.
  this->expectSummary(this->run({8, 4, -1}, 5), SummaryStatus::FAILED, 2, 1, 8, 4);
}

TYPED_TEST(SparseSolverPrecision, SetupNeedsValuesAndUnknownsAndRefusesTheOtherPrecision) {
  test_support::ScriptedProblem<TypeParam> empty(0, 0);
  EXPECT_FALSE(setup<TypeParam>(*this->solver, &empty, -1));
  test_support::ScriptedProblem<TypeParam> noUnknowns(4, 0);
  EXPECT_FALSE(setup<TypeParam>(*this->solver, &noUnknowns, 0.5));
  if constexpr (std::is_same<TypeParam, float>::value) {
    test_support::ScriptedProblem<double> other(1, 1);
    EXPECT_EQ(errorOf([&] { this->solver->setupDouble(&other, 1); }), "Quorlis error: x:38");
  } else {
    test_support::ScriptedProblem<float> other(1, 1);
    EXPECT_EQ(errorOf([&] { this->solver->setupFloat(&other, 1); }), "Quorlis error: x:38");
  }
  // The fixture asked the factory for type 0, so the kind 1 is not that argument handed back.
  EXPECT_EQ(this->solver->linearSolverKind(), 1);
}

TYPED_TEST(SparseSolverPrecision, EvaluateFillsTheRequestedOutputs) {
  using Problem = test_support::ScriptedProblem<TypeParam>;
  using Vector = typename Problem::Vector;
  auto problem = std::make_unique<Problem>(3, 2);
  typename Problem::RowMajor jacobian(2, 2);
  jacobian << 1, 2, 3, 4;
  problem->blocks.push_back({Vector::Constant(2, 1), {{0, jacobian}}});
  // Adds 10 to entry 1 of the right-hand side, on top of the residual block's share.
  problem->information.gradientSegments.push_back({1, Vector::Constant(1, 10)});
  ASSERT_TRUE(setup<TypeParam>(*this->solver, problem.get(), -1));
  EXPECT_EQ(this->solver->evaluate(nullptr, nullptr, nullptr, nullptr), 2.0);

  Eigen::MatrixXd denseJacobian, schur;
  Eigen::VectorXd residuals, rightHandSide;
  // With residuals (1, 1) the cost is 1 + 1 = 2, with no factor of one half. The right-hand side
  // is the negated product of the transposed Jacobian and the residuals, plus the gradient
  // segment: -(1 + 3) = -4 and -(2 + 4) + 10 = 4.
  EXPECT_EQ(this->solver->evaluate(&denseJacobian, &residuals, &schur, &rightHandSide), 2.0);
  const Eigen::Matrix2d expectedJacobian = jacobian.template cast<double>();
  EXPECT_EQ(denseJacobian, expectedJacobian);
  EXPECT_EQ(residuals, Eigen::Vector2d(1, 1));
  EXPECT_EQ(schur, expectedJacobian.transpose() * expectedJacobian);
  EXPECT_EQ(rightHandSide, Eigen::Vector2d(-4, -6 + 10));
  // The Schur matrix alone.
  Eigen::MatrixXd schurOnly;
  this->solver->evaluate(nullptr, nullptr, &schurOnly, nullptr);
  EXPECT_EQ(schurOnly, schur);
}

TEST(SparseSolver, FactoryRefusesUnknownSolverTypes) {
  for (const bool single : {false, true}) {
    EXPECT_NE(slam::createSparseSolver(single, 1), nullptr);
    EXPECT_EQ(errorOf([&] { slam::createSparseSolver(single, 2); }), "Quorlis error: x:131");
    // Type 2 has an error of its own, while 5 and -1 share one message.
    for (const int type : {5, -1}) {
      EXPECT_EQ(errorOf([&] { slam::createSparseSolver(single, type); }),
                "Quorlis error: not supported");
    }
  }
}

}  // namespace
