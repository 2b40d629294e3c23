// Generated stereo bundle adjustments with ground truth through the built-in problem, in both
// precisions: the noisy visual problem with the Huber loss, and a noise-free visual-inertial one.
#include <cmath>
#include <cstdio>
#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/optimization/core/least_squares_problem.h"
#include "slam/optimization/core/problem_adapter.h"
#include "slam/optimization/solver/sparse_solver.h"
#include "tests/support/ba_problem_generator.h"

namespace {

using test_support::BaProblem;
using test_support::BaValues;

// Precision is the one setting in which two adapters built here can differ, as the other
// parameters keep their defaults. A difference between two results therefore comes from the scalar
// type.
std::unique_ptr<slam::ProblemAdapter> makeAdapter(bool singlePrecision) {
  odometry::Parameters parameters;
  parameters.slam.singlePrecisionSolver = singlePrecision;
  return slam::createSparseLmProblemAdapter(parameters, 0);
}

// The double-precision cost of a problem at the given values (the default Huber loss).
double costAt(const BaProblem& problem, const BaValues& values) {
  // The problem works on the storage it is given, so a copy is registered and the caller's const
  // values stay out of it.
  BaValues copy = values;
  auto adapter = makeAdapter(false);
  test_support::addBaProblem(problem, copy, *adapter);
  // With all four outputs null, the call is made for its cost alone. Doing this in double for both
  // runs makes their final costs comparable.
  return adapter->evaluate(nullptr, nullptr, nullptr, nullptr);
}

const char* statusName(slam::SolverSummary::Status status) {
  switch (status) {
    case slam::SolverSummary::Status::CONVERGED:
      return "converged (cost below the driver's threshold)";
    case slam::SolverSummary::Status::ITERATION_LIMIT:
      return "iteration limit";
    case slam::SolverSummary::Status::STOPPED:
      return "stopped after rejected steps";
    default:
      return "failed";
  }
}

// Building from the problem first fills the whole object; the key frames and points, which would
// otherwise hold the start values, are then replaced by the truth.
BaValues trueValues(const BaProblem& problem) {
  BaValues values(problem);
  values.keyFrames = problem.trueKeyFrames;
  values.points = problem.truePoints;
  return values;
}

// Largest distance of a key-frame position or point from the truth, metres.
double largestPositionError(const BaProblem& problem, const BaValues& values) {
  double largest = 0;
  // The error is taken per coordinate and not as a length: an offset of (3, 4, 0) counts as 4, not
  // 5. Values and truth are paired by index, so both must list key frames and points in the same
  // order.
  for (std::size_t k = 0; k < values.keyFrames.size(); ++k) {
    for (int i = 0; i < 3; ++i) {
      largest = std::max(largest, std::abs(values.keyFrames[k].position[i] -
                                           problem.trueKeyFrames[k].position[i]));
    }
  }
  for (std::size_t p = 0; p < values.points.size(); ++p) {
    for (int i = 0; i < 3; ++i) {
      largest = std::max(largest, std::abs(values.points[p][i] - problem.truePoints[p][i]));
    }
  }
  return largest;
}

// With noisy observations the truth is not the minimum, so the result is judged by its cost and
// reprojection RMS; the position error is printed but not checked.
TEST(GeneratedBundleAdjustment, ReachesTheNoiseFloorInBothPrecisions) {
  const BaProblem problem = test_support::generateBaProblem({});
  ASSERT_GT(problem.observations.size(), 5000u);
  const double trueCost = costAt(problem, trueValues(problem));
  const double startCost = costAt(problem, BaValues(problem));
  double finalCosts[2];
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "single precision" : "double precision");
    BaValues values(problem);
    auto adapter = makeAdapter(single);
    test_support::addBaProblem(problem, values, *adapter);
    EXPECT_EQ(adapter->solve(30, -1), slam::SolveResult::IMPROVED);
    const double finalCost = costAt(problem, values);
    // The bool serves as the index: double goes to slot 0 and single to slot 1.
    finalCosts[single] = finalCost;
    const double rms = test_support::reprojectionRms(problem, values);
    // The truth is just one candidate among all values, so a solve that reaches the minimum ends
    // at or below its cost.
    EXPECT_LE(finalCost, trueCost);
    EXPECT_GE(rms, 0.85);
    EXPECT_LE(rms, 1.05);
    std::printf(
        "%s: %zu observations, cost start %.6g, true values %.6g, final %.10g, RMS %.4f px, "
        "largest position error %.4f m\n",
        single ? "single" : "double", problem.observations.size(), startCost, trueCost, finalCost,
        rms, largestPositionError(problem, values));
  }
  // The double result is the reference: a final cost of 5000 would allow the single one to differ
  // by less than 5.
  EXPECT_LT(std::abs(finalCosts[1] - finalCosts[0]), 1e-3 * finalCosts[0]);
}

TEST(GeneratedBundleAdjustment, VisualInertialVariantReachesTheTruth) {
  test_support::BaProblemOptions options;
  options.inertial = true;
  options.pixelNoise = 0;
  const BaProblem problem = test_support::generateBaProblem(options);
  // These counts make sure that both kinds of inertial factor take part; otherwise the run could
  // pass on the observations alone.
  ASSERT_EQ(problem.recoveredImuFactors.size(), 9u);
  ASSERT_EQ(problem.vioFactors.size(), 4u);
  // Not exactly 0: the observations are rounded to single precision.
  EXPECT_LT(costAt(problem, trueValues(problem)), 1e-6);
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "single precision" : "double precision");
    BaValues values(problem);
    auto adapter = makeAdapter(single);
    test_support::addBaProblem(problem, values, *adapter);
    EXPECT_EQ(adapter->solve(50, -1), slam::SolveResult::IMPROVED);
    EXPECT_LT(largestPositionError(problem, values), 1e-4);
    double largestVelocityError = 0;
    for (std::size_t k = 0; k < values.keyFrames.size(); ++k) {
      for (int i = 0; i < 9; ++i) {
        largestVelocityError =
            std::max(largestVelocityError, std::abs(values.keyFrames[k].velocityAndBiases[i] -
                                                    problem.trueKeyFrames[k].velocityAndBiases[i]));
      }
    }
    EXPECT_LT(largestVelocityError, 1e-4);

    // How the solve ends: the same run through the solver, with its summary.
    BaValues again(problem);
    // The first solve has already moved its values, so the second run needs its own start values
    // and its own adapter to show the whole descent.
    auto diagnosed = makeAdapter(single);
    test_support::addBaProblem(problem, again, *diagnosed);
    auto solver = slam::createSparseSolver(single, 0);
    // The solver was created for one precision and must get a problem of the same one. The cast to
    // a reference throws std::bad_cast if the adapter has the other scalar type.
    if (single) {
      solver->setupFloat(&dynamic_cast<slam::LeastSquaresProblem<float>&>(*diagnosed), -1);
    } else {
      solver->setupDouble(&dynamic_cast<slam::LeastSquaresProblem<double>&>(*diagnosed), -1);
    }
    const slam::SolverSummary summary = solver->run(50);
    std::printf(
        "%s: %s after %d iterations (%d not accepted), cost %.6g -> %.6g; largest "
        "position error %.3g m, velocity and bias error %.3g\n",
        single ? "single" : "double", statusName(summary.status), summary.iterations,
        summary.unsuccessfulSteps, summary.initialCost, summary.finalCost,
        largestPositionError(problem, values), largestVelocityError);
  }
}

}  // namespace
