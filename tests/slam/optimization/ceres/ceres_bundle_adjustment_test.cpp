// Generated stereo bundle adjustments through the Ceres problem: the visual and the
// visual-inertial problem against their truth and against the built-in problem's solution, and
// the camera intrinsics of pinhole and radial models estimated with the poses and points.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/optimization/ceres/ceres_problem_adapter.h"
#include "slam/optimization/core/problem_adapter.h"
#include "tests/slam/optimization/ceres/term_cases.h"
#include "tests/support/ba_problem_generator.h"

namespace {

using slam::SolveResult;
using test_support::BaProblem;
using test_support::BaValues;

std::unique_ptr<slam::ProblemAdapter> makeAdapter(bool ceresProblem) {
  const odometry::Parameters parameters;
  return ceresProblem ? slam::createCeresProblemAdapter(parameters)
                      : slam::createSparseLmProblemAdapter(parameters, 0);
}

// Solves again until a solve no longer lowers the cost; returns the number of solves that
// lowered it.
int solveToConvergence(slam::ProblemAdapter& adapter, int iterations) {
  int improved = 0;
  for (int call = 0; call < 20; ++call) {
    const SolveResult result = adapter.solve(iterations, -1);
    EXPECT_NE(result, SolveResult::FAILED);
    if (result != SolveResult::IMPROVED) break;
    ++improved;
  }
  return improved;
}

// The cost of a problem at the given values, through the Ceres problem.
double costAt(const BaProblem& problem, const BaValues& values) {
  BaValues copy = values;
  auto adapter = makeAdapter(true);
  test_support::addBaProblem(problem, copy, *adapter);
  return adapter->evaluate(nullptr, nullptr, nullptr, nullptr);
}

BaValues trueValues(const BaProblem& problem) {
  BaValues values(problem);
  values.keyFrames = problem.trueKeyFrames;
  values.points = problem.truePoints;
  return values;
}

Eigen::Quaterniond rotationOf(const std::array<double, 4>& q) {
  return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}

// The largest differences between two sets of values: positions and points (metres),
// orientations (radians), velocities and biases.
struct Differences {
  double position = 0;
  double rotation = 0;
  double velocityAndBiases = 0;
};

Differences differences(const BaValues& a, const std::vector<BaProblem::KeyFrame>& keyFrames,
                        const std::vector<std::array<double, 3>>& points) {
  Differences out;
  for (std::size_t k = 0; k < keyFrames.size(); ++k) {
    for (int i = 0; i < 3; ++i) {
      out.position =
          std::max(out.position, std::abs(a.keyFrames[k].position[i] - keyFrames[k].position[i]));
    }
    out.rotation =
        std::max(out.rotation, rotationOf(a.keyFrames[k].orientation)
                                   .angularDistance(rotationOf(keyFrames[k].orientation)));
    for (int i = 0; i < 9; ++i) {
      out.velocityAndBiases = std::max(
          out.velocityAndBiases,
          std::abs(a.keyFrames[k].velocityAndBiases[i] - keyFrames[k].velocityAndBiases[i]));
    }
  }
  for (std::size_t p = 0; p < points.size(); ++p) {
    for (int i = 0; i < 3; ++i) {
      out.position = std::max(out.position, std::abs(a.points[p][i] - points[p][i]));
    }
  }
  return out;
}

// Both problems from the generated start to convergence: the largest differences between their
// solutions. Their final costs agree to 1e-6 of the cost.
Differences solveOnBoth(const BaProblem& problem, int iterations) {
  BaValues values[2] = {BaValues(problem), BaValues(problem)};
  for (const bool ceresProblem : {false, true}) {
    auto adapter = makeAdapter(ceresProblem);
    test_support::addBaProblem(problem, values[ceresProblem], *adapter);
    // Ceres does not take the step that meets its function tolerance, so that its solves stop
    // 1e-6 short of the minimum however often they are repeated: without tolerances they go on
    // until no step is accepted.
    if (ceresProblem) {
      slam::setCeresSolverOptionsHook(*adapter, [](ceres::Solver::Options& options) {
        options.function_tolerance = 0;
        options.gradient_tolerance = 0;
        options.parameter_tolerance = 0;
      });
    }
    EXPECT_GT(solveToConvergence(*adapter, iterations), 0);
  }
  const Differences apart = differences(values[1], values[0].keyFrames, values[0].points);
  const double builtInCost = costAt(problem, values[0]);
  const double ceresCost = costAt(problem, values[1]);
  EXPECT_NEAR(ceresCost, builtInCost, 1e-6 * builtInCost);
  std::printf(
      "final cost: Ceres %.12g, built-in %.12g; largest differences %.2e m, %.2e rad, "
      "%.2e (velocity and biases)\n",
      ceresCost, builtInCost, apart.position, apart.rotation, apart.velocityAndBiases);
  return apart;
}

// The Ceres problem's solve from the generated start, as a bundle adjustment calls it.
BaValues solveOnCeres(const BaProblem& problem, int iterations) {
  BaValues values(problem);
  auto adapter = makeAdapter(true);
  test_support::addBaProblem(problem, values, *adapter);
  EXPECT_EQ(adapter->solve(iterations, -1), SolveResult::IMPROVED);
  return values;
}

TEST(CeresBundleAdjustment, VisualProblemReachesTheNoiseFloorAndTheBuiltInSolution) {
  const BaProblem problem = test_support::generateBaProblem({});
  const BaValues values = solveOnCeres(problem, 30);
  const double rms = test_support::reprojectionRms(problem, values);
  EXPECT_GE(rms, 0.85);
  EXPECT_LE(rms, 1.05);
  const double trueCost = costAt(problem, trueValues(problem));
  EXPECT_LE(costAt(problem, values), trueCost);
  std::printf("one solve: RMS %.4f px, cost %.10g; cost at the truth %.10g\n", rms,
              costAt(problem, values), trueCost);
  const Differences apart = solveOnBoth(problem, 30);
  EXPECT_LT(apart.position, 1e-6);
  EXPECT_LT(apart.rotation, 1e-6);
}

TEST(CeresBundleAdjustment, VisualInertialProblemReachesTheTruth) {
  test_support::BaProblemOptions options;
  options.inertial = true;
  options.pixelNoise = 0;
  const BaProblem problem = test_support::generateBaProblem(options);
  const BaValues values = solveOnCeres(problem, 50);
  const Differences fromTruth = differences(values, problem.trueKeyFrames, problem.truePoints);
  EXPECT_LT(fromTruth.position, 1e-4);
  EXPECT_LT(fromTruth.velocityAndBiases, 1e-4);
  std::printf("one solve: largest differences from the truth %.2e m, %.2e rad, %.2e\n",
              fromTruth.position, fromTruth.rotation, fromTruth.velocityAndBiases);
  // Both problems to convergence with 1 px noise: noise-free, both would end at the rounding
  // floor of the single-precision observations, where only their stopping rules differ.
  options.pixelNoise = 1;
  const Differences apart = solveOnBoth(test_support::generateBaProblem(options), 50);
  EXPECT_LT(apart.position, 1e-6);
  EXPECT_LT(apart.rotation, 1e-6);
  EXPECT_LT(apart.velocityAndBiases, 1e-6);
}

// The generated stereo problem observed in the image coordinates of a camera model: noise-free
// observations by the true intrinsics, estimated from a start 2% off with the poses and points.
void estimateIntrinsics(int kind, const std::vector<double>& truth) {
  const BaProblem problem = test_support::generateBaProblem({});
  const std::shared_ptr<const slam::CameraModel> model = test_support::cameraModel(kind, truth);
  const slam::ProjectionFunction projection = test_support::projectionOf(model);
  const int count = static_cast<int>(truth.size());
  std::array<std::vector<double>, 2> intrinsics;
  for (auto& camera : intrinsics) {
    for (const double value : truth) camera.push_back(1.02 * value);
  }

  BaValues values(problem);
  auto adapter = makeAdapter(true);
  for (std::size_t k = 0; k < values.keyFrames.size(); ++k) {
    adapter->addPose({values.keyFrames[k].position.data(), values.keyFrames[k].orientation.data(),
                      k == 0, k == 0});
  }
  for (int c = 0; c < 2; ++c) {
    adapter->addCamera({values.cameraTranslations[c].data(), values.cameraRotations[c].data(),
                        intrinsics[c].data(), count, true, true, false});
  }
  for (auto& point : values.points) adapter->addPoint({point.data(), false});
  for (const BaProblem::Observation& observation : problem.observations) {
    const BaProblem::KeyFrame& truthFrame = problem.trueKeyFrames[observation.keyFrame];
    const auto& p = problem.truePoints[observation.point];
    const Eigen::Vector3d x =
        rotationOf(problem.cameraRotations[observation.camera]) *
            (rotationOf(truthFrame.orientation).conjugate() *
             (Eigen::Vector3d(p[0], p[1], p[2]) - Eigen::Vector3d(truthFrame.position.data()))) +
        Eigen::Vector3d(problem.cameraTranslations[observation.camera].data());
    Eigen::Vector2d image;
    ASSERT_TRUE(model->project(x.head<2>() / x.z(), image, nullptr, nullptr, nullptr));
    BaProblem::KeyFrame& keyFrame = values.keyFrames[observation.keyFrame];
    adapter->addReprojectionErrorWithVariableCamera(
        {{static_cast<float>(image.x()), static_cast<float>(image.y())},
         {1, 0, 0, 1},
         0,
         nullptr,
         count,
         &projection,
         {keyFrame.position.data(), keyFrame.orientation.data(),
          values.points[observation.point].data(),
          values.cameraTranslations[observation.camera].data(),
          values.cameraRotations[observation.camera].data(),
          intrinsics[observation.camera].data()}});
  }
  EXPECT_GT(solveToConvergence(*adapter, 50), 0);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < count; ++i) {
      EXPECT_NEAR(intrinsics[c][i], truth[i], 1e-3 * std::abs(truth[i]))
          << "camera " << c << ", intrinsic " << i;
    }
  }
  std::printf("camera 0 intrinsics %.6g %.6g %.6g%s; RMS %.2g px\n", intrinsics[0][0],
              intrinsics[0][1], intrinsics[0][2], count == 4 ? " ..." : "",
              std::sqrt(2 * adapter->evaluate(nullptr, nullptr, nullptr, nullptr) /
                        (2.0 * static_cast<double>(problem.observations.size()))));
}

TEST(CeresBundleAdjustment, EstimatesPinholeIntrinsics) {
  estimateIntrinsics(slam::kPinholeModelKind, {458.7, 457.3, 367.2, 248.4});
}

TEST(CeresBundleAdjustment, EstimatesRadialIntrinsics) {
  estimateIntrinsics(slam::kRadialModelKind, {458.0, -0.28, 0.07});
}

}  // namespace
