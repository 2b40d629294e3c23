#include "slam/loops/hypothesis_estimator.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/debug_sink.h"
#include "slam/map/slam_map.h"
#include "tests/support/absolute_pose_scene.h"

namespace slam {
namespace {

using absolute_pose_scene::Scene;

constexpr std::int32_t kKeyFrame = 1;
constexpr std::int32_t kCandidateOffset = 1000;

// A key frame seeing a synthetic scene through camera 0 (identity model: its measurements are
// normalised coordinates): current point i observed at correspondence i - 1's feature, candidate
// 1000 + i at its world point. The key frame's pose is the scene's truth.
class HypothesisEstimatorTest : public ::testing::Test {
 protected:
  void build(const absolute_pose_scene::SceneOptions& options) {
    scene = absolute_pose_scene::makeScene(options);
    for (std::int32_t id : {0, 1}) {
      CameraRecord& camera = map->addCamera(id);
      camera.model = createCameraModel(kIdentityModelKind, nullptr, 0);
    }
    KeyFrame& keyFrame = map->addKeyFrame(kKeyFrame);
    keyFrame.pose = util::Transform::inverse(
        util::Transform::fromMatrix(scene.worldToCamera()));
    pairs.clear();
    for (std::size_t i = 0; i < scene.correspondences.size(); ++i) {
      const auto& correspondence = scene.correspondences[i];
      const std::int32_t current = static_cast<std::int32_t>(i) + 1;
      map->addMapPoint(current).position = correspondence.worldPoint;
      map->addMapPoint(current + kCandidateOffset).position = correspondence.worldPoint;
      map->addObservation(kKeyFrame, current)
          .entries.push_back({0, static_cast<float>(correspondence.feature.x()),
                              static_cast<float>(correspondence.feature.y())});
      DescriptorMatch pair;
      pair.query = current;
      pair.mapPointId = current + kCandidateOffset;
      pair.distance = static_cast<float>(i);
      pairs.push_back(pair);
    }
  }

  void estimate(DebugSink* sink = nullptr) {
    if (sink != nullptr) estimator = HypothesisEstimator::create(parameters, sink);
    estimator->estimate(*map, map->keyFrame(kKeyFrame, false), map->camera(0), pairs, hypothesis);
  }

  double positionError() const {
    const Eigen::Vector3d centre = util::Transform::inverse(hypothesis.pose).translation;
    return (centre - scene.cameraCentre()).norm();
  }

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<HypothesisEstimator> estimator = HypothesisEstimator::create(parameters, nullptr);
  Scene scene;
  std::vector<DescriptorMatch> pairs;
  PoseHypothesis hypothesis;
};

TEST_F(HypothesisEstimatorTest, RecoversThePoseAndKeepsTheInlierPairsInDistanceOrder) {
  build({.count = 60, .outlierFraction = 0.25, .noise = 1e-4, .seed = 3});
  // The estimator sorts by distance: hand the pairs over reversed.
  std::reverse(pairs.begin(), pairs.end());
  estimate();
  ASSERT_TRUE(hypothesis.success);
  EXPECT_LT(positionError(), 0.01);
  std::vector<std::int32_t> expected;
  for (std::size_t i = 0; i < scene.isInlier.size(); ++i) {
    if (scene.isInlier[i]) expected.push_back(static_cast<std::int32_t>(i) + 1);
  }
  std::vector<std::int32_t> kept;
  for (const DescriptorMatch& pair : pairs) {
    kept.push_back(pair.query);
    EXPECT_EQ(pair.mapPointId, pair.query + kCandidateOffset);
  }
  EXPECT_EQ(kept, expected);
  // Debug-only fields stay reset without a sink.
  EXPECT_TRUE(hypothesis.inliers.empty());
  EXPECT_TRUE(hypothesis.pairDiagnostics.empty());
}

TEST_F(HypothesisEstimatorTest, FifteenCorrespondencesAreEnoughAndFourteenNever) {
  build({.count = 15, .seed = 5});
  estimate();
  EXPECT_TRUE(hypothesis.success);
  EXPECT_EQ(pairs.size(), 15u);
  EXPECT_LT(positionError(), 1e-3);

  // The same pairs less one: the failed estimate must not inherit the earlier success.
  map = SlamMap::create();
  build({.count = 15, .seed = 5});
  pairs.pop_back();
  estimate();
  EXPECT_FALSE(hypothesis.success);
  EXPECT_TRUE(pairs.empty());
  EXPECT_TRUE(hypothesis.pose.translation.isZero());
}

TEST_F(HypothesisEstimatorTest, PairsOfAnotherCameraOrWithoutCorrespondenceTakeNoPart) {
  build({.count = 20, .seed = 7});
  // Every observation in camera 1: nothing to estimate from.
  for (const DescriptorMatch& pair : pairs) {
    map->observation(kKeyFrame, pair.query).entries[0].cameraId = 1;
  }
  estimate();
  EXPECT_FALSE(hypothesis.success);
  EXPECT_TRUE(pairs.empty());

  map = SlamMap::create();
  build({.count = 30, .seed = 7});
  // Point 2 is seen in camera 1: its pair is dropped, the others keep their order.
  map->observation(kKeyFrame, 2).entries[0].cameraId = 1;
  estimate();
  ASSERT_TRUE(hypothesis.success);
  ASSERT_EQ(pairs.size(), 29u);
  EXPECT_EQ(pairs[0].query, 1);
  EXPECT_EQ(pairs[1].query, 3);
}

TEST_F(HypothesisEstimatorTest, EachMapPointKeepsItsLowestDistancePair) {
  build({.count = 40, .seed = 9});
  const std::size_t base = pairs.size();
  // Same candidate as pair 0 from another current point at the same spot (larger distance);
  // same current point as pair 1 with another candidate; a candidate that is another pair's
  // current point.
  map->addMapPoint(500).position = map->mapPoint(1).position;
  map->addObservation(kKeyFrame, 500).entries = map->observation(kKeyFrame, 1).entries;
  map->addMapPoint(600).position = map->mapPoint(2).position;
  pairs.push_back({500, 1 + kCandidateOffset, -1, 100.0f});
  pairs.push_back({2, 600, -1, 101.0f});
  pairs.push_back({3, 4, -1, 102.0f});
  map->mapPoint(4).position = map->mapPoint(3).position;
  estimate();
  ASSERT_TRUE(hypothesis.success);
  EXPECT_EQ(pairs.size(), base);
  for (const DescriptorMatch& pair : pairs) EXPECT_EQ(pair.mapPointId, pair.query + kCandidateOffset);
}

TEST_F(HypothesisEstimatorTest, AnEmptyListGivesNoPose) {
  build({.count = 0});
  estimate();
  EXPECT_FALSE(hypothesis.success);
  EXPECT_TRUE(pairs.empty());
}

TEST_F(HypothesisEstimatorTest, DebugSinkReceivesFlagsInliersAndOneRecordPerPair) {
  build({.count = 30, .outlierFraction = 0.2, .seed = 11});
  DebugSink sink;
  estimate(&sink);
  ASSERT_TRUE(hypothesis.success);
  EXPECT_EQ(hypothesis.flags[0] + hypothesis.flags[1], 1);
  EXPECT_EQ(hypothesis.inliers.size(), pairs.size());
  ASSERT_EQ(hypothesis.pairDiagnostics.size(), 30u);
  int inliers = 0;
  for (const auto& diagnostic : hypothesis.pairDiagnostics) {
    inliers += diagnostic.inlier;
    // The key frame sits at the truth: the correction moves nothing.
    EXPECT_LT((diagnostic.correctedCandidate - diagnostic.candidatePosition).norm(), 1e-3f);
  }
  EXPECT_EQ(inliers, 24);
  const Eigen::Matrix4d inverse = util::Transform::toMatrix(util::Transform::inverse(
      util::Transform::fromMatrix(scene.worldToCamera())));
  EXPECT_NEAR(hypothesis.inverseTransform[3], inverse(0, 3), 1e-3);
}

}  // namespace
}  // namespace slam
