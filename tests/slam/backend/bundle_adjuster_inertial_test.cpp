#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/bundle_adjuster.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/permanent_marginalization.h"
#include "slam/optimization/core/noise_weights.h"
#include "tests/support/error_text.h"
#include "tests/support/room_tour_slam_map.h"

namespace slam {
namespace {

using test_support::errorOf;

constexpr double kDegree = M_PI / 180.0;

// The perturbed room tour with inertial states (velocities off by 0.1 m/s, biases zero at the
// start) and, between consecutive key frames, IMU factors preintegrated from simulated samples
// with noise of the EuRoC sensor's size and the true biases.
test_support::RoomTourSlamMap inertialTour(const odometry::Parameters& parameters) {
  test_support::InertialChainOptions options;
  options.keyFrames = 30;
  options.landmarks = 400;
  options.positionPerturbation = 0.05;
  options.rotationPerturbation = 2.0 * kDegree;
  options.pointPerturbation = 0.10;
  test_support::RoomTourSlamMap room = test_support::buildInertialChain(parameters, options);
  SlamMap& map = *room.map;
  for (const auto& entry : map.keyFrames()) {
    if (entry.first == 1) continue;
    InertialState& state = map.inertialState(entry.first);
    for (int i = 0; i < 3; ++i) state.values[i] += 0.1;
    for (int i = 3; i < 9; ++i) state.values[i] = 0.0;
  }
  return room;
}

struct InertialErrors {
  double position = 0;
  double rotation = 0;
  double velocity = 0;
  double gyroscopeBias = 0;
  double accelerometerBias = 0;
};

InertialErrors errorsOf(const test_support::RoomTourSlamMap& room) {
  InertialErrors errors;
  for (const auto& [id, keyFrame] : room.map->keyFrames()) {
    const auto [position, rotation] = test_support::poseError(keyFrame.pose, room.truePoses.at(id));
    errors.position = std::max(errors.position, position);
    errors.rotation = std::max(errors.rotation, rotation);
    const InertialState& state = room.map->inertialState(id);
    const InertialState& truth = room.trueInertialStates.at(id);
    const auto segment = [&](int first) {
      return (Eigen::Vector3d(state.values[first], state.values[first + 1],
                              state.values[first + 2]) -
              Eigen::Vector3d(truth.values[first], truth.values[first + 1],
                              truth.values[first + 2]))
          .norm();
    };
    errors.velocity = std::max(errors.velocity, segment(0));
    errors.gyroscopeBias = std::max(errors.gyroscopeBias, segment(3));
    errors.accelerometerBias = std::max(errors.accelerometerBias, segment(6));
  }
  return errors;
}

odometry::Parameters inertialParameters(bool builtIn) {
  odometry::Parameters parameters;
  parameters.slam.useBuiltInSolver = builtIn;
  parameters.slam.baMaxIterations = 10;
  return parameters;
}

// The global run with the inertial gauge and the VIO run with the first key frame fixed recover
// poses, velocities and biases on both solvers, which agree.
TEST(BundleAdjusterInertial, GlobalAndVioRunsRecoverTheInertialStates) {
  for (const bool vio : {false, true}) {
    std::vector<test_support::RoomTourSlamMap> rooms;
    for (const bool builtIn : {false, true}) {
      SCOPED_TRACE(std::string(vio ? "VIO" : "global") + (builtIn ? ", built-in" : ", Ceres"));
      const odometry::Parameters parameters = inertialParameters(builtIn);
      rooms.push_back(inertialTour(parameters));
      SlamMap& map = *rooms.back().map;
      const auto adjuster = BundleAdjuster::create(parameters);
      if (vio) {
        EXPECT_EQ(adjuster->vioBa(map, {1}, {}), BA_IMPROVED);
        EXPECT_TRUE(adjuster->isKeyFrameFixed(1));
      } else {
        EXPECT_EQ(adjuster->globalBa(map), BA_IMPROVED);
        EXPECT_TRUE(adjuster->isGaugeKeyFrame(1));
        EXPECT_FALSE(adjuster->isKeyFrameFixed(1));
      }
      const InertialErrors errors = errorsOf(rooms.back());
      std::printf("%s %s: pose %.2f mm %.4f°, velocity %.2f cm/s, biases %.5f rad/s %.4f m/s²\n",
                  vio ? "VIO BA" : "global BA", builtIn ? "built-in" : "Ceres",
                  1000 * errors.position, errors.rotation / kDegree, 100 * errors.velocity,
                  errors.gyroscopeBias, errors.accelerometerBias);
      EXPECT_LT(errors.position, 0.01);
      EXPECT_LT(errors.velocity, 0.02);
      EXPECT_LT(errors.gyroscopeBias, 1e-3);
      EXPECT_LT(errors.accelerometerBias, 0.03);
    }
    for (const auto& [id, keyFrame] : rooms[0].map->keyFrames()) {
      const auto [position, rotation] =
          test_support::poseError(keyFrame.pose, rooms[1].map->keyFrame(id, false).pose);
      EXPECT_LT(position, 0.001) << id;
      EXPECT_LT(rotation, 0.01 * kDegree) << id;
    }
  }
}

// The key frames a VIO run is given keep their poses exactly, while their velocities and biases,
// here off like the others', are estimated with the rest, on both solvers.
TEST(BundleAdjusterInertial, TheVioRunHoldsListedKeyFramesAtTheirPosesOnly) {
  for (const bool builtIn : {false, true}) {
    SCOPED_TRACE(builtIn ? "built-in" : "Ceres");
    const odometry::Parameters parameters = inertialParameters(builtIn);
    test_support::RoomTourSlamMap room = inertialTour(parameters);
    SlamMap& map = *room.map;
    const util::Transform held = map.keyFrame(1, false).pose;
    InertialState& state = map.inertialState(1);
    for (int i = 0; i < 3; ++i) state.values[i] += 0.1;
    for (int i = 3; i < 9; ++i) state.values[i] = 0.0;
    const auto adjuster = BundleAdjuster::create(parameters);
    EXPECT_EQ(adjuster->vioBa(map, {1}, {}), BA_IMPROVED);
    EXPECT_TRUE(adjuster->isKeyFrameFixed(1));
    EXPECT_EQ(map.keyFrame(1, false).pose.translation, held.translation);
    EXPECT_EQ(map.keyFrame(1, false).pose.rotation.coeffs(), held.rotation.coeffs());
    const InertialErrors errors = errorsOf(room);
    EXPECT_LT(errors.position, 0.01);
    EXPECT_LT(errors.velocity, 0.02);
    EXPECT_LT(errors.gyroscopeBias, 1e-3);
    EXPECT_LT(errors.accelerometerBias, 0.03);
  }
}

// The inertial tour after a global run on the built-in solver, for the tests of map priors.
class BundleAdjusterInertialPrior : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(adjuster->globalBa(map), BA_IMPROVED); }

  const odometry::Parameters parameters = inertialParameters(true);
  test_support::RoomTourSlamMap room = inertialTour(parameters);
  SlamMap& map = *room.map;
  const std::unique_ptr<BundleAdjuster> adjuster = BundleAdjuster::create(parameters);
};

// A map prior made by the built-in marginalize over the first key frame, in square-root form,
// enters built-in problems (15 more rows) and keeps the solution; the Ceres builder refuses it.
TEST_F(BundleAdjusterInertialPrior, MarginalizedMapPriorEntersBuiltInProblems) {
  BaProblemBuilder& builder = adjuster->problemBuilder();
  // The whole map without a gauge key frame, so that the first key frame is free.
  BaProblemVariables problem = adjuster->prepareGlobalProblem(map);
  problem.gaugeKeyFrameId = -1;
  LinearPrior prior;
  ASSERT_EQ(builder.marginalize(map, problem, {{VariableKind::KEY_FRAME, 1}}, prior, 1e-6f), 1);
  EXPECT_EQ(prior.matrix.rows(), 15);
  ASSERT_TRUE(prior.toSquareRootForm());

  Eigen::VectorXd residuals;
  builder.evaluate(map, problem, nullptr, &residuals, nullptr, nullptr);
  const Eigen::Index without = residuals.size();
  map.setPrior(prior, {{VariableKind::KEY_FRAME, 1}});
  builder.evaluate(map, problem, nullptr, &residuals, nullptr, nullptr);
  // The prior's 15 rows in, the gravity prior of the first key frame (2 rows) out.
  EXPECT_EQ(residuals.size(), without + 15 - 2);

  EXPECT_NE(adjuster->globalBa(map), BA_FAILED);
  EXPECT_FALSE(adjuster->isKeyFrameFixed(1));
  const InertialErrors errors = errorsOf(room);
  EXPECT_LT(errors.position, 0.01);
  EXPECT_LT(errors.velocity, 0.02);

  const auto ceres = BaProblemBuilder::create(parameters, 1);
  EXPECT_EQ(errorOf([&] { ceres->solve(map, problem); }), "Quorlis error: x:354");
}

// Once the first key frame has gone into the map prior, nothing in the VIO run's problem sees the
// heading of the window but the tie of its oldest key frame: untied, the information matrix is
// singular in a turn of the whole window about the vertical (smallest eigenvalue about 1e-4),
// and lightly damped steps turn the window freely. Tied, its smallest eigenvalue is of the order
// of the next ones.
TEST_F(BundleAdjusterInertialPrior, TheVioProblemOverAMapPriorTiesTheHeading) {
  const auto marginalizer = createPermanentMarginalizer(parameters);
  ASSERT_TRUE(marginalizer->marginalize(map, map.keyFrame(1, false), 2, 0));
  ASSERT_TRUE(map.hasPriorVariables());

  // The VIO run's problem: the oldest key frame anchors the gauge, its orientation free.
  BaProblemVariables problem = adjuster->prepareGlobalProblem(map);
  problem.gaugeKeyFrameId = 2;
  problem.fixGaugeOrientation = false;
  Eigen::MatrixXd information;
  adjuster->problemBuilder().evaluate(map, problem, nullptr, nullptr, &information, nullptr);
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(information, Eigen::EigenvaluesOnly);
  const double weight = NoiseWeights::fromParameters(parameters).auxWeightScaled;
  std::printf("smallest eigenvalues %.3g and %.3g\n", eigen.eigenvalues()[0],
              eigen.eigenvalues()[1]);
  // A thousandth of the tie's own curvature (w / 2)².
  EXPECT_GT(eigen.eigenvalues()[0], 1e-3 * weight * weight / 4);
}

}  // namespace
}  // namespace slam
