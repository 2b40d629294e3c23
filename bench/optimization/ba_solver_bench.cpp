// The generated stereo bundle adjustments (10 key frames, 300 points, 1 px noise, Huber loss with
// threshold 1.5 px, first key frame fixed), visual and visual-inertial (recovered IMU and VIO
// factors), solved by the built-in problem in both precisions and by the Ceres problem over the
// same residual code: with the linear solver it picks itself and with DENSE_SCHUR and
// SPARSE_SCHUR forced. All run Levenberg-Marquardt on one thread for a fixed iteration count
// (Ceres' tolerances 0). Prints the median time per iteration over several runs and the final
// cost of each (½ Σ ρ(|r|²), evaluated by the Ceres problem whichever problem solved).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ceres/solver.h>

#include "parameters/parameters.h"
#include "slam/optimization/ceres/ceres_problem_adapter.h"
#include "slam/optimization/core/least_squares_problem.h"
#include "slam/optimization/core/problem_adapter.h"
#include "slam/optimization/solver/sparse_solver.h"
#include "tests/support/ba_problem_generator.h"

namespace {

using test_support::BaProblem;
using test_support::BaValues;

constexpr int kIterations = 15;
constexpr int kRuns = 7;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

enum class Variant {
  BUILT_IN_DOUBLE,
  BUILT_IN_SINGLE,
  CERES,
  CERES_DENSE_SCHUR,
  CERES_SPARSE_SCHUR
};

const char* nameOf(Variant variant) {
  switch (variant) {
    case Variant::BUILT_IN_DOUBLE:
      return "built-in, double precision";
    case Variant::BUILT_IN_SINGLE:
      return "built-in, single precision";
    case Variant::CERES:
      return "Ceres, its own linear solver";
    case Variant::CERES_DENSE_SCHUR:
      return "Ceres, DENSE_SCHUR";
    default:
      return "Ceres, SPARSE_SCHUR";
  }
}

bool isCeres(Variant variant) {
  return variant != Variant::BUILT_IN_DOUBLE && variant != Variant::BUILT_IN_SINGLE;
}

std::unique_ptr<slam::ProblemAdapter> makeAdapter(Variant variant) {
  odometry::Parameters parameters;
  parameters.slam.singlePrecisionSolver = variant == Variant::BUILT_IN_SINGLE;
  if (!isCeres(variant)) return slam::createSparseLmProblemAdapter(parameters, 0);
  auto adapter = slam::createCeresProblemAdapter(parameters);
  slam::setCeresSolverOptionsHook(*adapter, [variant](ceres::Solver::Options& options) {
    options.function_tolerance = 0;
    options.gradient_tolerance = 0;
    options.parameter_tolerance = 0;
    if (variant == Variant::CERES_DENSE_SCHUR) options.linear_solver_type = ceres::DENSE_SCHUR;
    if (variant == Variant::CERES_SPARSE_SCHUR) options.linear_solver_type = ceres::SPARSE_SCHUR;
  });
  return adapter;
}

// The cost at the given values in the Ceres problem's convention.
double costAt(const BaProblem& problem, const BaValues& values) {
  BaValues copy = values;
  auto evaluator = slam::createCeresProblemAdapter(odometry::Parameters());
  test_support::addBaProblem(problem, copy, *evaluator);
  return evaluator->evaluate(nullptr, nullptr, nullptr, nullptr);
}

// Iterations the built-in solver runs in a fixed-count solve, from its own summary.
int builtInIterations(const BaProblem& problem, bool singlePrecision) {
  BaValues values(problem);
  auto adapter = makeAdapter(singlePrecision ? Variant::BUILT_IN_SINGLE : Variant::BUILT_IN_DOUBLE);
  test_support::addBaProblem(problem, values, *adapter);
  auto solver = slam::createSparseSolver(singlePrecision, 0);
  if (singlePrecision) {
    solver->setupFloat(&dynamic_cast<slam::LeastSquaresProblem<float>&>(*adapter), -1);
  } else {
    solver->setupDouble(&dynamic_cast<slam::LeastSquaresProblem<double>&>(*adapter), -1);
  }
  return solver->run(kIterations).iterations;
}

struct Result {
  Variant variant;
  double secondsPerIteration = 0;
  int iterations = 0;
  double finalCost = 0;
  std::string note;
};

Result run(const BaProblem& problem, Variant variant) {
  Result result;
  result.variant = variant;
  if (!isCeres(variant)) {
    result.iterations = builtInIterations(problem, variant == Variant::BUILT_IN_SINGLE);
  }
  std::vector<double> times, minimizerTimes;
  for (int repeat = 0; repeat < kRuns; ++repeat) {
    BaValues values(problem);
    auto adapter = makeAdapter(variant);
    test_support::addBaProblem(problem, values, *adapter);
    const auto start = Clock::now();
    adapter->solve(kIterations, -1);
    const double seconds = secondsSince(start);
    if (isCeres(variant)) {
      const ceres::Solver::Summary& summary = slam::ceresSolveSummary(*adapter);
      // Iteration 0 is the evaluation at the start.
      result.iterations = static_cast<int>(summary.iterations.size()) - 1;
      minimizerTimes.push_back(summary.minimizer_time_in_seconds / result.iterations);
      result.note = std::string("(") +
                    ceres::LinearSolverTypeToString(summary.linear_solver_type_used) + "; ";
    }
    times.push_back(seconds / result.iterations);
    result.finalCost = costAt(problem, values);
  }
  result.secondsPerIteration = median(times);
  if (isCeres(variant)) {
    char note[64];
    std::snprintf(note, sizeof note, "minimizer alone %.3f ms per iteration)",
                  1e3 * median(minimizerTimes));
    result.note += note;
  }
  return result;
}

void compare(const char* title, const BaProblem& problem) {
  std::printf(
      "%s: %zu key frames, %zu points, %zu observations, %zu recovered IMU and %zu VIO factors; "
      "%d iterations, median of %d runs\n",
      title, problem.trueKeyFrames.size(), problem.truePoints.size(), problem.observations.size(),
      problem.recoveredImuFactors.size(), problem.vioFactors.size(), kIterations, kRuns);
  std::vector<Result> results;
  for (const Variant variant : {Variant::BUILT_IN_DOUBLE, Variant::BUILT_IN_SINGLE, Variant::CERES,
                                Variant::CERES_DENSE_SCHUR, Variant::CERES_SPARSE_SCHUR}) {
    results.push_back(run(problem, variant));
  }
  const double reference = results[0].finalCost;
  double fastestCeres = 1e300;
  for (const Result& result : results) {
    std::printf(
        "  %-30s %8.3f ms per iteration over %2d iterations, final cost %.12g (%+.2e relative to "
        "built-in double) %s\n",
        nameOf(result.variant), 1e3 * result.secondsPerIteration, result.iterations,
        result.finalCost, (result.finalCost - reference) / reference, result.note.c_str());
    if (isCeres(result.variant)) {
      fastestCeres = std::min(fastestCeres, result.secondsPerIteration);
    }
  }
  std::printf("  built-in double / fastest Ceres setting: %.2f; single / fastest Ceres: %.2f\n",
              results[0].secondsPerIteration / fastestCeres,
              results[1].secondsPerIteration / fastestCeres);
}

}  // namespace

// With an argument (double, single, ceres, dense or sparse) runs that variant alone on the visual
// problem, for profiling.
int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string name = argv[1];
    const Variant variant = name == "double"   ? Variant::BUILT_IN_DOUBLE
                            : name == "single" ? Variant::BUILT_IN_SINGLE
                            : name == "ceres"  ? Variant::CERES
                            : name == "dense"  ? Variant::CERES_DENSE_SCHUR
                                               : Variant::CERES_SPARSE_SCHUR;
    const Result result = run(test_support::generateBaProblem({}), variant);
    std::printf("%s: %.3f ms per iteration\n", nameOf(variant), 1e3 * result.secondsPerIteration);
    return 0;
  }
  compare("visual bundle adjustment", test_support::generateBaProblem({}));
  test_support::BaProblemOptions inertial;
  inertial.inertial = true;
  compare("visual-inertial bundle adjustment", test_support::generateBaProblem(inertial));
  return 0;
}
