#ifndef QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_CAM_IMU_CALIB_STATE_H
#define QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_CAM_IMU_CALIB_STATE_H

// The camera-IMU phase of a calibration run, on the same state object as the camera phase: the
// camera-phase calibration becomes the start of a continuous-time fit of the IMU trajectory to
// the detected corners and the IMU samples (and, when asked, motion-capture poses). The run drives
// it through setCalibration, computeInitialPosesForImuPhase, initImuToCamExtrinsics,
// initOptimizationFromCorners, initMocap (with motion capture) and then optimizeStep until it
// converges. Everything runs on the caller's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/se3.h"
#include "wrappers/calibration/camera_phase/cam_calib_state.h"
#include "wrappers/calibration/imu_phase/spline_optimization.h"

namespace rigcal {

class CamImuCalibState : public CamCalibState {
 public:
  // A fresh optimisation state working on a copy of `calib` with the IMU noise of imu_noise_std
  // (and, with keep_camera_phase_calib, a second copy kept as camera_phase_calib); ends the
  // camera phase's optimiser and empties the projections.
  void setCalibration(const Calibration<double>& calib);

  // The initial target poses again, now under the refined camera models of calib_opt; the cache
  // files are neither read nor written, so the result does not depend on the work folder.
  void computeInitialPosesForImuPhase();

  // Every IMU-to-camera transform from the dataset's base calibration, else corrected by the
  // rotation that best maps the cameras' rotational velocities onto the gyroscope's (one
  // correction from camera 0 for all cameras with keep_camera_phase_calib). Prints only when
  // `verbose`. Throws std::runtime_error without an optimisation state, without gyroscope samples
  // ("No IMU data found. Use `--visual_only`.") and when no rotation can be fitted ("Failed to
  // compute cam-IMU correction.").
  void initImuToCamExtrinsics(bool verbose);
  // The rotation (zero translation) that takes camera `camera`'s rotational velocities, expressed
  // in the IMU frame through its current transform, onto the nearest gyroscope samples. Warns when
  // the camera turned about one axis only.
  util::SE3 computeCamImuCorrection(std::size_t camera);

  // initOptimization over the first to the last frame time with detected corners. Throws (after
  // printing "No corners found, cannot initialize.") when there is none.
  void initOptimizationFromCorners();
  // Fills the optimisation state with the images of at least min_imu_phase_corners corners, one
  // IMU pose per frame time (from the lowest camera with an initial pose), the IMU and
  // motion-capture samples of [start_ns, end_ns] (narrowed to the images used), the IMU rate and
  // the first gravity estimate, initialises it and prints "Initialized optimization. IMU
  // frequency: <rate>Hz". Throws, before the state is initialised, when no image, no pose, no
  // accelerometer sample or fewer than two gyroscope samples are there to start from.
  void initOptimization(std::int64_t start_ns, std::int64_t end_ns);

  // The motion-capture calibration's start: the marker-to-IMU rotation from the marker's and the
  // gyroscope's rotational velocities (from the base calibration's output rotation, when there is
  // one), then the world in the motion-capture frame from one ground-truth pose of the track's
  // second half. Reports a missing optimisation or track on standard error and returns; throws
  // "Failed to initialize mocap." when no rotation or no alignment time is found.
  void initMocap();

  // Projections of every pattern corner through the current trajectory, for every frame time
  // (shifted by the camera time offset) inside the trajectory and every camera.
  void computeImuPhaseProjections();

  // One optimisation iteration, its progress line or (print_info) report, fresh projections;
  // true when converged, and at once without an optimisation state.
  bool optimizeStep(bool print_info, const char* prefix, const StepOptions& options);

  // Images with fewer corners are left out of this phase.
  std::size_t min_imu_phase_corners = 4;
  // Accelerometer noise, gyroscope noise, accelerometer bias and gyroscope bias standard
  // deviations.
  std::array<double, 4> imu_noise_std = {0.016, 0.000282, 0.001, 0.0001};
  std::shared_ptr<SplineOptimization<5, double>> calib_opt;
  // The calibration handed to setCalibration, kept when keep_camera_phase_calib is set.
  std::shared_ptr<Calibration<double>> camera_phase_calib;
  // One IMU rotation estimate for the whole rig, and the camera phase's camera-to-camera
  // transforms in the output.
  bool keep_camera_phase_calib = false;
};

}  // namespace rigcal

#endif
