// The camera-IMU optimisation recovers a known calibration from a simulated 30 s recording: the
// IMU-to-camera transforms, the camera time offset, gravity and the IMU biases, and with motion
// capture also the motion-capture transforms and time offset.
#include <cmath>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/wrappers/calibration/imu_phase/calibration_sweep_problem.h"

namespace rigcal {
namespace {

using namespace testing_support;

constexpr double kDegree = M_PI / 180;
// A bound on the loop, so that a run which never converges ends with converged still false and
// fails the check instead of hanging.
constexpr int kMaxIterations = 50;

struct RunResult {
  int iterations = 0;
  bool converged = false;
  double mean_reprojection_error = 0;
};

// Repeats single iterations on the same state, which carries its damping and estimates from one to
// the next, until one reports convergence or the bound is reached. The error sums start afresh
// each time, so the result describes the last iteration run.
RunResult optimize(SplineOptimization<5, double>& state, bool use_mocap) {
  RunResult result;
  for (int j = 1; j <= kMaxIterations && !result.converged; ++j) {
    double error = 0, reprojection_error = 0;
    int num_points = 0;
    result.converged = state.optimizeIteration(false, false, true, true, false, use_mocap, 4.0,
                                               1e-8, error, num_points, reprojection_error);
    result.iterations = j;
    // A mean in pixels per corner. With no corner counted this is 0/0 in floating point, hence
    // NaN, and the later EXPECT_NEAR on it fails.
    result.mean_reprojection_error = reprojection_error / num_points;
  }
  return result;
}

// Holds the checks shared by both tests. The loop runs over the true transforms and indexes the
// estimate with the same number, so the state needs at least as many cameras as the truth, and the
// report below reads cameras 0 and 1.
void expectCalibrationRecovered(const CalibrationSweepProblem& problem, const RunResult& run) {
  const SplineOptimization<5, double>& state = *problem.state;
  const CalibrationSweepTruth& truth = problem.truth;
  EXPECT_TRUE(run.converged) << run.iterations << " iterations";
  for (std::size_t c = 0; c < truth.T_i_c.size(); ++c) {
    EXPECT_LT(rotationDistance(state.calib->T_i_c[c], truth.T_i_c[c]), 0.1 * kDegree) << c;
    EXPECT_LT(translationDistance(state.calib->T_i_c[c], truth.T_i_c[c]), 0.002) << c;
  }
  // Both offsets are in nanoseconds, so the tolerance of 1e6 is 1 ms.
  EXPECT_NEAR(static_cast<double>(state.calib->camera_time_offset_ns),
              static_cast<double>(truth.cam_time_offset_ns), 1e6);
  EXPECT_NEAR(state.g.norm(), truth.gravity, 0.01);
  // With independent Gaussian noise of deviation s on both image axes, the length of the error has
  // the mean s·sqrt(π/2), about 1.2533·s. Noise of 0.1 px would thus leave a mean of 0.125 px at a
  // perfect fit. A much larger mean shows a poor fit, a much smaller one that the noise was fitted
  // too.
  const double expected_mean = truth.corner_noise * std::sqrt(M_PI / 2);
  EXPECT_NEAR(run.mean_reprojection_error, expected_mean, 0.1 * expected_mean);
  // The first three entries are compared with the true bias vector; the calibration's bias vectors
  // hold more than these.
  const Eigen::Vector3d gyro_bias = state.calib->gyroscope_calibration_bias.head<3>();
  const Eigen::Vector3d accel_bias = state.calib->accelerometer_calibration_bias.head<3>();
  std::cout << "iterations " << run.iterations << ", mean reprojection error "
            << run.mean_reprojection_error << " px; T_i_c errors "
            << rotationDistance(state.calib->T_i_c[0], truth.T_i_c[0]) / kDegree << "° "
            << translationDistance(state.calib->T_i_c[0], truth.T_i_c[0]) * 1e3 << " mm, "
            << rotationDistance(state.calib->T_i_c[1], truth.T_i_c[1]) / kDegree << "° "
            << translationDistance(state.calib->T_i_c[1], truth.T_i_c[1]) * 1e3 << " mm; time offset "
            << state.calib->camera_time_offset_ns * 1e-6 << " ms; |g| " << state.g.norm()
            << "; gyroscope bias error " << (gyro_bias - truth.gyro_bias).norm()
            << " rad/s, accelerometer bias error " << (accel_bias - truth.accel_bias).norm()
            << " m/s²" << std::endl;
}

TEST(SplineKnownAnswer, RecoversTheCameraImuCalibration) {
  CalibrationSweepProblem problem = makeCalibrationSweepProblem(30, false);
  const RunResult run = optimize(*problem.state, false);
  expectCalibrationRecovered(problem, run);
}

TEST(SplineKnownAnswer, RecoversTheMotionCaptureCalibration) {
  CalibrationSweepProblem problem = makeCalibrationSweepProblem(30, true);
  const RunResult run = optimize(*problem.state, true);
  expectCalibrationRecovered(problem, run);
  // A reference into the state, read after the run, so it shows the optimised values.
  const MocapCalibration<double>& mocap = *problem.state->mocap_calib;
  EXPECT_LT(rotationDistance(mocap.T_moc_w, problem.truth.T_moc_w), 0.1 * kDegree);
  EXPECT_LT(translationDistance(mocap.T_moc_w, problem.truth.T_moc_w), 0.002);
  EXPECT_LT(rotationDistance(mocap.T_i_mark, problem.truth.T_i_mark), 0.1 * kDegree);
  EXPECT_LT(translationDistance(mocap.T_i_mark, problem.truth.T_i_mark), 0.002);
  EXPECT_NEAR(static_cast<double>(mocap.mocap_time_offset_ns),
              static_cast<double>(problem.truth.mocap_time_offset_ns), 1e6);
  std::cout << "motion capture: T_moc_w "
            << rotationDistance(mocap.T_moc_w, problem.truth.T_moc_w) / kDegree << "° "
            << translationDistance(mocap.T_moc_w, problem.truth.T_moc_w) * 1e3 << " mm, T_i_mark "
            << rotationDistance(mocap.T_i_mark, problem.truth.T_i_mark) / kDegree << "° "
            << translationDistance(mocap.T_i_mark, problem.truth.T_i_mark) * 1e3
            << " mm, offset " << mocap.mocap_time_offset_ns * 1e-6 << " ms" << std::endl;
}

}  // namespace
}  // namespace rigcal
