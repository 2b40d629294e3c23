// The generated stereo bundle adjustment (10 key frames, 300 points, 1 px noise, Huber loss with
// threshold 1.5 px, first key frame fixed) solved by the built-in problem in both precisions and
// by Ceres Solver over the same residual and Jacobian code (a sized cost function, a manifold
// that applies q ⊗ Exp(2δ), ceres::HuberLoss) with DENSE_SCHUR and SPARSE_SCHUR, all with
// Levenberg-Marquardt, one thread and a fixed iteration count (Ceres' tolerances 0). Prints the
// median time per iteration over several runs and the final cost of each.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ceres/ceres.h>

#include "parameters/parameters.h"
#include "slam/optimization/core/least_squares_problem.h"
#include "slam/optimization/core/problem_adapter.h"
#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/reprojection_residuals.h"
#include "slam/optimization/solver/sparse_solver.h"
#include "tests/support/ba_problem_generator.h"

namespace {

using test_support::BaProblem;
using test_support::BaValues;

// An upper limit for both solvers; the times are divided by the number of iterations really made.
constexpr int kIterations = 15;
// Odd, so that the median is the middle one of the measured values.
constexpr int kRuns = 7;
constexpr double kHuberThreshold = 1.5;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts. Needs at least one value; seven give index 3, and an even count
// would give the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The built-in reprojection residual and its Jacobians as a Ceres cost function.
class ReprojectionCost : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4> {
 public:
  explicit ReprojectionCost(const slam::ProblemAdapter::ResidualBlock::ReprojectionError& record)
      : record_(record) {}

  // The template arguments of the base class fix the layout: two residuals, then blocks of 3, 4,
  // 3, 3 and 4 values for key frame position and orientation, point, camera translation and camera
  // rotation. runCeres must pass its pointers in this order.
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const std::array<const double*, 5> values = {parameters[0], parameters[1], parameters[2],
                                                 parameters[3], parameters[4]};
    std::array<double*, 5> outputs{};
    // Ceres passes no Jacobians at all when it needs only the cost, and a null entry for a block
    // it needs none for. Both reach the residual function as null pointers. The others are Ceres'
    // own buffers, to be filled row by row.
    if (jacobians) {
      for (int k = 0; k < 5; ++k) outputs[k] = jacobians[k];
    }
    slam::reprojectionErrorResidual<double>(record_, values, residuals, outputs);
    return true;
  }

 private:
  // A copy, so the temporary record given to the constructor need not outlive it.
  slam::ProblemAdapter::ResidualBlock::ReprojectionError record_;
};

// Orientations as the built-in problem moves them: q ⊗ Exp(2δ), δ a half-angle vector.
class HalfAngleQuaternionManifold : public ceres::Manifold {
 public:
  // Four stored numbers but three degrees of freedom: the solver steps in the three, and Plus maps
  // a step back to a quaternion.
  int AmbientSize() const override { return 4; }
  int TangentSize() const override { return 3; }

  // Doubles δ to a rotation vector v and builds the quaternion (sin(|v|/2) v/|v|, cos(|v|/2)) from
  // it. For δ = (0.1, 0, 0), v is (0.2, 0, 0) and the increment is about (0.0998, 0, 0, 0.9950).
  bool Plus(const double* x, const double* delta, double* xPlusDelta) const override {
    const double v[3] = {2 * delta[0], 2 * delta[1], 2 * delta[2]};
    const double squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    double k, c;
    // Series for sin(a/2)/a and cos(a/2), with `squared` as a². They avoid 0/0 for a zero step,
    // which gives k = 0.5 and c = 1, the identity. Below this limit the first term left out is
    // under 1e-22, too small to show in a double.
    if (squared < 1e-10) {
      k = 0.5 - squared / 48;
      c = 1 - squared / 8;
    } else {
      const double angle = std::sqrt(squared);
      k = std::sin(angle / 2) / angle;
      c = std::cos(angle / 2);
    }
    // The scalar part comes last.
    const double increment[4] = {k * v[0], k * v[1], k * v[2], c};
    // The increment is the right factor. Swapping the factors would turn about the other frame's
    // axes and no longer fit the Jacobian below.
    slam::quaternionProduct(xPlusDelta, x, increment);
    return true;
  }

  // The helper fills a 4x3 matrix column by column, while Ceres wants it row by row. The entry in
  // row 2, column 1 moves from index 4 * 1 + 2 = 6 to 3 * 2 + 1 = 7.
  bool PlusJacobian(const double* x, double* jacobian) const override {
    double columnMajor[12];
    slam::quaternionPlusJacobian(columnMajor, x);
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 3; ++column)
        jacobian[3 * row + column] = columnMajor[4 * column + row];
    }
    return true;
  }

  // Ceres requires this to undo Plus, so the logarithm has to be in the same half-angle units as
  // δ. The null pointer asks for no Jacobian.
  bool Minus(const double* y, const double* x, double* yMinusX) const override {
    slam::relativeRotationLog(yMinusX, y, x, nullptr);
    return true;
  }

  // Ceres wants the derivative of Minus with respect to y at y = x, which is why x is passed
  // twice; the logarithm itself is not used. The 3x4 result is again reordered: row 1, column 2
  // moves from index 7 to index 6.
  bool MinusJacobian(const double* x, double* jacobian) const override {
    double log[3];
    double columnMajor[12];
    slam::relativeRotationLog(log, x, x, columnMajor);
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 4; ++column)
        jacobian[4 * row + column] = columnMajor[3 * column + row];
    }
    return true;
  }
};

// One line of the final table. The time is the median over the runs, while the final cost comes
// from the last run. Only runCeres fills the note.
struct Result {
  std::string name;
  double secondsPerIteration;
  int iterations;
  double finalCost;
  std::string note;
};

// Solves once through the solver itself to learn the iteration count, then times whole solves
// through the adapter and divides by that count. This takes for granted that equal input leads to
// equally many iterations.
Result runBuiltIn(const BaProblem& problem, bool singlePrecision) {
  odometry::Parameters parameters;
  parameters.slam.singlePrecisionSolver = singlePrecision;
  parameters.slam.huberThreshold = static_cast<float>(kHuberThreshold);

  // The iteration count of the fixed-count run, from the solver's summary of the same run.
  BaValues counted(problem);
  auto countedAdapter = slam::createSparseLmProblemAdapter(parameters, 0);
  test_support::addBaProblem(problem, counted, *countedAdapter);
  auto solver = slam::createSparseSolver(singlePrecision, 0);
  // The adapter's scalar type follows singlePrecisionSolver, so the cast must match it. As a cast
  // to a reference, a mismatch throws std::bad_cast instead of giving a null pointer.
  if (singlePrecision) {
    solver->setupFloat(&dynamic_cast<slam::LeastSquaresProblem<float>&>(*countedAdapter), -1);
  } else {
    solver->setupDouble(&dynamic_cast<slam::LeastSquaresProblem<double>&>(*countedAdapter), -1);
  }
  const int iterations = solver->run(kIterations).iterations;

  std::vector<double> times;
  double finalCost = 0;
  for (int run = 0; run < kRuns; ++run) {
    // Each run starts from a fresh copy of the generated start values, because solving changes
    // them in place; reusing them would time a problem already solved.
    BaValues values(problem);
    auto adapter = slam::createSparseLmProblemAdapter(parameters, 0);
    test_support::addBaProblem(problem, values, *adapter);
    // The clock starts after the problem has been set up, so only solve() is measured.
    const auto start = Clock::now();
    adapter->solve(kIterations, -1);
    times.push_back(secondsSince(start) / iterations);
    // The final cost in double precision, whichever precision solved.
    BaValues evaluated = values;
    // The evaluator is created from the same parameters object, so the flag is switched to double
    // for it and put back at the end of the loop body. Without that, the next run of the single
    // precision case would create a double precision adapter.
    parameters.slam.singlePrecisionSolver = false;
    auto evaluator = slam::createSparseLmProblemAdapter(parameters, 0);
    test_support::addBaProblem(problem, evaluated, *evaluator);
    finalCost = evaluator->evaluate(nullptr, nullptr, nullptr, nullptr);
    parameters.slam.singlePrecisionSolver = singlePrecision;
  }
  return {singlePrecision ? "built-in, single precision" : "built-in, double precision",
          median(times), iterations, finalCost, ""};
}

// Builds the same problem anew for each run, from the same start values, and times the whole
// ceres::Solve call.
Result runCeres(const BaProblem& problem, ceres::LinearSolverType linearSolver) {
  std::vector<double> times;
  Result result{linearSolver == ceres::DENSE_SCHUR ? "Ceres DENSE_SCHUR" : "Ceres SPARSE_SCHUR", 0,
                0, 0, ""};
  std::vector<double> minimizerTimes;
  for (int run = 0; run < kRuns; ++run) {
    BaValues values(problem);
    ceres::Problem::Options problemOptions;
    // The manifold and the loss are local objects shared by many blocks, so Ceres must not delete
    // them. The cost functions keep the default ownership, which is why they are created with new
    // and not deleted here.
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem ceresProblem(problemOptions);
    HalfAngleQuaternionManifold manifold;
    ceres::HuberLoss loss(kHuberThreshold);
    for (const BaProblem::Observation& observation : problem.observations) {
      auto& keyFrame = values.keyFrames[observation.keyFrame];
      const auto f = static_cast<float>(problem.focalLengths[observation.camera]);
      ceresProblem.AddResidualBlock(
          new ReprojectionCost({observation.normalized, {f, 0, 0, f}, 0, nullptr, {}}), &loss,
          keyFrame.position.data(), keyFrame.orientation.data(),
          values.points[observation.point].data(),
          values.cameraTranslations[observation.camera].data(),
          values.cameraRotations[observation.camera].data());
    }
    // Ceres accepts a manifold only for a parameter block it already knows, so this has to follow
    // the loop that adds the residuals. The camera rotations need none because they are held
    // constant.
    for (auto& keyFrame : values.keyFrames) {
      ceresProblem.SetManifold(keyFrame.orientation.data(), &manifold);
    }
    for (int c = 0; c < 2; ++c) {
      ceresProblem.SetParameterBlockConstant(values.cameraTranslations[c].data());
      ceresProblem.SetParameterBlockConstant(values.cameraRotations[c].data());
    }
    // Holding the first key frame removes the freedom to move and turn the whole scene, which the
    // observations cannot determine. The scale is held by the constant camera translations.
    ceresProblem.SetParameterBlockConstant(values.keyFrames[0].position.data());
    ceresProblem.SetParameterBlockConstant(values.keyFrames[0].orientation.data());

    ceres::Solver::Options options;
    options.minimizer_type = ceres::TRUST_REGION;
    options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
    options.linear_solver_type = linearSolver;
    options.num_threads = 1;
    options.max_num_iterations = kIterations;
    // With the tolerances at zero, small progress does not end the solve early, and the iteration
    // limit decides.
    options.function_tolerance = 0;
    options.gradient_tolerance = 0;
    options.parameter_tolerance = 0;
    ceres::Solver::Summary summary;
    const auto start = Clock::now();
    ceres::Solve(options, &ceresProblem, &summary);
    const double seconds = secondsSince(start);
    // Iteration 0 is the evaluation at the start.
    result.iterations = static_cast<int>(summary.iterations.size()) - 1;
    times.push_back(seconds / result.iterations);
    // The summary's minimizer time leaves out Ceres' work before and after the minimization, which
    // `seconds` includes.
    minimizerTimes.push_back(summary.minimizer_time_in_seconds / result.iterations);
    result.finalCost = summary.final_cost;
  }
  result.secondsPerIteration = median(times);
  char note[96];
  std::snprintf(note, sizeof note, "(minimizer alone %.3f ms per iteration)",
                1e3 * median(minimizerTimes));
  result.note = note;
  return result;
}

}  // namespace

// With an argument (double, single, dense or sparse) runs that solver alone, for profiling.
int main(int argc, char** argv) {
  const BaProblem problem = test_support::generateBaProblem({});
  if (argc > 1) {
    // An argument other than the first three named here runs SPARSE_SCHUR, a misspelt one too.
    const std::string variant = argv[1];
    const Result result = variant == "double"   ? runBuiltIn(problem, false)
                          : variant == "single" ? runBuiltIn(problem, true)
                          : variant == "dense"  ? runCeres(problem, ceres::DENSE_SCHUR)
                                                : runCeres(problem, ceres::SPARSE_SCHUR);
    std::printf("%s: %.3f ms per iteration\n", result.name.c_str(),
                1e3 * result.secondsPerIteration);
    return 0;
  }
  std::printf(
      "generated bundle adjustment: %zu key frames, %zu points, %zu observations; %d "
      "iterations, median of %d runs\n",
      problem.trueKeyFrames.size(), problem.truePoints.size(), problem.observations.size(),
      kIterations, kRuns);
  // The order matters: entry 0 is the reference for the costs, and the ratios below take entries 2
  // and 3 as the Ceres results.
  std::vector<Result> results = {runBuiltIn(problem, false), runBuiltIn(problem, true),
                                 runCeres(problem, ceres::DENSE_SCHUR),
                                 runCeres(problem, ceres::SPARSE_SCHUR)};
  // A positive relative difference in the table means a higher final cost than the built-in double
  // precision solver reached; that solver's own row shows zero.
  const double reference = results[0].finalCost;
  for (const Result& result : results) {
    std::printf(
        "%-28s %7.3f ms per iteration over %2d iterations, final cost %.12g (%+.2e "
        "relative to built-in double) %s\n",
        result.name.c_str(), 1e3 * result.secondsPerIteration, result.iterations, result.finalCost,
        (result.finalCost - reference) / reference, result.note.c_str());
  }
  // Ratios of time per iteration against the better of the two Ceres runs; below 1 the built-in
  // solver is the faster one.
  const double fastestCeres =
      std::min(results[2].secondsPerIteration, results[3].secondsPerIteration);
  std::printf("built-in double / faster Ceres Schur solver: %.2f; single / faster Ceres: %.2f\n",
              results[0].secondsPerIteration / fastestCeres,
              results[1].secondsPerIteration / fastestCeres);
  return 0;
}
