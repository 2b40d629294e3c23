#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_IMU_PHASE_CALIBRATION_SWEEP_PROBLEM_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_IMU_PHASE_CALIBRATION_SWEEP_PROBLEM_H

// A simulated camera-IMU calibration with exact ground truth, filled into the optimisation state
// the way the camera-IMU phase's initialisation fills it: the EuRoC stereo rig waved above an
// AprilGrid (tests/support/calibration_sweep.h), images at 20 Hz stamped 20 ms late with 0.3 px
// corner noise, 200 Hz IMU samples with biases and noise at the calibration's noise densities,
// and optionally a 100 Hz motion-capture track 10 ms early. The IMU-to-camera transforms (and
// the motion-capture transforms) start 5° and 2 cm off.

#include <cstdint>
#include <memory>

#include "tests/support/inertial_simulator.h"
#include "util/se3.h"
#include "wrappers/calibration/imu_phase/spline_optimization.h"

namespace rigcal {
namespace testing_support {

struct CalibrationSweepTruth {
  AlignedVector<util::SE3> T_i_c;
  std::int64_t cam_time_offset_ns = 0;
  double gravity = 0;
  Eigen::Vector3d gyro_bias, accel_bias;
  util::SE3 T_moc_w, T_i_mark;
  std::int64_t mocap_time_offset_ns = 0;
  double corner_noise = 0;
};

struct CalibrationSweepProblem {
  std::unique_ptr<SplineOptimization<5, double>> state;
  CalibrationSweepTruth truth;
};

// `seconds` of recording (at most 30).
CalibrationSweepProblem makeCalibrationSweepProblem(double seconds, bool with_mocap);

// The pieces of the simulation that the generated recording folder shares:
// the IMU's pose on the trajectory at time t;
util::SE3 trueImuPose(const test_support::Trajectory& trajectory, double t);
// T · (Exp(5° about axis), 2 cm along direction), the start of a transform to estimate;
util::SE3 offBy5DegreesAnd2cm(const util::SE3& T, const Eigen::Vector3d& axis,
                              const Eigen::Vector3d& direction);
// the IMU: 200 Hz point samples with biases, noise at the calibration's noise densities;
test_support::ImuModel sweepImuModel(const Calibration<double>& calib);
// the motion-capture world and the marker on the IMU.
util::SE3 sweepMocapWorld();
util::SE3 sweepMarker();

// The angle (radians) and translation distance between two transforms.
double rotationDistance(const util::SE3& a, const util::SE3& b);
double translationDistance(const util::SE3& a, const util::SE3& b);

}  // namespace testing_support
}  // namespace rigcal

#endif
