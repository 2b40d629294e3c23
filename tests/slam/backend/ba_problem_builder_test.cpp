#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"
#include "tests/support/room_tour_slam_map.h"

namespace slam {
namespace {

using test_support::errorOf;

VariableKey keyFrame(std::int32_t id) { return {VariableKind::KEY_FRAME, id}; }
VariableKey mapPoint(std::int32_t id) { return {VariableKind::MAP_POINT, id}; }

// The two cameras, held fixed, and the given key frames: problems list their cameras.
BaProblemVariables keyFrames(std::initializer_list<std::int32_t> ids) {
  BaProblemVariables variables;
  for (const std::int32_t camera : {0, 1}) {
    variables.variables.push_back({VariableKind::CAMERA, camera});
    variables.fixed.insert({VariableKind::CAMERA, camera});
  }
  for (const std::int32_t id : ids) variables.variables.push_back(keyFrame(id));
  return variables;
}

// A short room tour without the gravity prior, so that the residual rows are the observations'
// and the ones a case adds.
struct SmallTour {
  explicit SmallTour(bool inertial = false) {
    parameters.slam.gravityPriorStd = 0.0f;
    test_support::RoomTourMapOptions options;
    options.keyFrames = 3;
    options.landmarks = 40;
    options.inertialStates = inertial;
    options.relativePoseConstraints = true;
    room = test_support::buildRoomTourSlamMap(parameters, options);
  }

  // Key frame `id` with every map point it sees.
  BaProblemVariables withPointsOf(std::int32_t id) const {
    BaProblemVariables variables = keyFrames({id});
    for (const Observation& observation : room.map->observationsOf(id)) {
      variables.variables.push_back(mapPoint(observation.mapPointId));
    }
    return variables;
  }

  odometry::Parameters parameters;
  test_support::RoomTourSlamMap room;
};

// Rows of the observation residuals of the problem last built.
int observationRows(const BaProblemBuilder& builder) {
  int rows = 0;
  for (const ReprojectionResidualRecord& record : builder.reprojectionResiduals()) {
    rows += record.withDistance ? 3 : 2;
  }
  return rows;
}

// (residual rows, free tangent columns) of the problem.
std::pair<Eigen::Index, Eigen::Index> shapeOf(BaProblemBuilder& builder, SlamMap& map,
                                              const BaProblemVariables& variables) {
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd residuals;
  builder.evaluate(map, variables, &jacobian, &residuals, nullptr, nullptr);
  return {residuals.size(), jacobian.cols()};
}

TEST(BaProblemBuilder, CreationChoosesTheAdapterByKind) {
  odometry::Parameters parameters;
  EXPECT_EQ(BaProblemBuilder::create(parameters, 0)->solverKind(), 1);
  EXPECT_EQ(BaProblemBuilder::create(parameters, 1)->solverKind(), 1);
  EXPECT_EQ(BaProblemBuilder::create(parameters, 2)->solverKind(), 3);
  EXPECT_EQ(BaProblemBuilder::create(parameters, 3)->solverKind(), 3);
  EXPECT_EQ(errorOf([&] { BaProblemBuilder::create(parameters, 4); }), "Quorlis error: x:131");
  EXPECT_EQ(errorOf([&] { BaProblemBuilder::create(parameters, 5); }),
            "Quorlis error: built without support 5");
  EXPECT_EQ(errorOf([&] { BaProblemBuilder::create(parameters, -1); }),
            "Quorlis error: built without support -1");
  parameters.slam.useBuiltInSolver = true;
  EXPECT_EQ(BaProblemBuilder::create(parameters, 0)->solverKind(), 3);
}

// The two creation warnings, and their effects: no odometry-pose priors with landmarks on; no
// intrinsic blocks in a built-in problem with camera calibration on.
TEST(BaProblemBuilder, CreationWarningsAndTheirEffect) {
  SmallTour tour;
  SlamMap& map = *tour.room.map;
  map.appendPoseSource(2)->initKind3();
  const BaProblemVariables variables = tour.withPointsOf(2);

  testing::internal::CaptureStderr();
  const auto quiet = BaProblemBuilder::create(tour.parameters, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto [rowsWithPrior, columns] = shapeOf(*quiet, map, variables);
  EXPECT_EQ(rowsWithPrior, observationRows(*quiet) + 6);

  odometry::Parameters landmarks = tour.parameters;
  landmarks.slam.useLandmarks = true;
  testing::internal::CaptureStderr();
  const auto warned = BaProblemBuilder::create(landmarks, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Automatically disabling -useVioAbsolutePrior with "
            "-useAbsolutePosePrior, -useLandmarks\n");
  const Eigen::Index rowsWithoutPrior = shapeOf(*warned, map, variables).first;
  EXPECT_EQ(rowsWithoutPrior, observationRows(*warned));

  odometry::Parameters calibration = tour.parameters;
  calibration.slam.slamCameraCalibration = true;
  calibration.slam.slamEstimateIntrinsics = true;
  calibration.slam.slamCameraModel = odometry::SlamCameraModel::PINHOLE;
  calibration.slam.useBuiltInSolver = true;
  test_support::RoomTourMapOptions options;
  options.keyFrames = 3;
  options.landmarks = 40;
  test_support::RoomTourSlamMap pinholeRoom = test_support::buildRoomTourSlamMap(calibration, options);
  testing::internal::CaptureStderr();
  const auto builtIn = BaProblemBuilder::create(calibration, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("holds camera intrinsics constant"),
            std::string::npos);
  BaProblemVariables all;
  EXPECT_EQ(builtIn->solve(*pinholeRoom.map, all), 0);
  EXPECT_EQ(pinholeRoom.map->camera(1).model->parameters()[0], 1.0);
}

// The gauge key frame of a problem: without inertial states its position is held and its
// orientation tied by one gauge-fix row; with them and fixGaugeOrientation its pose is held and no
// row is added, unless the map has prior variables, which free the orientation again: the prior
// holds no heading, so one gauge-fix row ties it at its current value.
TEST(BaProblemBuilder, GaugeKeyFrameCases) {
  struct Case {
    const char* name;
    bool inertial;
    bool priorVariables;
    int poseColumns;
    int extraRows;
  };
  for (const Case& c : {Case{"visual", false, false, 3, 1}, Case{"inertial", true, false, 0, 2},
                        Case{"inertial with prior variables", true, true, 3, 1}}) {
    SCOPED_TRACE(c.name);
    SmallTour tour(c.inertial);
    SlamMap& map = *tour.room.map;
    if (c.priorVariables) {
      LinearPrior prior;
      map.setPrior(prior, {keyFrame(3)});
    }
    BaProblemVariables variables = tour.withPointsOf(1);
    variables.gaugeKeyFrameId = 1;
    const auto builder = BaProblemBuilder::create(tour.parameters, 1);
    const auto [rows, columns] = shapeOf(*builder, map, variables);
    const int points = static_cast<int>(variables.variables.size()) - 3;
    const int velocityColumns = c.inertial ? 9 : 0;
    EXPECT_EQ(columns, c.poseColumns + velocityColumns + 3 * points);
    // The inertial first key frame also takes the gravity prior (2 rows) while the map has no
    // prior variables.
    EXPECT_EQ(rows, observationRows(*builder) + c.extraRows);
  }
}

// A constraint needs the predecessor in the problem; the relative-pose inlier test includes
// 2c = threshold.
TEST(BaProblemBuilder, ConstraintsNeedThePredecessorAndInliersIncludeTheThreshold) {
  SmallTour tour;
  SlamMap& map = *tour.room.map;
  map.keyFrame(3, false).pose.translation.x() += 0.05;
  const auto builder = BaProblemBuilder::create(tour.parameters, 1);
  BaProblemVariables variables = keyFrames({1, 3});
  builder->evaluate(map, variables, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(builder->relativePoseResiduals().empty());

  variables = keyFrames({2, 3});
  builder->evaluate(map, variables, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(builder->relativePoseResiduals().size(), 1u);
  const double cost =
      builder->adapter().residualBlockCost(builder->relativePoseResiduals()[0].handle);
  EXPECT_GT(cost, 0.0);
  // The float thresholds next to 2c on either side.
  float atOrAbove = static_cast<float>(2.0 * cost);
  if (static_cast<double>(atOrAbove) < 2.0 * cost) atOrAbove = std::nextafter(atOrAbove, 1e30f);
  const float below = std::nextafter(atOrAbove, 0.0f);
  for (const auto& [threshold, expected] :
       {std::pair<float, bool>{atOrAbove, true}, {below, false}}) {
    tour.parameters.slam.relativePoseInlierThreshold = threshold;
    // A copy: clang 14 does not let a lambda capture a structured binding.
    const bool inlier = expected;
    int calls = 0;
    builder->reportRelativePoseInliers(map, [&](std::int32_t from, std::int32_t to, bool in) {
      ++calls;
      EXPECT_EQ(from, 2);
      EXPECT_EQ(to, 3);
      EXPECT_EQ(in, inlier);
    });
    EXPECT_EQ(calls, 1);
  }
}

// The map prior enters only when every one of its variables is in the problem (Ceres refuses a
// linear prior: "x:354"); a pose source of no known kind and an unprojectable measurement.
TEST(BaProblemBuilder, MapPriorPoseSourcesAndUnprojectableMeasurements) {
  SmallTour tour;
  SlamMap& map = *tour.room.map;
  LinearPrior prior;
  map.setPrior(prior, {keyFrame(1), keyFrame(2)});
  const auto builder = BaProblemBuilder::create(tour.parameters, 1);
  BaProblemVariables variables = keyFrames({1});
  EXPECT_EQ(errorOf([&] { builder->evaluate(map, variables, nullptr, nullptr, nullptr, nullptr); }),
            "(no error)");
  variables = keyFrames({1, 2});
  EXPECT_EQ(errorOf([&] { builder->evaluate(map, variables, nullptr, nullptr, nullptr, nullptr); }),
            "Quorlis error: x:354");
  map.clearPriorVariables();

  map.appendPoseSource(2)->kind = 7;
  EXPECT_EQ(errorOf([&] { builder->evaluate(map, variables, nullptr, nullptr, nullptr, nullptr); }),
            "Quorlis error: unsupported 7");
  map.removeAllPoseSources(2);

  const double zero[4] = {0, 0, 0, 0};
  map.camera(0).model = createCameraModel(kPinholeModelKind, zero, 4);
  builder->evaluate(map, tour.withPointsOf(1), nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(builder->reprojectionResiduals().empty());
  for (const ReprojectionResidualRecord& record : builder->reprojectionResiduals()) {
    EXPECT_EQ(record.cameraId, 1);
  }
}

// A map with one camera weighs measured distances with the nominal single-camera baseline.
TEST(BaProblemBuilder, SingleCameraMapsWeighMeasuredDistances) {
  SmallTour tour;
  SlamMap& map = *tour.room.map;
  const auto builder = BaProblemBuilder::create(tour.parameters, 1);
  BaProblemVariables variables = tour.withPointsOf(1);
  for (Observation& observation : map.observationsOf(1)) {
    observation.distanceFixed = true;
    observation.distance *= 1.5f;
    observation.entries.resize(1);
    observation.entries[0].cameraId = 0;
  }
  const double stereo = builder->evaluate(map, variables, nullptr, nullptr, nullptr, nullptr);
  map.clearCameras();
  CameraRecord& camera = map.addCamera(0);
  camera.transform = util::Transform::fromMatrix(tour.room.rig.imuToCamera[0]);
  camera.model = cameraModelFromTracker(tour.parameters, tour.room.rig.cameras[0]);
  variables.variables.erase(variables.variables.begin() + 1);
  const double single = builder->evaluate(map, variables, nullptr, nullptr, nullptr, nullptr);
  EXPECT_GT(single, 0.0);
  EXPECT_GT(stereo, single);
}

}  // namespace
}  // namespace slam

namespace slam {
namespace {

// A loop closure, relative pose or absolute pose sample whose covariance has no inverse (here: no
// orientation covariance) is skipped with a warning naming the key frames, instead of weighing
// the problem with non-finite numbers.
TEST(BaProblemBuilder, SingularCovariancesAreSkippedWithAWarning) {
  SmallTour tour;
  tour.parameters.slam.useAbsolutePosePrior = true;
  SlamMap& map = *tour.room.map;
  LoopClosure& loop = map.addLoopClosure(3, 1);
  loop.relativePose = util::Transform::compose(util::Transform::inverse(map.keyFrame(1, false).pose),
                                               map.keyFrame(3, false).pose);
  for (int i = 9; i < 18; i += 4) loop.weights[i] = 1e-4f;
  map.constraint(1, 2).relativePose.weights.fill(0.0f);
  PoseSource::Sample sample;
  sample.position = map.keyFrame(2, false).pose.translation;
  sample.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
  map.appendPoseSource(2)->initFrom(sample);

  const auto builder = BaProblemBuilder::create(tour.parameters, 1);
  BaProblemVariables variables;
  testing::internal::CaptureStderr();
  const double cost = builder->evaluate(map, variables, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: skipping the pose-graph residual between key frames 1 and 2: its "
            "covariance has no inverse\n"
            "Quorlis WARN: skipping the absolute pose prior of key frame 2: its covariance has no "
            "inverse\n"
            "Quorlis WARN: skipping the pose-graph residual between key frames 3 and 1: its "
            "covariance has no inverse\n");
  EXPECT_TRUE(std::isfinite(cost));
  EXPECT_TRUE(builder->relativePoseResiduals().size() == 1u);
}

// Where a camera moving with `motion` (ω, v in its own frame) while its image is read out sees a
// point that lies at `still` in its frame at the row time 0: the model point and the point in the
// camera frame at the point's own row time τ = (y − scale) × (−timeScale), x = (I + τ [ω]×) x₀ +
// τ v, found by fixed-point steps from `start`.
std::pair<Eigen::Vector2d, Eigen::Vector3d> seenWhileMoving(const CameraModel& model,
                                                            const KeyFrameMotion& motion,
                                                            const Eigen::Vector3d& still,
                                                            Eigen::Vector2d start) {
  Eigen::Vector3d moved = still;
  for (int round = 0; round < 10; ++round) {  // the row time depends on the row it gives
    const double time = (start.y() - motion.scale) * -static_cast<double>(motion.timeScale);
    moved = still + time * (motion.angularVelocity.cross(still) + motion.velocity);
    EXPECT_TRUE(model.project(moved.head<2>() / moved.z(), start, nullptr, nullptr, nullptr));
  }
  return {start, moved};
}

// The motion of the rolling-shutter tests: 30 ms of readout over the image height, the row time
// 0 at the image centre row.
KeyFrameMotion rollingShutterMotion(const CameraModel& model) {
  Eigen::Vector2f top;
  Eigen::Vector2f centre;
  Eigen::Vector2f bottom;
  EXPECT_TRUE(model.pixelToModel({376.0f, 0.0f}, top) && model.pixelToModel({376.0f, 240.0f}, centre) &&
              model.pixelToModel({376.0f, 480.0f}, bottom));
  KeyFrameMotion motion;
  motion.angularVelocity = Eigen::Vector3d(0.3, -0.5, 0.2);
  motion.velocity = Eigen::Vector3d(0.4, -0.2, 0.1);
  motion.scale = centre.y();
  motion.timeScale = 0.03f / (bottom.y() - top.y());
  return motion;
}

// Rolling shutter: every key frame moves (ω, v, in the camera frame) while its images are read
// out, and each observation is where the camera sees its point at the observation's own row
// time τ = (y − scale) × (−timeScale): x = (I + τ [ω]×) x₀ + τ v. With the key frames' motion
// records the reprojection residuals of such noise-free observations vanish at the truth, on both
// adapters; without the records, or with the time running the other way, they do not.
TEST(BaProblemBuilder, RollingShutterResidualsVanishAtTheTruth) {
  test_support::RoomTourMapOptions options;
  options.keyFrames = 6;
  options.landmarks = 80;
  options.pixelNoise = 0.0;
  test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(odometry::Parameters{}, options);
  SlamMap& map = *room.map;
  const KeyFrameMotion motion = rollingShutterMotion(*map.camera(0).model);

  for (const auto& [id, pose] : room.truePoses) {
    map.addMotion(id) = motion;
    for (Observation& observation : map.observationsOf(id)) {
      for (ObservationEntry& entry : observation.entries) {
        const CameraRecord& camera = map.camera(entry.cameraId);
        const util::Transform worldToCamera =
            util::Transform::compose(camera.transform, util::Transform::inverse(pose));
        const Eigen::Vector3d still =
            worldToCamera.translation + worldToCamera.rotation * room.truePoints.at(observation.mapPointId);
        const Eigen::Vector2d point =
            seenWhileMoving(*camera.model, motion, still, Eigen::Vector2d(entry.x, entry.y)).first;
        entry.x = static_cast<float>(point.x());
        entry.y = static_cast<float>(point.y());
      }
    }
  }

  for (const bool builtIn : {false, true}) {
    SCOPED_TRACE(builtIn ? "built-in" : "Ceres");
    odometry::Parameters parameters;
    parameters.slam.useBuiltInSolver = builtIn;
    const auto builder = BaProblemBuilder::create(parameters, 0);
    const auto costWith = [&](float timeScale) {
      for (const auto& [id, pose] : room.truePoses) map.motion(id).timeScale = timeScale;
      return builder->evaluate(map, BaProblemVariables{}, nullptr, nullptr, nullptr, nullptr);
    };
    const double moving = costWith(motion.timeScale);
    const double still = costWith(0.0f);
    const double reversed = costWith(-motion.timeScale);
    costWith(motion.timeScale);
    EXPECT_LT(moving, 1e-6 * still);
    EXPECT_GT(reversed, 0.5 * still);
    EXPECT_GT(still, 1.0);
  }
}

// Measured distances under a rolling shutter take the depth residual with constant intrinsics:
// at the truth it vanishes with the key frames' motion records; a distance below 0.001 m enters
// it unclamped (ρ = √(1 + x² + y²) / d, weighed by M's distance weight (b / S) / σ); the built-in
// solver has no such residual and refuses the problem ("x:324").
TEST(BaProblemBuilder, RollingShutterDepthResidualsUseTheDistanceUnclamped) {
  test_support::RoomTourMapOptions options;
  options.keyFrames = 4;
  options.landmarks = 40;
  options.pixelNoise = 0.0;
  odometry::Parameters parameters;
  test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
  SlamMap& map = *room.map;
  const KeyFrameMotion motion = rollingShutterMotion(*map.camera(0).model);
  // The point of the observation whose distance is made tiny, and where it is seen.
  const std::int32_t nearId = (*map.observationsOf(2).begin()).mapPointId;
  Eigen::Vector3d nearPoint = Eigen::Vector3d::Constant(NAN);
  for (const auto& [id, pose] : room.truePoses) {
    map.addMotion(id) = motion;
    for (Observation& observation : map.observationsOf(id)) {
      // The measured distance is the first entry's.
      observation.entries.resize(1);
      ObservationEntry& entry = observation.entries[0];
      const CameraRecord& camera = map.camera(entry.cameraId);
      const util::Transform worldToCamera =
          util::Transform::compose(camera.transform, util::Transform::inverse(pose));
      const auto [point, moved] = seenWhileMoving(
          *camera.model, motion,
          worldToCamera.translation + worldToCamera.rotation * room.truePoints.at(observation.mapPointId),
          Eigen::Vector2d(entry.x, entry.y));
      entry.x = static_cast<float>(point.x());
      entry.y = static_cast<float>(point.y());
      observation.distance = static_cast<float>(moved.norm());
      observation.distanceFixed = true;
      if (id == 2 && observation.mapPointId == nearId) nearPoint = moved;
    }
  }
  ASSERT_TRUE(nearPoint.allFinite());
  const auto ceres = BaProblemBuilder::create(parameters, 1);
  const auto costWith = [&](float timeScale) {
    for (const auto& [id, pose] : room.truePoses) map.motion(id).timeScale = timeScale;
    return ceres->evaluate(map, BaProblemVariables{}, nullptr, nullptr, nullptr, nullptr);
  };
  const double still = costWith(0.0f);
  const double moving = costWith(motion.timeScale);
  EXPECT_GT(still, 1.0);
  EXPECT_LT(moving, 1e-6 * still);

  constexpr float kTinyDistance = 0.0005f;
  map.observation(2, nearId).distance = kTinyDistance;
  ceres->evaluate(map, BaProblemVariables{}, nullptr, nullptr, nullptr, nullptr);
  const double baseline = util::Transform::compose(map.camera(1).transform,
                                                   util::Transform::inverse(map.camera(0).transform))
                              .translation.norm();
  const double distanceWeight = baseline / parameters.slam.slamDepthNoiseDivisor / parameters.slam.pixelNoiseStd;
  // The measured pixel's normalised point is the moved point's, so √(1 + x² + y²) = |x| / z.
  const double measured = nearPoint.norm() / nearPoint.z() / kTinyDistance;
  const double expected = 0.5 * std::pow(distanceWeight * (1.0 / nearPoint.z() - measured), 2);
  int found = 0;
  for (const ReprojectionResidualRecord& record : ceres->reprojectionResiduals()) {
    if (record.keyFrameId != 2 || record.mapPointId != nearId) continue;
    ++found;
    EXPECT_TRUE(record.withDistance);
    EXPECT_NEAR(ceres->adapter().residualBlockCost(record.handle), expected, 1e-3 * expected);
  }
  EXPECT_EQ(found, 1);

  odometry::Parameters builtInParameters;
  builtInParameters.slam.useBuiltInSolver = true;
  const auto builtIn = BaProblemBuilder::create(builtInParameters, 0);
  EXPECT_EQ(errorOf([&] {
              builtIn->evaluate(map, BaProblemVariables{}, nullptr, nullptr, nullptr, nullptr);
            }),
            "Quorlis error: x:324");
}

// AprilTag corners: only verified detections with a pose get residuals, one record per detection
// with a handle per corner; a detection is an outlier when one corner costs more than t² (the
// plain cost, unlike the observations' 2c / d), and one removed from the map after the solve is
// not reported.
TEST(BaProblemBuilder, MarkerCornerResidualsAndTheirOutlierTest) {
  for (const bool builtIn : {false, true}) {
    for (const double costShare : {0.99, 1.01}) {
      SCOPED_TRACE(std::string(builtIn ? "built-in" : "Ceres") + (costShare > 1.0 ? ", above" : ", below"));
      SmallTour tour;
      tour.parameters.slam.useLandmarks = true;
      tour.parameters.slam.useVioAbsolutePrior = false;
      tour.parameters.slam.useBuiltInSolver = builtIn;
      tour.parameters.slam.baMaxIterations = 0;
      SlamMap& map = *tour.room.map;
      const CameraRecord& camera = map.camera(0);
      const util::Transform worldToCamera =
          util::Transform::compose(camera.transform, util::Transform::inverse(tour.room.truePoses.at(1)));
      const util::Transform cameraToWorld = util::Transform::inverse(worldToCamera);
      // Corner 0 of tag 7 moved so that its cost, ½ |Δ / σ|² (the models' focal matrix is the
      // identity), is the share of t².
      const double t = tour.parameters.slam.reprojectionOutlierThreshold;
      const double sigma = tour.parameters.slam.pixelNoiseStd;
      const float shift = static_cast<float>(sigma * std::sqrt(2.0 * costShare * t * t));
      std::vector<Eigen::Vector2f> corners;
      for (const std::int32_t tag : {7, 8, 9}) {
        AprilTagMarker& marker = map.addMarker(tag);
        marker.corners.clear();
        corners.clear();
        for (const Eigen::Vector2d& corner : {Eigen::Vector2d(-0.2, -0.2), Eigen::Vector2d(0.2, -0.2),
                                              Eigen::Vector2d(0.2, 0.2), Eigen::Vector2d(-0.2, 0.2)}) {
          const Eigen::Vector3d inCamera(corner.x() + 0.5 * (tag - 8), corner.y(), 2.0);
          marker.corners.push_back(cameraToWorld.translation + cameraToWorld.rotation * inCamera);
          Eigen::Vector2d point;
          ASSERT_TRUE(camera.model->project(inCamera.head<2>() / inCamera.z(), point, nullptr, nullptr, nullptr));
          corners.push_back(point.cast<float>());
        }
        if (tag == 7) corners[0].x() += shift;
        AprilTagDetection& detection = map.addDetection(1, tag, 0);
        detection.corners = corners;
        detection.verified = tag != 8;
        detection.hasPose = tag != 9;
      }

      const auto builder = BaProblemBuilder::create(tour.parameters, 0);
      EXPECT_NE(builder->solve(map, BaProblemVariables{}), 2);
      ASSERT_EQ(builder->markerResiduals().size(), 1u);
      const MarkerResidualRecord& record = builder->markerResiduals()[0];
      EXPECT_EQ(record.keyFrameId, 1);
      EXPECT_EQ(record.tagId, 7);
      EXPECT_EQ(record.cameraIndex, 0);
      EXPECT_EQ(record.handles.size(), 4u);
      std::vector<bool> reported;
      const auto report = [&] {
        reported.clear();
        builder->reportMarkerOutliers(map, [&](std::int32_t, std::int32_t, std::int32_t, bool outlier) {
          reported.push_back(outlier);
        });
      };
      report();
      EXPECT_EQ(reported, std::vector<bool>{costShare > 1.0});
      map.removeDetections(1, 7);
      report();
      EXPECT_TRUE(reported.empty());
    }
  }
}

}  // namespace
}  // namespace slam
