#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include <ceres/ceres.h>

#include "slam/backend/bundle_adjuster.h"
#include "slam/backend/slam_backend.h"
#include "slam/map/slam_map.h"
#include "slam/optimization/ceres/ceres_problem_adapter.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/room_tour_slam_map.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;

test_support::RoomTourMapOptions perturbedTour() {
  test_support::RoomTourMapOptions options;
  options.outlierFraction = 0.02;
  options.positionPerturbation = 0.05;
  options.rotationPerturbation = 2.0 * kDegree;
  options.pointPerturbation = 0.10;
  return options;
}

odometry::Parameters adjusterParameters(bool builtIn) {
  odometry::Parameters parameters;
  parameters.slam.useBuiltInSolver = builtIn;
  parameters.slam.baMaxIterations = 10;
  return parameters;
}

struct Accuracy {
  double maxPosition = 0;
  double maxRotation = 0;
  double medianPoint = 0;
};

// The errors of `map` against the truth of `room` (by default the room's own map).
Accuracy accuracyOf(const test_support::RoomTourSlamMap& room, const SlamMap* map = nullptr) {
  if (map == nullptr) map = room.map.get();
  Accuracy accuracy;
  for (const auto& [id, keyFrame] : map->keyFrames()) {
    const auto [position, rotation] = test_support::poseError(keyFrame.pose, room.truePoses.at(id));
    accuracy.maxPosition = std::max(accuracy.maxPosition, position);
    accuracy.maxRotation = std::max(accuracy.maxRotation, rotation);
  }
  std::vector<double> pointErrors;
  for (const auto& [id, point] : map->mapPoints()) {
    pointErrors.push_back((point.position - room.truePoints.at(id)).norm());
  }
  accuracy.medianPoint = test_support::quantile(pointErrors, 0.5);
  return accuracy;
}

std::set<std::pair<std::int32_t, std::int32_t>> observationsOf(const SlamMap& map) {
  std::set<std::pair<std::int32_t, std::int32_t>> out;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    for (const Observation& observation : map.observationsOf(id)) {
      out.emplace(id, observation.mapPointId);
    }
  }
  return out;
}

// The global run over the perturbed room tour, on Ceres and on the built-in solver: every pose
// comes within 2 cm and 0.3°, the median point within 2.5 cm of the truth; every displaced
// observation is gone (alone or with its point) and no map point without one; the two solvers
// remove the same observations and agree within 0.02° and 4 mm. What 0.5 px of noise leaves at
// the optimum is about 1 cm and 0.1° for the farthest key frames (the position spread over noise
// draws grows from 4.6 mm RMS next to the fixed first key frame to 11 mm at the last), and the
// displaced observations, whose Huber weight stays bounded but not zero until the clean-up
// removes them, add a few millimetres more. Ceres stops at its relative cost-change tolerance
// (1e-6) in that flat valley 3.2 mm short of the optimum that the built-in solver reaches (see
// SolversMeetAtTheOptimum).
TEST(BundleAdjuster, GlobalRunRecoversTheRoomTourAndRemovesTheDisplacedObservations) {
  const test_support::RoomTourMapOptions options = perturbedTour();
  std::vector<test_support::RoomTourSlamMap> rooms;
  for (const bool builtIn : {false, true}) {
    const odometry::Parameters parameters = adjusterParameters(builtIn);
    rooms.push_back(test_support::buildRoomTourSlamMap(parameters, options));
    test_support::RoomTourSlamMap& room = rooms.back();
    const std::set<std::int32_t> pointsBefore = [&] {
      std::set<std::int32_t> ids;
      for (const auto& [id, point] : room.map->mapPoints()) ids.insert(id);
      return ids;
    }();
    const std::unique_ptr<BundleAdjuster> adjuster = BundleAdjuster::create(parameters);
    EXPECT_EQ(adjuster->problemBuilder().solverKind(), builtIn ? 3 : 1);
    EXPECT_EQ(adjuster->globalBa(*room.map), BA_IMPROVED);
    EXPECT_STREQ(adjuster->runName(), "global BA");
    EXPECT_TRUE(adjuster->isKeyFrameFixed(1));
    EXPECT_FALSE(adjuster->isKeyFrameFixed(2));

    const Accuracy accuracy = accuracyOf(room);
    SCOPED_TRACE(builtIn ? "built-in" : "Ceres");
    EXPECT_LT(accuracy.maxPosition, 0.02);
    EXPECT_LT(accuracy.maxRotation, 0.3 * kDegree);
    EXPECT_LT(accuracy.medianPoint, 0.025);

    const auto remaining = observationsOf(*room.map);
    for (const auto& displaced : room.displacedObservations) {
      EXPECT_EQ(remaining.count(displaced), 0u) << displaced.first << " " << displaced.second;
    }
    std::set<std::int32_t> withDisplaced;
    for (const auto& displaced : room.displacedObservations) withDisplaced.insert(displaced.second);
    for (const std::int32_t id : pointsBefore) {
      if (!room.map->hasMapPoint(id)) {
        EXPECT_EQ(withDisplaced.count(id), 1u) << id;
      }
    }
    EXPECT_GE(adjuster->removedObservations(), room.displacedObservations.size());
    std::printf("%s: max pose error %.2f mm %.4f°, median point %.2f mm, removed %u observations "
                "and %u map points\n",
                builtIn ? "built-in" : "Ceres", 1000 * accuracy.maxPosition,
                accuracy.maxRotation / kDegree, 1000 * accuracy.medianPoint,
                adjuster->removedObservations(), adjuster->removedMapPoints());
  }
  for (const auto& [id, keyFrame] : rooms[0].map->keyFrames()) {
    const auto [position, rotation] =
        test_support::poseError(keyFrame.pose, rooms[1].map->keyFrame(id, false).pose);
    EXPECT_LT(position, 0.004) << id;
    EXPECT_LT(rotation, 0.02 * kDegree) << id;
  }
  EXPECT_EQ(observationsOf(*rooms[0].map), observationsOf(*rooms[1].map));
}

// The global run's error is the pixel noise carried through, nothing else: without noise and
// displaced observations it returns the truth (a bias of the fixture, the weights or the solvers
// would show here), and with the same noise draws at half the size the error halves.
TEST(BundleAdjuster, GlobalRunErrorComesFromThePixelNoiseAlone) {
  for (const bool builtIn : {false, true}) {
    SCOPED_TRACE(builtIn ? "built-in" : "Ceres");
    const odometry::Parameters parameters = adjusterParameters(builtIn);
    std::vector<Accuracy> accuracies;
    for (const double noise : {0.0, 0.25, 0.5}) {
      test_support::RoomTourMapOptions options = perturbedTour();
      options.outlierFraction = 0.0;
      options.pixelNoise = noise;
      test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
      EXPECT_EQ(BundleAdjuster::create(parameters)->globalBa(*room.map), BA_IMPROVED);
      accuracies.push_back(accuracyOf(room));
    }
    // Within the single-precision rounding of the measurements.
    EXPECT_LT(accuracies[0].maxPosition, 1e-5);
    EXPECT_LT(accuracies[0].maxRotation, 1e-6);
    EXPECT_LT(accuracies[0].medianPoint, 1e-5);
    EXPECT_GT(accuracies[2].maxPosition, 1e-3);
    for (const auto& [half, full] :
         {std::pair{accuracies[1].maxPosition, accuracies[2].maxPosition},
          std::pair{accuracies[1].maxRotation, accuracies[2].maxRotation},
          std::pair{accuracies[1].medianPoint, accuracies[2].medianPoint}}) {
      EXPECT_NEAR(half / full, 0.5, 0.05);
    }
  }
}

// Both solvers minimise the same cost: run to full convergence, Ceres ends where the built-in
// solver ends, displaced observations included, and both remove the same observations.
TEST(BundleAdjuster, SolversMeetAtTheOptimum) {
  std::vector<test_support::RoomTourSlamMap> rooms;
  for (const bool builtIn : {false, true}) {
    odometry::Parameters parameters = adjusterParameters(builtIn);
    parameters.slam.baMaxIterations = 100;
    rooms.push_back(test_support::buildRoomTourSlamMap(parameters, perturbedTour()));
    const std::unique_ptr<BundleAdjuster> adjuster = BundleAdjuster::create(parameters);
    if (!builtIn) {
      setCeresSolverOptionsHook(adjuster->problemBuilder().adapter(),
                                [](ceres::Solver::Options& options) {
                                  options.function_tolerance = 1e-15;
                                  options.gradient_tolerance = 1e-15;
                                  options.parameter_tolerance = 1e-15;
                                });
    }
    EXPECT_EQ(adjuster->globalBa(*rooms.back().map), BA_IMPROVED);
  }
  for (const auto& [id, keyFrame] : rooms[0].map->keyFrames()) {
    const auto [position, rotation] =
        test_support::poseError(keyFrame.pose, rooms[1].map->keyFrame(id, false).pose);
    EXPECT_LT(position, 1e-6) << id;
    EXPECT_LT(rotation, 1e-7) << id;
  }
  EXPECT_EQ(observationsOf(*rooms[0].map), observationsOf(*rooms[1].map));
}

}  // namespace
}  // namespace slam

namespace slam {
namespace {

// Key frames added one at a time, each followed by a local run of the back end (window 4, up to 6
// fixed key frames, 600 map points), end within twice the error of one global run over the whole
// perturbed tour.
TEST(BundleAdjuster, LocalRunsAfterEachKeyFrameStayNearTheGlobalRun) {
  odometry::Parameters parameters = adjusterParameters(false);
  parameters.slam.localBaEnabled = true;
  const test_support::RoomTourMapOptions options = perturbedTour();

  test_support::RoomTourSlamMap global = test_support::buildRoomTourSlamMap(parameters, options);
  ASSERT_EQ(BundleAdjuster::create(parameters)->globalBa(*global.map), BA_IMPROVED);
  const Accuracy globalAccuracy = accuracyOf(global);

  const test_support::RoomTourSlamMap source = test_support::buildRoomTourSlamMap(parameters, options);
  SlamBackend backend(parameters, "SLAM");
  SlamMap& map = backend.map();
  for (const auto& [id, camera] : source.map->cameras()) camera.copyTo(map.addCamera(id));
  std::set<std::int32_t> removed;
  std::int32_t previous = -1;
  for (const auto& [id, keyFrame] : source.map->keyFrames()) {
    KeyFrame& added = *map.beginKeyFrame(id);
    added.time = keyFrame.time;
    added.pose = keyFrame.pose;
    added.odometryPose = keyFrame.odometryPose;
    if (previous >= 0) map.setPreviousKeyFrame(id, previous);
    for (const Observation& observation : source.map->observationsOf(id)) {
      const std::int32_t pointId = observation.mapPointId;
      if (removed.count(pointId) != 0) continue;
      if (!map.hasMapPoint(pointId)) {
        map.addMapPoint(pointId).position = source.map->mapPoint(pointId).position;
      }
      observation.copyTo(map.addObservation(id, pointId));
    }
    map.commitPendingKeyFrame();
    previous = id;
    std::set<std::int32_t> before;
    for (const auto& [pointId, point] : map.mapPoints()) before.insert(pointId);
    EXPECT_NE(backend.bundleAdjust({BaRequest::LOCAL, nullptr, nullptr}), BA_FAILED) << id;
    for (const std::int32_t pointId : before) {
      if (!map.hasMapPoint(pointId)) removed.insert(pointId);
    }
  }

  const Accuracy accuracy = accuracyOf(source, &map);
  std::printf("global run: %.2f mm %.4f°, median point %.2f mm; local runs: %.2f mm %.4f°, median "
              "point %.2f mm\n",
              1000 * globalAccuracy.maxPosition, globalAccuracy.maxRotation / kDegree,
              1000 * globalAccuracy.medianPoint, 1000 * accuracy.maxPosition,
              accuracy.maxRotation / kDegree, 1000 * accuracy.medianPoint);
  EXPECT_LT(accuracy.maxPosition, 2.0 * globalAccuracy.maxPosition);
  EXPECT_LT(accuracy.maxRotation, 2.0 * globalAccuracy.maxRotation);
  EXPECT_LT(accuracy.medianPoint, 2.0 * globalAccuracy.medianPoint);
}

}  // namespace
}  // namespace slam
