#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "slam/backend/ba_problem_selection.h"
#include "slam/marginalization/marginalization_prior.h"
#include "tests/slam/marginalization/key_frame_state.h"
#include "tests/slam/marginalization/recording_sink.h"

namespace slam {
namespace {

// The runner's selection of the stretch from a to b: cameras, a, b, the inner key frames from
// the newest, the map points that two of them see.
BaProblemVariables stretchVariables(SlamMap& map, std::int32_t a, std::int32_t b) {
  const auto selection = BaProblemSelection::create();
  selection->reset(map).addFixedCameras().addKeyFrame(a).addKeyFrame(b).addObservedMapPoints(b);
  selection->addObservedMapPoints(a);
  for (const KeyFrame* inner = map.keyFrame(b, false).previous; inner->id > a;
       inner = inner->previous) {
    selection->addKeyFrame(inner->id).addObservedMapPoints(inner->id);
  }
  BaProblemVariables variables;
  selection->dropWeakMapPoints(2).exportVariables(variables);
  return variables;
}

// Everything a prior update could change in the map.
struct MapSnapshot {
  std::vector<double> values;
  std::size_t constraints = 0;

  explicit MapSnapshot(SlamMap& map) {
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      const auto& pose = keyFrame.pose;
      values.insert(values.end(), pose.translation.data(), pose.translation.data() + 3);
      values.insert(values.end(), pose.rotation.coeffs().data(), pose.rotation.coeffs().data() + 4);
      const auto& reference = keyFrame.odometryPose;
      values.insert(values.end(), reference.translation.data(), reference.translation.data() + 3);
      const auto& state = map.inertialState(id).values;
      values.insert(values.end(), state.begin(), state.end());
    }
    for (const auto& [id, point] : map.mapPoints()) {
      values.insert(values.end(), point.position.data(), point.position.data() + 3);
    }
    for (const auto& entry : map.constraints()) {
      (void)entry;
      ++constraints;
    }
  }
  bool operator==(const MapSnapshot& other) const {
    return values == other.values && constraints == other.constraints;
  }
};

odometry::Parameters defaults() { return odometry::Parameters(); }

// A stretch S, K1, K2, T with refinement: a VIO factor over S and T comes out, T's pose output is
// the refined pose that the published private map shows, and the map is not touched.
TEST(MarginalizationPrior, CondensesAStretchWithoutTouchingTheMap) {
  const odometry::Parameters parameters = defaults();
  test_support::InertialChainOptions options;
  options.positionPerturbation = 0.02;
  options.velocityPerturbation = 0.05;
  test_support::RoomTourSlamMap room = test_support::buildInertialChain(parameters, options);
  SlamMap& map = *room.map;
  const auto prior = createMarginalizationPrior(parameters);

  test_support::RecordingSink before;
  prior->publish(before);
  EXPECT_TRUE(before.poses.empty());
  EXPECT_TRUE(before.points.empty());

  const BaProblemVariables variables = stretchVariables(map, 1, 4);
  const MapSnapshot snapshot(map);
  VioFactorData factor{};
  util::Transform pose = util::Transform::identity();
  ASSERT_TRUE(prior->update(map, variables, 1, 4, factor, &pose, true));
  EXPECT_TRUE(MapSnapshot(map) == snapshot);
  EXPECT_GT((pose.translation - map.keyFrame(4, false).pose.translation).norm(), 1e-6);

  const Eigen::Map<const Eigen::Matrix<double, 26, 26>> root(factor.sqrtInformation.data());
  EXPECT_TRUE(root.allFinite());
  EXPECT_GT(root.diagonal().cwiseAbs().minCoeff(), 0.0);
  EXPECT_EQ(root.triangularView<Eigen::StrictlyLower>().toDenseMatrix().norm(), 0.0);

  test_support::RecordingSink sink;
  prior->publish(sink);
  ASSERT_EQ(sink.poses.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::int32_t id = static_cast<std::int32_t>(i) + 1;
    EXPECT_EQ(sink.poses[i].id, id - 100000);
    EXPECT_EQ(sink.poses[i].style, id == 1 || id == 4 ? 320 : 256);
    EXPECT_EQ(sink.poses[i].time, map.keyFrame(id, false).time);
  }
  EXPECT_TRUE(sink.poses[3].pose.isApprox(util::Transform::toMatrix(pose), 0.0));
  std::size_t points = 0;
  for (const VariableKey& key : variables.variables) {
    if (key.kind == VariableKind::MAP_POINT) ++points;
  }
  ASSERT_EQ(sink.points.size(), points);
  for (std::size_t i = 0; i < points; ++i) {
    EXPECT_EQ(sink.points[i].style, 1024);
    if (i > 0) {
      EXPECT_LT(sink.points[i - 1].id, sink.points[i].id);
    }
  }
}

// Without refinement the prior is made at the map's own values.
TEST(MarginalizationPrior, WithoutRefinementLinearizesAtTheMapsValues) {
  const odometry::Parameters parameters = defaults();
  test_support::InertialChainOptions options;
  options.positionPerturbation = 0.02;
  test_support::RoomTourSlamMap room = test_support::buildInertialChain(parameters, options);
  SlamMap& map = *room.map;
  const auto prior = createMarginalizationPrior(parameters);
  VioFactorData factor{};
  ASSERT_TRUE(prior->update(map, stretchVariables(map, 2, 4), 2, 4, factor, nullptr, false));
  test_support::RecordingSink sink;
  prior->publish(sink);
  ASSERT_EQ(sink.poses.size(), 3u);
  for (const auto& published : sink.poses) {
    const util::Transform& pose = map.keyFrame(published.id + 100000, false).pose;
    EXPECT_TRUE(published.pose.isApprox(util::Transform::toMatrix(pose), 0.0));
  }
}

// With marginalizationPriorScale 0.5 (weight 2), a stored VIO factor is halved before the problem
// is built and the new one doubled: a map whose stored factor is twice that of the default map
// gives exactly twice the default's new factor.
TEST(MarginalizationPrior, TheWeightStaysOutsideTheProblems) {
  odometry::Parameters parameters = defaults();
  odometry::Parameters doubled = defaults();
  doubled.slam.marginalizationPriorScale = 0.5f;
  test_support::RoomTourSlamMap room = test_support::buildInertialChain(parameters);
  SlamMap& map = *room.map;

  // Key frames 1 - 3 condensed into the factor (1, 3) of the map the default weight stores.
  VioFactorData stored{};
  ASSERT_TRUE(createMarginalizationPrior(parameters)->update(map, stretchVariables(map, 1, 3), 1,
                                                            3, stored, nullptr, false));
  map.removeConstraint(1, 2);
  map.removeConstraint(2, 3);
  map.removeKeyFrame(2, false);
  map.addConstraint(1, 3).setPriorPayload(stored);

  VioFactorData plain{};
  ASSERT_TRUE(createMarginalizationPrior(parameters)->update(map, stretchVariables(map, 1, 5), 1,
                                                            5, plain, nullptr, false));
  for (double& value : map.constraint(1, 3).priorPayload().sqrtInformation) value *= 2.0;
  for (double& value : map.constraint(1, 3).priorPayload().offset) value *= 2.0;
  VioFactorData weighted{};
  ASSERT_TRUE(createMarginalizationPrior(doubled)->update(map, stretchVariables(map, 1, 5), 1, 5,
                                                         weighted, nullptr, false));
  for (std::size_t i = 0; i < plain.sqrtInformation.size(); ++i) {
    EXPECT_DOUBLE_EQ(weighted.sqrtInformation[i], 2.0 * plain.sqrtInformation[i]) << i;
  }
  for (std::size_t i = 0; i < plain.offset.size(); ++i) {
    EXPECT_NEAR(weighted.offset[i], 2.0 * plain.offset[i], 1e-12) << i;
  }
}

// A state that poisons the problem fails the update; a missing state is a lookup error.
TEST(MarginalizationPrior, FailuresAndMissingStates) {
  const odometry::Parameters parameters = defaults();
  test_support::RoomTourSlamMap room = test_support::buildInertialChain(parameters);
  SlamMap& map = *room.map;
  const auto prior = createMarginalizationPrior(parameters);
  const BaProblemVariables variables = stretchVariables(map, 1, 4);
  map.inertialState(2).values[3] = std::numeric_limits<double>::quiet_NaN();
  VioFactorData factor{};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(prior->update(map, variables, 1, 4, factor, nullptr, false));
  testing::internal::GetCapturedStderr();

  BaProblemVariables noEnd = variables;
  noEnd.variables.erase(noEnd.variables.begin() + 3);  // (cameras 0, 1, key frame 1, key frame 4)
  EXPECT_THROW(prior->update(map, noEnd, 1, 4, factor, nullptr, false), std::out_of_range);
}

}  // namespace
}  // namespace slam
