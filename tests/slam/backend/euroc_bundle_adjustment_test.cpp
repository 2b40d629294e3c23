// Bundle adjustment of the real 30-second EuRoC feature sequence.

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/bundle_adjuster.h"
#include "slam/map/slam_map.h"
#include "tests/support/euroc_data.h"
#include "tests/support/euroc_slam_map.h"
#include "tests/support/shared_data.h"

namespace slam {
namespace {

constexpr std::size_t kStride = 5;
// Key frames up to this time (s) are held at the ground truth.
constexpr double kFixedUntil = 7.0;
// Measurements in pixels: the noise of one pixel coordinate.
constexpr float kPixelNoise = 1.0f;

// The pixel at which the camera of key frame `keyFrameId` sees `position`; false behind it.
bool projectAtTheTruth(SlamMap& map, std::int32_t keyFrameId, const Eigen::Vector3d& position,
                       Eigen::Vector2d& pixel) {
  const CameraRecord& camera = map.camera(0);
  const util::Transform worldToCamera = util::Transform::compose(
      camera.transform, util::Transform::inverse(map.keyFrame(keyFrameId, false).pose));
  const Eigen::Vector3d p = worldToCamera.translation + worldToCamera.rotation * position;
  if (!(p.z() > 0.0)) return false;
  return camera.model->project(p.head<2>() / p.z(), pixel, nullptr, nullptr, nullptr);
}

// Places every map point seen by two key frames or more at the least-squares intersection of its
// rays from the (ground-truth) key-frame poses; removes the others and those that land behind a
// camera or where the rays barely cross. With a gate (pixels), the observation farthest from the
// point is dropped and the point placed again until every observation left lies within the gate.
void triangulateAtTheTruth(SlamMap& map, double gate = 0.0) {
  const CameraRecord& camera = map.camera(0);
  const util::Transform cameraToBody = util::Transform::inverse(camera.transform);
  std::vector<std::int32_t> unusable;
  for (auto& [id, point] : map.mapPoints()) {
    bool usable = false;
    for (;;) {
      Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
      Eigen::Vector3d right = Eigen::Vector3d::Zero();
      std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> rays;
      for (const std::int32_t keyFrameId : map.sortedObservers(id)) {
        const Observation& observation = map.observation(keyFrameId, id);
        Eigen::Vector3d bearing;
        if (!camera.model->pixelToBearing({observation.entries[0].x, observation.entries[0].y},
                                          bearing)) {
          continue;
        }
        const util::Transform cameraToWorld =
            util::Transform::compose(map.keyFrame(keyFrameId, false).pose, cameraToBody);
        const Eigen::Vector3d direction = cameraToWorld.rotation * bearing;
        const Eigen::Matrix3d projector =
            Eigen::Matrix3d::Identity() - direction * direction.transpose();
        normal += projector;
        right += projector * cameraToWorld.translation;
        rays.emplace_back(cameraToWorld.translation, direction);
      }
      const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(normal);
      usable = rays.size() >= 2 && eigen.eigenvalues()(0) > 1e-4;
      if (!usable) break;
      point.position = normal.ldlt().solve(right);
      for (const auto& [origin, direction] : rays) {
        usable = usable && (point.position - origin).dot(direction) > 0.2;
      }
      if (!usable || gate <= 0.0) break;
      double worst = 0.0;
      std::int32_t worstId = -1;
      for (const std::int32_t keyFrameId : map.sortedObservers(id)) {
        const Observation& observation = map.observation(keyFrameId, id);
        Eigen::Vector2d pixel;
        const double error =
            projectAtTheTruth(map, keyFrameId, point.position, pixel)
                ? (pixel - Eigen::Vector2d(observation.entries[0].x, observation.entries[0].y)).norm()
                : std::numeric_limits<double>::infinity();
        if (error > worst) {
          worst = error;
          worstId = keyFrameId;
        }
      }
      if (worst <= gate) break;
      map.removeObservation(worstId, id);
    }
    if (!usable) unusable.push_back(id);
  }
  for (const std::int32_t id : unusable) map.removeMapPoint(id);
}

struct EurocFigures {
  std::size_t keyFrames = 0;
  std::size_t fixedKeyFrames = 0;
  std::size_t mapPoints = 0;
  std::size_t outliers = 0;
  double inlierRms = 0;   // pixels
  double rmsChange = 0;   // metres, free key frames against the ground truth
  double cost = 0;        // of the problem at the solution
};

odometry::Parameters adjustmentParameters(int kind) {
  odometry::Parameters parameters;
  parameters.slam.pixelNoiseStd = kPixelNoise;
  parameters.slam.baMaxIterations = 10;
  parameters.slam.useBuiltInSolver = kind == 3;
  return parameters;
}

// Places the map points where they fit their observations best with every key frame held at the
// ground truth; returns the problem's cost there.
double refinePointsAtTheTruth(SlamMap& map) {
  const odometry::Parameters parameters = adjustmentParameters(1);
  const auto adjuster = BundleAdjuster::create(parameters);
  BaProblemVariables problem = adjuster->prepareGlobalProblem(map);
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    problem.fixed.insert({VariableKind::KEY_FRAME, id});
  }
  BaProblemBuilder& builder = adjuster->problemBuilder();
  EXPECT_NE(builder.solve(map, problem), BA_FAILED);
  return builder.evaluate(map, problem, nullptr, nullptr, nullptr, nullptr);
}

// Replaces each observation by the pixel at which the ground truth sees its map point, moved by
// Gaussian noise of `noise` pixels per coordinate; with `keepBeyond` > 0 the observations farther
// than that (pixels) from it keep their recorded pixels.
void remeasureAtTheTruth(SlamMap& map, double noise, std::uint64_t seed, double keepBeyond = 0.0) {
  std::mt19937_64 generator(seed);
  std::normal_distribution<double> normal(0.0, noise);
  for (const auto& [id, point] : map.mapPoints()) {
    for (const std::int32_t keyFrameId : map.sortedObservers(id)) {
      ObservationEntry& entry = map.observation(keyFrameId, id).entries[0];
      Eigen::Vector2d pixel;
      ASSERT_TRUE(projectAtTheTruth(map, keyFrameId, point.position, pixel));
      if (keepBeyond > 0.0 && (pixel - Eigen::Vector2d(entry.x, entry.y)).norm() > keepBeyond) {
        continue;
      }
      entry.x = static_cast<float>(pixel.x() + normal(generator));
      entry.y = static_cast<float>(pixel.y() + normal(generator));
    }
  }
}

// The whole map with the key frames up to kFixedUntil fixed, solved by the solver of `kind`: the
// outlier observations, the inlier RMS in pixels and the pose change of the free key frames from
// the ground truth.
EurocFigures adjustWithTheFirstSecondsFixed(SlamMap& map, int kind) {
  const odometry::Parameters parameters = adjustmentParameters(kind);
  EurocFigures figures;
  const auto adjuster = BundleAdjuster::create(parameters);
  BaProblemVariables problem = adjuster->prepareGlobalProblem(map);
  std::vector<util::Transform> truth;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    truth.push_back(keyFrame.pose);
    if (keyFrame.time <= kFixedUntil) {
      problem.fixed.insert({VariableKind::KEY_FRAME, id});
      ++figures.fixedKeyFrames;
    }
  }
  problem.gaugeKeyFrameId = -1;
  BaProblemBuilder& builder = adjuster->problemBuilder();
  EXPECT_EQ(builder.solverKind(), kind);
  EXPECT_NE(builder.solve(map, problem), BA_FAILED);

  // The outlier test of the clean-up (2c / 2 > t², the default t = 2) on every observation
  // residual; c = ½|r|² / σ² in pixels.
  std::size_t inliers = 0;
  double squaredPixels = 0.0;
  const double threshold = parameters.slam.reprojectionOutlierThreshold;
  for (const ReprojectionResidualRecord& record : builder.reprojectionResiduals()) {
    const double cost = builder.adapter().residualBlockCost(record.handle);
    if (cost > threshold * threshold) {
      ++figures.outliers;
    } else {
      ++inliers;
      squaredPixels += 2.0 * cost * kPixelNoise * kPixelNoise;
    }
  }
  figures.inlierRms = std::sqrt(squaredPixels / (2.0 * static_cast<double>(inliers)));
  figures.cost = builder.evaluate(map, problem, nullptr, nullptr, nullptr, nullptr);
  double squaredChange = 0.0;
  std::size_t index = 0;
  std::size_t freeCount = 0;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    if (keyFrame.time > kFixedUntil) {
      squaredChange += (keyFrame.pose.translation - truth[index].translation).squaredNorm();
      ++freeCount;
    }
    ++index;
  }
  figures.rmsChange = std::sqrt(squaredChange / static_cast<double>(freeCount));
  figures.keyFrames = map.keyFrameCount();
  figures.mapPoints = map.mapPointCount();
  std::printf("EuRoC V1_01 30 s, %zu key frames (%zu fixed), %zu map points, solver kind %d: "
              "%zu outlier observations, inlier RMS %.3f px, pose change from the truth %.2f cm "
              "RMS\n",
              figures.keyFrames, figures.fixedKeyFrames, figures.mapPoints, kind, figures.outliers,
              figures.inlierRms, 100.0 * figures.rmsChange);
  return figures;
}

// Every observation of the sequence: the goal is 3 cm RMS; 10 cm would mean something is wrong.
// The run ends about 6 cm from the truth, half of it a 1.3 % scale error, because the data fit
// that solution better than the truth: with every key frame at the truth and the points placed
// best, the cost is a quarter higher than at the solution (7929 against 6415 on Ceres). Neither
// the conventions nor the gauge cause it: the priors of the chain and of gravity cost nothing at
// the truth, the best time shift of the truth against the frames (+4.5 ms) and a free camera
// extrinsic or free intrinsics at the truth lower that cost by 3.5 % or less, and the same tracks
// measured again from the truth with Gaussian noise come back within 1.8 cm (next test but one).
TEST(EurocBundleAdjustment, WholeSequenceWithTheFirstSecondsFixed) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const test_support::EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  std::unique_ptr<SlamMap> atTheTruth = test_support::buildEurocSlamMap(sequence, kStride);
  triangulateAtTheTruth(*atTheTruth);
  const double truthCost = refinePointsAtTheTruth(*atTheTruth);
  for (const int kind : {1, 3}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<SlamMap> map = test_support::buildEurocSlamMap(sequence, kStride);
    triangulateAtTheTruth(*map);
    const EurocFigures figures = adjustWithTheFirstSecondsFixed(*map, kind);
    std::printf("  cost %.1f at the solution, %.1f at the truth with the points placed best\n",
                figures.cost, truthCost);
    EXPECT_LT(figures.rmsChange, 0.10);
    EXPECT_LT(figures.inlierRms, 2.0);
    EXPECT_LT(figures.cost, 0.9 * truthCost);
  }
}

// The same map keeping only the observations that lie within 2 px of the point placed at the
// ground truth: with the tracks' wrong associations gone the same adjustment meets the 3 cm goal.
// (The choice itself leans on the truth; the next test makes the case without it.)
TEST(EurocBundleAdjustment, ObservationsThatAgreeWithTheTruthMeetTheGoal) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const test_support::EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  for (const int kind : {1, 3}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<SlamMap> map = test_support::buildEurocSlamMap(sequence, kStride);
    triangulateAtTheTruth(*map, 2.0);
    const EurocFigures figures = adjustWithTheFirstSecondsFixed(*map, kind);
    EXPECT_LT(figures.rmsChange, 0.03);
    EXPECT_LT(figures.inlierRms, 1.0);
    EXPECT_GT(figures.mapPoints, 150u);
  }
}

// The same key frames, tracks and fixed key frames, every observation measured again from the
// ground truth with Gaussian noise of the tracks' inlier size (0.7 px): the adjustment comes back
// within the 3 cm goal (0.5 cm here; median 0.7 cm and at most 1.8 cm over ten noise draws), so
// the gauge of the first seven seconds and the solvers allow it. With the observations that lie
// more than 2.83 px (the outlier test) from the truth's pixel put back as recorded, about a sixth
// of them, it lands 4.3 to 4.5 cm off again: those observations, which the Huber loss weighs down
// but does not drop, hold the full sequence from the goal.
TEST(EurocBundleAdjustment, TheSameTracksMeasuredAgainFromTheTruthMeetTheGoal) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const test_support::EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  constexpr double kInlierNoise = 0.7;
  for (const int kind : {1, 3}) {
    SCOPED_TRACE(kind);
    for (const double keepBeyond : {0.0, 2.83}) {
      std::unique_ptr<SlamMap> map = test_support::buildEurocSlamMap(sequence, kStride);
      triangulateAtTheTruth(*map);
      refinePointsAtTheTruth(*map);
      remeasureAtTheTruth(*map, kInlierNoise, 1, keepBeyond);
      std::printf("measured again from the truth%s:\n",
                  keepBeyond > 0.0 ? ", those beyond 2.83 px kept as recorded" : "");
      const EurocFigures figures = adjustWithTheFirstSecondsFixed(*map, kind);
      if (keepBeyond == 0.0) {
        EXPECT_LT(figures.rmsChange, 0.03);
        EXPECT_EQ(figures.outliers, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace slam
