#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/bundle_adjuster.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_tour_slam_map.h"

namespace slam {
namespace {

// A 12-key-frame room tour with a small start error, local bundle adjustment on.
struct Tour {
  explicit Tour(int keyFrames = 12, bool inertial = false) {
    parameters.slam.localBaEnabled = true;
    test_support::RoomTourMapOptions options;
    options.keyFrames = keyFrames;
    options.landmarks = 150;
    options.positionPerturbation = 0.01;
    options.pointPerturbation = 0.02;
    options.inertialStates = inertial;
    room = test_support::buildRoomTourSlamMap(parameters, options);
  }
  SlamMap& map() { return *room.map; }
  std::unique_ptr<BundleAdjuster> adjuster() { return BundleAdjuster::create(parameters); }

  odometry::Parameters parameters;
  test_support::RoomTourSlamMap room;
};

std::vector<Eigen::Vector3d> positionsOf(const SlamMap& map) {
  std::vector<Eigen::Vector3d> out;
  for (const auto& [id, keyFrame] : map.keyFrames()) out.push_back(keyFrame.pose.translation);
  for (const auto& [id, point] : map.mapPoints()) out.push_back(point.position);
  return out;
}

TEST(BundleAdjusterRuns, DisabledAndWindowSizedLocalRuns) {
  Tour tour;
  tour.parameters.slam.localBaEnabled = false;
  auto adjuster = tour.adjuster();
  const auto before = positionsOf(tour.map());
  EXPECT_EQ(adjuster->localBa(tour.map(), -1, {}), BA_NOT_RUN);
  EXPECT_EQ(positionsOf(tour.map()), before);
  EXPECT_STREQ(adjuster->runName(), "local BA");

  tour.parameters.slam.localBaEnabled = true;
  tour.parameters.slam.localBaWindowSize = 12;
  EXPECT_EQ(adjuster->localBa(tour.map(), -1, {}), BA_IMPROVED);
  EXPECT_STREQ(adjuster->runName(), "global BA");
  EXPECT_TRUE(adjuster->isKeyFrameFixed(1));
}

// A bound above every id leaves only the newest key frame free with the next one as anchor; few
// covisible key frames are all fixed, many are picked up to the maximum.
TEST(BundleAdjusterRuns, LocalWindowAnchorAndExtraFixedKeyFrames) {
  Tour tour;
  auto adjuster = tour.adjuster();
  std::set<std::int32_t> covisible;
  MapQueries::create()->covisibleKeyFrames(
      tour.map(), tour.map().keyFrame(12, false), [&](std::int32_t id) { covisible.insert(id); },
      1);
  covisible.erase(11);
  ASSERT_GE(covisible.size(), 4u);

  tour.parameters.slam.localBaMaxFixedKeyFrames = 100;
  EXPECT_NE(adjuster->localBa(tour.map(), 1000, {}), BA_FAILED);
  EXPECT_TRUE(adjuster->selectionHasKeyFrame(12));
  EXPECT_FALSE(adjuster->isKeyFrameFixed(12));
  EXPECT_TRUE(adjuster->isKeyFrameFixed(11));
  for (std::int32_t id = 1; id <= 10; ++id) {
    EXPECT_EQ(adjuster->isKeyFrameFixed(id), covisible.count(id) == 1) << id;
  }

  tour.parameters.slam.localBaMaxFixedKeyFrames = 3;
  EXPECT_NE(adjuster->localBa(tour.map(), 1000, {}), BA_FAILED);
  int fixed = 0;
  for (std::int32_t id = 1; id <= 12; ++id) fixed += adjuster->isKeyFrameFixed(id) ? 1 : 0;
  EXPECT_EQ(fixed, 3);

  // The default window: four free key frames, the fifth newest is the anchor.
  tour.parameters.slam.localBaMaxFixedKeyFrames = 1;
  EXPECT_NE(adjuster->localBa(tour.map(), -1, {}), BA_FAILED);
  for (std::int32_t id = 9; id <= 12; ++id) EXPECT_FALSE(adjuster->isKeyFrameFixed(id)) << id;
  EXPECT_TRUE(adjuster->isKeyFrameFixed(8));
  EXPECT_FALSE(adjuster->selectionHasKeyFrame(7));
}

// The global run's gauge: an inertial first key frame becomes the gauge key frame (not fixed,
// orientation tied); with the never-gauge setting it is fixed; after disableGaugeFix, with prior
// variables or with a marker nothing is fixed.
TEST(BundleAdjusterRuns, GlobalGaugeVariants) {
  struct Case {
    const char* name;
    bool inertial;
    bool neverGauge;
    int variant;  // 0 none, 1 disableGaugeFix, 2 prior variables, 3 a marker
    bool firstFixed;
    std::int32_t gauge;
  };
  for (const Case& c : {Case{"visual", false, false, 0, true, -1},
                        Case{"inertial", true, false, 0, false, 1},
                        Case{"never gauge", true, true, 0, true, -1},
                        Case{"gauge fix disabled", false, false, 1, false, -1},
                        Case{"prior variables", false, false, 2, false, -1},
                        Case{"marker", false, false, 3, false, -1}}) {
    SCOPED_TRACE(c.name);
    Tour tour(6, c.inertial);
    tour.parameters.slam.globalBaNeverGauge = c.neverGauge;
    auto adjuster = tour.adjuster();
    if (c.variant == 1) adjuster->disableGaugeFix();
    if (c.variant == 2) tour.map().setPrior(LinearPrior(), {{VariableKind::KEY_FRAME, 99}});
    if (c.variant == 3) tour.map().addMarker(5);
    const BaProblemVariables& problem = adjuster->prepareGlobalProblem(tour.map());
    EXPECT_EQ(adjuster->isKeyFrameFixed(1), c.firstFixed);
    EXPECT_EQ(problem.gaugeKeyFrameId, c.gauge);
    EXPECT_FALSE(problem.fixGaugeOrientation);
    EXPECT_TRUE(adjuster->isGaugeKeyFrame(c.gauge));
  }
}

// vioBa with an empty list is the global run with its write-back; with a list it neither writes
// back (map points outside the problem stay) nor keeps map points seen by one key frame.
TEST(BundleAdjusterRuns, VioRuns) {
  Tour tour;
  auto adjuster = tour.adjuster();
  EXPECT_EQ(adjuster->vioBa(tour.map(), {}, {}), BA_IMPROVED);
  EXPECT_STREQ(adjuster->runName(), "global BA");

  Tour listed;
  tour.parameters.slam.baMinObservingKeyFrames = 1;
  auto vio = listed.adjuster();
  EXPECT_EQ(vio->vioBa(listed.map(), {1, 2}, {}), BA_IMPROVED);
  EXPECT_STREQ(vio->runName(), "VIO BA");
  EXPECT_TRUE(vio->isKeyFrameFixed(1));
  EXPECT_TRUE(vio->isKeyFrameFixed(2));
  EXPECT_FALSE(vio->isKeyFrameFixed(3));
  for (const VariableKey& key : vio->problem().variables) {
    if (key.kind != VariableKind::MAP_POINT) continue;
    int selectedObservers = 0;
    for (const std::int32_t id : listed.map().observers(key.id)) {
      selectedObservers += vio->selectionHasKeyFrame(id) ? 1 : 0;
    }
    EXPECT_GE(selectedObservers, 2) << key.id;
  }
}

// The VIO mapper's start-up runs (an empty list, no prior) are single solver iterations from key
// frames still far from their solution: until the map fills the window they judge no observation
// an outlier (every one here is true, and a removed one is lost for good); with the window full
// they judge them.
TEST(BundleAdjusterRuns, VioStartUpRunsJudgeOutliersOnceTheWindowIsFull) {
  for (const std::uint32_t window : {20u, 12u}) {
    SCOPED_TRACE(window);
    odometry::Parameters parameters;
    parameters.slam.useBuiltInSolver = true;
    parameters.slam.baMaxIterations = 1;
    parameters.slam.baInitialDamping = 1e-6f;
    parameters.slam.localBaWindowSize = window;
    test_support::RoomTourMapOptions options;
    options.keyFrames = 12;
    options.landmarks = 150;
    options.positionPerturbation = 0.2;
    options.rotationPerturbation = 0.05;
    options.pointPerturbation = 0.3;
    test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
    const auto countObservations = [&room] {
      std::size_t count = 0;
      for (const auto& [id, keyFrame] : room.map->keyFrames()) {
        for ([[maybe_unused]] const Observation& observation : room.map->observationsOf(id)) {
          ++count;
        }
      }
      return count;
    };
    const std::size_t observations = countObservations();
    const auto adjuster = BundleAdjuster::create(parameters);
    std::uint32_t removed = 0;
    for (int run = 0; run < 3; ++run) {
      EXPECT_NE(adjuster->vioBa(*room.map, {}, {}), BA_FAILED);
      EXPECT_STREQ(adjuster->runName(), "global BA");
      removed += adjuster->removedObservations();
    }
    if (window > static_cast<std::uint32_t>(options.keyFrames)) {
      EXPECT_EQ(removed, 0u);
      EXPECT_EQ(countObservations(), observations);
    } else {
      EXPECT_GT(removed, 0u);
    }
  }
}

// The clean-up removes every map point that lies beyond the largest distance from one of its
// observing cameras, and keeps the rest (no outliers here).
TEST(BundleAdjusterRuns, CleanUpRemovesPointsBeyondTheLargestDistance) {
  Tour tour;
  tour.parameters.odometry.triangulationMaxDistance = 4.0;
  auto adjuster = tour.adjuster();
  const std::size_t before = tour.map().mapPointCount();
  EXPECT_EQ(adjuster->globalBa(tour.map()), BA_IMPROVED);
  EXPECT_GT(adjuster->removedMapPoints(), 0u);
  EXPECT_EQ(tour.map().mapPointCount(), before - adjuster->removedMapPoints());
  EXPECT_EQ(adjuster->removedObservations(), 0u);
  for (const auto& [id, point] : tour.map().mapPoints()) {
    for (const std::int32_t keyFrameId : tour.map().observers(id)) {
      const Observation& observation = tour.map().observation(keyFrameId, id);
      for (const ObservationEntry& entry : observation.entries) {
        const util::Transform worldToCamera = util::Transform::compose(
            tour.map().camera(entry.cameraId).transform,
            util::Transform::inverse(tour.map().keyFrame(keyFrameId, false).pose));
        const Eigen::Vector3d p = worldToCamera.translation + worldToCamera.rotation * point.position;
        EXPECT_LE(p.norm(), 4.0) << id;
        EXPECT_GT(p.z(), 0.0) << id;
      }
      // Distances that are not measured follow the solution.
      const util::Transform worldToCamera = util::Transform::compose(
          tour.map().camera(observation.entries[0].cameraId).transform,
          util::Transform::inverse(tour.map().keyFrame(keyFrameId, false).pose));
      EXPECT_NEAR(observation.distance,
                  (worldToCamera.translation + worldToCamera.rotation * point.position).norm(),
                  1e-5);
    }
  }
}

// A marker's corners anchor the map in the world: with a marker the global run fixes no key frame,
// so only the corner residuals hold the gauge. Every key frame starts off its true pose (the first
// one too) and the whole map is moved by 10 cm and 2° on top; the marker's corners, a 0.4 m square 2 m ahead of the first key frame's left camera,
// are seen by every key frame that has all four in front of its left camera. The run brings
// every pose back within 1.5 cm and 0.2° of the truth (the pixel noise leaves about 1 cm; without
// the corner residuals the shift stays, 12 cm) and reports no marker outlier; with the corners listed in the
// wrong order the detections disagree with the marker and are reported as outliers.
TEST(BundleAdjusterRuns, MarkerCornersHoldTheGauge) {
  for (const bool builtIn : {false, true}) {
    for (const bool swappedCorners : {false, true}) {
      SCOPED_TRACE(std::string(builtIn ? "built-in" : "Ceres") + (swappedCorners ? ", swapped" : ""));
      odometry::Parameters parameters;
      parameters.slam.useBuiltInSolver = builtIn;
      parameters.slam.useLandmarks = true;
      parameters.slam.baMaxIterations = 20;
      test_support::RoomTourMapOptions options;
      options.keyFrames = 12;
      options.landmarks = 150;
      options.keepFirstPose = false;
      options.positionPerturbation = 0.03;
      options.rotationPerturbation = 1.0 * M_PI / 180.0;
      options.pointPerturbation = 0.05;
      test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
      SlamMap& map = *room.map;
      const CameraRecord& camera = map.camera(0);
      const auto worldToCamera = [&](std::int32_t id) {
        return util::Transform::compose(camera.transform, util::Transform::inverse(room.truePoses.at(id)));
      };
      const util::Transform firstCameraToWorld = util::Transform::inverse(worldToCamera(1));
      AprilTagMarker& marker = map.addMarker(7);
      for (const Eigen::Vector2d& corner : {Eigen::Vector2d(-0.2, -0.2), Eigen::Vector2d(0.2, -0.2),
                                            Eigen::Vector2d(0.2, 0.2), Eigen::Vector2d(-0.2, 0.2)}) {
        marker.corners.push_back(firstCameraToWorld.translation +
                                 firstCameraToWorld.rotation * Eigen::Vector3d(corner.x(), corner.y(), 2.0));
      }
      int detections = 0;
      for (const auto& [id, pose] : room.truePoses) {
        std::vector<Eigen::Vector2f> corners;
        for (const Eigen::Vector3d& corner : map.marker(7).corners) {
          const util::Transform toCamera = worldToCamera(id);
          const Eigen::Vector3d p = toCamera.translation + toCamera.rotation * corner;
          Eigen::Vector2d point;
          if (p.z() < 0.5 || !camera.model->project(p.head<2>() / p.z(), point, nullptr, nullptr, nullptr)) break;
          corners.push_back(point.cast<float>());
        }
        if (corners.size() < 4) continue;
        if (swappedCorners) std::swap(corners[0], corners[2]);
        AprilTagDetection& detection = map.addDetection(id, 7, 0);
        detection.corners = corners;
        detection.verified = true;
        detection.hasPose = true;
        ++detections;
      }
      ASSERT_GE(detections, 3);
      // The whole start moved together as well, which only the marker can undo.
      const util::Transform shift = util::Transform::make(
          Eigen::Vector3d(0.08, -0.05, 0.03),
          Eigen::Quaterniond(Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d(1, 2, 3).normalized())));
      for (auto& [id, keyFrame] : map.keyFrames()) keyFrame.pose = util::Transform::compose(shift, keyFrame.pose);
      for (auto& [id, point] : map.mapPoints()) {
        point.position = shift.translation + shift.rotation * point.position;
      }

      auto adjuster = BundleAdjuster::create(parameters);
      ASSERT_NE(adjuster->globalBa(map), BA_FAILED);
      EXPECT_FALSE(adjuster->isKeyFrameFixed(1));
      int markerOutliers = 0;
      adjuster->problemBuilder().reportMarkerOutliers(
          map, [&](std::int32_t, std::int32_t, std::int32_t, bool outlier) { markerOutliers += outlier ? 1 : 0; });
      if (swappedCorners) {
        EXPECT_GT(markerOutliers, 0);
        continue;
      }
      EXPECT_EQ(markerOutliers, 0);
      double maxPosition = 0.0;
      double maxRotation = 0.0;
      for (const auto& [id, keyFrame] : map.keyFrames()) {
        const auto [position, rotation] = test_support::poseError(keyFrame.pose, room.truePoses.at(id));
        maxPosition = std::max(maxPosition, position);
        maxRotation = std::max(maxRotation, rotation);
      }
      std::printf("marker-held global run: largest pose error %.2f mm, %.3f deg\n", 1e3 * maxPosition,
                  maxRotation * 180.0 / M_PI);
      EXPECT_LT(maxPosition, 0.015);
      EXPECT_LT(maxRotation, 0.2 * M_PI / 180.0);
    }
  }
}

// Squared distance of a map point from the farthest camera that observes it, computed as the
// clean-up computes it.
double farthestSquaredDistance(SlamMap& map, std::int32_t id) {
  double farthest = 0.0;
  for (const std::int32_t keyFrameId : map.observers(id)) {
    const util::Transform worldToBody = util::Transform::inverse(map.keyFrame(keyFrameId, true).pose);
    for (const ObservationEntry& entry : map.observation(keyFrameId, id).entries) {
      const util::Transform worldToCamera =
          util::Transform::compose(map.camera(entry.cameraId).transform, worldToBody);
      const Eigen::Vector3d p = worldToCamera.translation + worldToCamera.rotation * map.mapPoint(id).position;
      farthest = std::max(farthest, p.squaredNorm());
    }
  }
  return farthest;
}

// The geometry test is strictly "greater than the largest distance": a point whose farthest
// observing camera lies exactly at that distance stays, and one a rounding step closer limit
// removes it. The solver takes no step (0 iterations) so that the point stays where it was put;
// it is nudged by units in the last place until its distance squares back exactly.
TEST(BundleAdjusterRuns, APointAtExactlyTheLargestDistanceIsGood) {
  for (const bool builtIn : {false, true}) {
    for (const bool limitJustBelow : {false, true}) {
      SCOPED_TRACE(std::string(builtIn ? "built-in" : "Ceres") + (limitJustBelow ? ", limit below" : ""));
      odometry::Parameters parameters;
      parameters.slam.useBuiltInSolver = builtIn;
      parameters.slam.baMaxIterations = 0;
      test_support::RoomTourMapOptions options;
      options.keyFrames = 12;
      options.landmarks = 150;
      test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
      SlamMap& map = *room.map;
      const std::int32_t id = map.mapPoints().begin()->first;
      double squared = farthestSquaredDistance(map, id);
      double distance = std::sqrt(squared);
      for (int nudge = 0; distance * distance != squared && nudge < 100; ++nudge) {
        double& x = map.mapPoint(id).position.x();
        x = std::nextafter(x, 1e9);
        squared = farthestSquaredDistance(map, id);
        distance = std::sqrt(squared);
      }
      ASSERT_EQ(distance * distance, squared);
      if (limitJustBelow) {
        distance = std::nextafter(distance, 0.0);
        ASSERT_LT(distance * distance, squared);
      }
      parameters.odometry.triangulationMaxDistance = distance;
      const Eigen::Vector3d placed = map.mapPoint(id).position;
      const std::size_t observers = map.observerCount(id);
      auto adjuster = BundleAdjuster::create(parameters);
      ASSERT_NE(adjuster->globalBa(map), BA_FAILED);
      EXPECT_EQ(adjuster->removedObservations(), 0u);
      if (limitJustBelow) {
        EXPECT_FALSE(map.hasMapPoint(id));
      } else {
        ASSERT_TRUE(map.hasMapPoint(id));
        EXPECT_EQ(map.mapPoint(id).position, placed);
        EXPECT_EQ(map.observerCount(id), observers);
      }
    }
  }
}

// An outlier removed from a point that keeps two observers or more takes the point along; one
// removed from a point with two leaves the point with its last observer.
TEST(BundleAdjusterRuns, CleanUpRemovalByObserverCount) {
  Tour tour;
  SlamMap& map = tour.map();
  std::int32_t manyObservers = -1;
  std::int32_t twoObservers = -1;
  for (const auto& [id, point] : map.mapPoints()) {
    if (map.observerCount(id) >= 6 && manyObservers < 0) manyObservers = id;
    if (map.observerCount(id) == 2 && twoObservers < 0) twoObservers = id;
  }
  ASSERT_GE(manyObservers, 0);
  ASSERT_GE(twoObservers, 0);
  const std::int32_t displacedFrom = map.sortedObservers(twoObservers).front();
  for (const std::int32_t id : {manyObservers, twoObservers}) {
    Observation& observation = map.observation(map.sortedObservers(id).front(), id);
    for (ObservationEntry& entry : observation.entries) entry.x += 0.2f;
  }
  auto adjuster = tour.adjuster();
  EXPECT_NE(adjuster->globalBa(map), BA_FAILED);
  EXPECT_FALSE(map.hasMapPoint(manyObservers));
  ASSERT_TRUE(map.hasMapPoint(twoObservers));
  EXPECT_EQ(map.observerCount(twoObservers), 1u);
  EXPECT_FALSE(map.hasObservation(displacedFrom, twoObservers));
  EXPECT_EQ(adjuster->removedObservations(), 2u);
  EXPECT_EQ(adjuster->removedMapPoints(), 1u);
  EXPECT_EQ(adjuster->removedMapPoints() + map.mapPointCount(), 150u);
}

// A numerical failure of the solver: result 2, nothing written back or removed.
TEST(BundleAdjusterRuns, SolverFailureLeavesTheMap) {
  Tour tour;
  SlamMap& map = tour.map();
  map.mapPoint(1).position.x() = std::numeric_limits<double>::quiet_NaN();
  const std::size_t observations = [&] {
    std::size_t n = 0;
    for (const auto& [id, point] : map.mapPoints()) n += map.observerCount(id);
    return n;
  }();
  auto adjuster = tour.adjuster();
  EXPECT_EQ(adjuster->globalBa(map), BA_FAILED);
  EXPECT_EQ(adjuster->status(), BA_FAILED);
  std::size_t after = 0;
  for (const auto& [id, point] : map.mapPoints()) after += map.observerCount(id);
  EXPECT_EQ(after, observations);
  EXPECT_EQ(adjuster->removedObservations(), 0u);
}

// After a loop closure: key frames from the newest down to the given one (fixed), cameras fixed;
// without an id every key frame is free.
TEST(BundleAdjusterRuns, LoopClosureFollowUp) {
  Tour tour;
  auto adjuster = tour.adjuster();
  const std::int32_t id = 8;
  EXPECT_NE(adjuster->loopClosureBaPost(tour.map(), &id), BA_FAILED);
  EXPECT_STREQ(adjuster->runName(), "loop closure BA post");
  EXPECT_TRUE(adjuster->isKeyFrameFixed(8));
  EXPECT_FALSE(adjuster->isKeyFrameFixed(9));
  EXPECT_FALSE(adjuster->selectionHasKeyFrame(7));
  EXPECT_TRUE(adjuster->problem().fixed.contains({VariableKind::CAMERA, 1}));

  EXPECT_NE(adjuster->loopClosureBaPost(tour.map(), nullptr), BA_FAILED);
  for (std::int32_t k = 1; k <= 12; ++k) {
    EXPECT_TRUE(adjuster->selectionHasKeyFrame(k));
    EXPECT_FALSE(adjuster->isKeyFrameFixed(k));
  }
}

}  // namespace
}  // namespace slam
