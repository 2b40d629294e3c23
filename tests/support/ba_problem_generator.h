#ifndef QUORLIS_TESTS_SUPPORT_BA_PROBLEM_GENERATOR_H
#define QUORLIS_TESTS_SUPPORT_BA_PROBLEM_GENERATOR_H

// Generated bundle adjustments with exact ground truth: a stereo rig (the EuRoC extrinsics, ideal
// pinhole cameras of the EuRoC focal length) moving past a cloud of points, observed with
// Gaussian pixel noise, and a start perturbed from the truth. The inertial variant adds
// velocity-and-biases blocks with recovered IMU factors and VIO factors that vanish at the truth.
// Deterministic for a seed.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "slam/optimization/core/imu_factor_records.h"
#include "slam/optimization/core/problem_adapter.h"

namespace test_support {

struct BaProblemOptions {
  int keyFrames = 10;
  int points = 300;
  // Standard deviation of each observed image coordinate, pixels.
  double pixelNoise = 1.0;
  // Start values: every key frame but the first moved by this distance (metres) and turned by
  // this angle (radians) in random directions; every point moved by its own distance.
  double positionPerturbation = 0.05;
  double rotationPerturbation = 2.0 * 3.141592653589793 / 180.0;
  double pointPerturbation = 0.10;
  // Velocity-and-biases blocks with recovered IMU factors between consecutive key frames and VIO
  // factors between every other pair; their start moved by `velocityPerturbation` (m/s) and
  // `biasPerturbation`.
  bool inertial = false;
  double velocityPerturbation = 0.1;
  double biasPerturbation = 0.01;
  std::uint32_t seed = 1;
};

struct BaProblem {
  // One value block of the problem: a key frame's pose and, in the inertial variant, its
  // velocity (world frame), gyroscope bias and accelerometer bias.
  struct KeyFrame {
    std::array<double, 3> position;
    // Body to world, x, y, z, w.
    std::array<double, 4> orientation;
    std::array<double, 9> velocityAndBiases;
  };
  struct Observation {
    int keyFrame;
    int camera;
    int point;
    // Normalised image coordinates with the pixel noise.
    std::array<float, 2> normalized;
  };

  // Body-to-camera translations and rotations (x, y, z, w) of the two cameras, fixed.
  std::array<std::array<double, 3>, 2> cameraTranslations;
  std::array<std::array<double, 4>, 2> cameraRotations;
  // Pixels per normalised unit: the weight that puts reprojection residuals in pixels.
  std::array<double, 2> focalLengths;

  std::vector<KeyFrame> trueKeyFrames;
  std::vector<KeyFrame> startKeyFrames;
  std::vector<std::array<double, 3>> truePoints;
  std::vector<std::array<double, 3>> startPoints;
  std::vector<Observation> observations;

  // Inertial variant: factors between key frames (first, second), vanishing at the truth.
  struct RecoveredImuFactor {
    int first;
    int second;
    vek::NonLinearRecoveredImuFactor factor;
  };
  struct VioFactor {
    int first;
    int second;
    slam::ProblemAdapter::ResidualBlock::VioFactor factor;
  };
  std::vector<RecoveredImuFactor> recoveredImuFactors;
  std::vector<VioFactor> vioFactors;
};

BaProblem generateBaProblem(const BaProblemOptions& options);

// The variable storage of one solve, filled with a problem's start values.
struct BaValues {
  explicit BaValues(const BaProblem& problem);

  std::vector<BaProblem::KeyFrame> keyFrames;
  std::vector<std::array<double, 3>> points;
  std::array<std::array<double, 3>, 2> cameraTranslations;
  std::array<std::array<double, 4>, 2> cameraRotations;
};

// Registers the values (first key frame and the cameras fixed; velocity-and-biases blocks in
// their own group) and adds one reprojection residual per observation, weighted by the focal
// length so that residuals are in pixels, and the inertial factors; then finalizes the ordering.
void addBaProblem(const BaProblem& problem, BaValues& values, slam::ProblemAdapter& adapter);

// RMS of the reprojection error per image coordinate in pixels at the given values.
double reprojectionRms(const BaProblem& problem, const BaValues& values);

}  // namespace test_support

#endif
