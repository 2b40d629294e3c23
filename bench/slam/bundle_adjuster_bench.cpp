// One global run and one local run (window 4, up to 6 fixed key frames, at most 600 map points) of
// the bundle adjuster on the room tour (30 key frames, 2000 landmarks, 2 % displaced observations,
// start 1 cm / 0.2° / 2 cm off), visual and
// visual-inertial, each with one solver iteration: the built-in solver (builder kind 3) against
// Ceres (kind 1) with its own linear solver and with DENSE_SCHUR and SPARSE_SCHUR forced. Prints
// the median time of a run (selection, build, one iteration, write-back and clean-up) over several
// runs and the final cost of the run's problem (½ Σ ρ(|r|²), evaluated by a Ceres builder
// whichever solver ran).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <ceres/solver.h>

#include "parameters/parameters.h"
#include "slam/backend/bundle_adjuster.h"
#include "slam/map/slam_map.h"
#include "slam/optimization/ceres/ceres_problem_adapter.h"
#include "tests/support/room_tour_slam_map.h"

namespace {

constexpr int kRuns = 5;
constexpr double kImuRate = 200.0;

using Clock = std::chrono::steady_clock;

enum class Variant { BUILT_IN, CERES, CERES_DENSE_SCHUR, CERES_SPARSE_SCHUR };

const char* nameOf(Variant variant) {
  switch (variant) {
    case Variant::BUILT_IN:
      return "built-in (kind 3)";
    case Variant::CERES:
      return "Ceres (kind 1), own choice";
    case Variant::CERES_DENSE_SCHUR:
      return "Ceres, DENSE_SCHUR";
    default:
      return "Ceres, SPARSE_SCHUR";
  }
}

odometry::Parameters parametersOf(Variant variant) {
  odometry::Parameters parameters;
  parameters.slam.useBuiltInSolver = variant == Variant::BUILT_IN;
  parameters.slam.baMaxIterations = 1;
  parameters.slam.localBaEnabled = true;
  return parameters;
}

// The perturbed tour; with `inertial`, inertial states and preintegrated IMU factors between
// consecutive key frames.
test_support::RoomTourSlamMap tourOf(const odometry::Parameters& parameters, bool inertial) {
  test_support::RoomTourMapOptions options;
  options.landmarks = 2000;
  options.outlierFraction = 0.02;
  // A start near the solution, as the runs meet it once the map is built: after one iteration
  // from it only the displaced observations fail the outlier test.
  options.positionPerturbation = 0.01;
  options.rotationPerturbation = 0.2 * 3.141592653589793 / 180.0;
  options.pointPerturbation = 0.02;
  options.inertialStates = inertial;
  test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
  if (!inertial) return room;
  slam::SlamMap& map = *room.map;
  test_support::ImuModel imu;
  imu.rate = kImuRate;
  const std::vector<test_support::ImuSample> samples = test_support::simulateImu(
      room.trajectory, imu, map.keyFrames().begin()->second.time,
      map.keyFramesReversed().begin()->second.time);
  test_support::addImuConstraints(room, parameters, samples, kImuRate);
  return room;
}

struct Result {
  double milliseconds = 0;
  double finalCost = 0;
  std::size_t variables = 0;
};

Result run(Variant variant, bool inertial, bool local) {
  const odometry::Parameters parameters = parametersOf(variant);
  std::vector<double> times;
  Result result;
  for (int repeat = 0; repeat < kRuns; ++repeat) {
    test_support::RoomTourSlamMap room = tourOf(parameters, inertial);
    const auto adjuster = slam::BundleAdjuster::create(parameters);
    if (variant == Variant::CERES_DENSE_SCHUR || variant == Variant::CERES_SPARSE_SCHUR) {
      slam::setCeresSolverOptionsHook(
          adjuster->problemBuilder().adapter(), [variant](ceres::Solver::Options& options) {
            options.linear_solver_type = variant == Variant::CERES_DENSE_SCHUR
                                             ? ceres::DENSE_SCHUR
                                             : ceres::SPARSE_SCHUR;
          });
    }
    const slam::BundleAdjuster::ScoreFunction score =
        [](std::int32_t id, const slam::BaProblemSelection& selection) {
          return static_cast<float>(selection.observationStats(id).observingKeyFrames);
        };
    const auto start = Clock::now();
    if (local) {
      adjuster->localBa(*room.map, -1, score);
    } else {
      adjuster->globalBa(*room.map);
    }
    times.push_back(1e3 * std::chrono::duration<double>(Clock::now() - start).count());
    // The run's problem without the map points its clean-up removed.
    slam::BaProblemVariables problem = adjuster->problem();
    problem.variables.erase(
        std::remove_if(problem.variables.begin(), problem.variables.end(),
                       [&](const slam::VariableKey& key) {
                         return key.kind == slam::VariableKind::MAP_POINT &&
                                !room.map->hasMapPoint(key.id);
                       }),
        problem.variables.end());
    const odometry::Parameters evaluation;
    result.finalCost = slam::BaProblemBuilder::create(evaluation, 1)
                           ->evaluate(*room.map, problem, nullptr, nullptr, nullptr, nullptr);
    result.variables = problem.variables.size();
  }
  std::sort(times.begin(), times.end());
  result.milliseconds = times[times.size() / 2];
  return result;
}

}  // namespace

int main() {
  for (const bool inertial : {false, true}) {
    for (const bool local : {false, true}) {
      std::printf("%s %s run, one iteration, median of %d runs:\n",
                  inertial ? "visual-inertial" : "visual", local ? "local" : "global", kRuns);
      double builtIn = 0;
      double fastestCeres = 1e300;
      for (const Variant variant : {Variant::BUILT_IN, Variant::CERES,
                                    Variant::CERES_DENSE_SCHUR, Variant::CERES_SPARSE_SCHUR}) {
        const Result result = run(variant, inertial, local);
        std::printf("  %-28s %8.2f ms per iteration, final cost %.9g (%zu variables)\n",
                    nameOf(variant), result.milliseconds, result.finalCost, result.variables);
        if (variant == Variant::BUILT_IN) {
          builtIn = result.milliseconds;
        } else {
          fastestCeres = std::min(fastestCeres, result.milliseconds);
        }
      }
      std::printf("  built-in / fastest Ceres setting: %.2f\n", builtIn / fastestCeres);
    }
  }
  return 0;
}
