// Bundle adjustment of the real 30-second EuRoC feature sequence.

#include <cmath>
#include <cstdio>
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

// Places every map point seen by two key frames or more at the least-squares intersection of its
// rays from the (ground-truth) key-frame poses; removes the others and those that land behind a
// camera or where the rays barely cross.
void triangulateAtTheTruth(SlamMap& map) {
  const CameraRecord& camera = map.camera(0);
  const util::Transform cameraToBody = util::Transform::inverse(camera.transform);
  std::vector<std::int32_t> unusable;
  for (auto& [id, point] : map.mapPoints()) {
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
      const Eigen::Matrix3d projector = Eigen::Matrix3d::Identity() - direction * direction.transpose();
      normal += projector;
      right += projector * cameraToWorld.translation;
      rays.emplace_back(cameraToWorld.translation, direction);
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(normal);
    bool usable = rays.size() >= 2 && eigen.eigenvalues()(0) > 1e-4;
    if (usable) {
      point.position = normal.ldlt().solve(right);
      for (const auto& [origin, direction] : rays) {
        usable = usable && (point.position - origin).dot(direction) > 0.2;
      }
    }
    if (!usable) unusable.push_back(id);
  }
  for (const std::int32_t id : unusable) map.removeMapPoint(id);
}

// The whole map with the key frames up to kFixedUntil fixed, solved by each solver; prints the
// outlier observations, the inlier RMS in pixels and the pose change from the ground truth (goal
// 3 cm RMS; 10 cm would mean something is wrong).
TEST(EurocBundleAdjustment, WholeSequenceWithTheFirstSecondsFixed) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const test_support::EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  for (const int kind : {1, 3}) {
    SCOPED_TRACE(kind);
    odometry::Parameters parameters;
    parameters.slam.pixelNoiseStd = kPixelNoise;
    parameters.slam.baMaxIterations = 10;
    parameters.slam.useBuiltInSolver = kind == 3;
    std::unique_ptr<SlamMap> map = test_support::buildEurocSlamMap(sequence, kStride);
    triangulateAtTheTruth(*map);
    const auto adjuster = BundleAdjuster::create(parameters);
    BaProblemVariables problem = adjuster->prepareGlobalProblem(*map);
    std::vector<util::Transform> truth;
    std::size_t fixedCount = 0;
    for (const auto& [id, keyFrame] : map->keyFrames()) {
      truth.push_back(keyFrame.pose);
      if (keyFrame.time <= kFixedUntil) {
        problem.fixed.insert({VariableKind::KEY_FRAME, id});
        ++fixedCount;
      }
    }
    problem.gaugeKeyFrameId = -1;
    BaProblemBuilder& builder = adjuster->problemBuilder();
    ASSERT_EQ(builder.solverKind(), kind);
    EXPECT_NE(builder.solve(*map, problem), BA_FAILED);

    // The outlier test of the clean-up (2c / 2 > t², the default t = 2) on every observation
    // residual; c = ½|r|² / σ² in pixels.
    std::size_t outliers = 0;
    std::size_t inliers = 0;
    double squaredPixels = 0.0;
    const double threshold = parameters.slam.reprojectionOutlierThreshold;
    for (const ReprojectionResidualRecord& record : builder.reprojectionResiduals()) {
      const double cost = builder.adapter().residualBlockCost(record.handle);
      if (cost > threshold * threshold) {
        ++outliers;
      } else {
        ++inliers;
        squaredPixels += 2.0 * cost * kPixelNoise * kPixelNoise;
      }
    }
    const double inlierRms = std::sqrt(squaredPixels / (2.0 * static_cast<double>(inliers)));
    double squaredChange = 0.0;
    std::size_t index = 0;
    std::size_t freeCount = 0;
    for (const auto& [id, keyFrame] : map->keyFrames()) {
      if (keyFrame.time > kFixedUntil) {
        squaredChange += (keyFrame.pose.translation - truth[index].translation).squaredNorm();
        ++freeCount;
      }
      ++index;
    }
    const double rmsChange = std::sqrt(squaredChange / static_cast<double>(freeCount));
    std::printf("EuRoC V1_01 30 s, %zu key frames (%zu fixed), %zu map points, solver kind %d: "
                "%zu outlier observations, inlier RMS %.3f px, pose change from the truth %.2f cm "
                "RMS\n",
                map->keyFrameCount(), fixedCount, map->mapPointCount(), kind, outliers, inlierRms,
                100.0 * rmsChange);
    EXPECT_LT(rmsChange, 0.10);
    EXPECT_LT(inlierRms, 2.0);
  }
}

}  // namespace
}  // namespace slam
