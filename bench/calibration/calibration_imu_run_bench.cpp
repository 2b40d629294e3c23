// The full-size camera-IMU calibration: a 30 s recording of the EuRoC stereo rig waved above an
// AprilGrid (752 x 480 at 20 Hz, traced once per pixel, 200 Hz IMU, frames stamped 20 ms late) is
// generated and calibrated from the camera phase on, timing each phase: decoding and corner
// detection, the camera phase, the camera-IMU phase's initialisation and each of its iterations.
//   calibration_imu_run_bench [FOLDER]
// FOLDER (created when missing) receives the recording and, as truth.json, the true calibration
// in calibration.json's form (to compare a run of calibration_run on the folder with); default: a
// folder under /tmp.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/wrappers/calibration/camera_phase/synthetic_views.h"
#include "tests/wrappers/calibration/imu_phase/imu_calibration_recording.h"
#include "wrappers/calibration/datasets/dataset_factory.h"
#include "wrappers/calibration/imu_phase/cam_imu_calib_state.h"
#include "wrappers/calibration/runner/calibration_output.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp/quorlis_calibration_imu_run_bench";
  std::filesystem::create_directories(folder);
  rigcal::testing_support::ImuCalibrationRecordingOptions options;
  // Supersampling would multiply the rendering time, not change what is measured.
  options.samplesPerAxis = 1;
  Clock::time_point start = Clock::now();
  const rigcal::testing_support::ImuCalibrationRecordingTruth truth =
      rigcal::testing_support::writeImuCalibrationRecording(folder, options);
  const double generation = secondsSince(start);
  std::ofstream(folder + "/truth.json")
      << quorlis::calibration::calibrationToJson(truth.calibration, nullptr, nullptr,
                                                 truth.frame_delay_seconds)
             .dump(4);

  rigcal::LoadDatasetArgs load;
  load.dataset_path = folder;
  rigcal::CamImuCalibState state;
  state.pattern =
      std::make_shared<rigcal::CalibrationPattern>(rigcal::testing_support::kAprilGrid6x6);
  state.cam_model = "pinhole-radtan4";
  start = Clock::now();
  state.setDataset(quorlis::calibration::loadCalibrationDataset(load));
  const std::size_t corners = state.loadOrDetectCorners();
  const double detection = secondsSince(start);

  start = Clock::now();
  state.initCamIntrinsics();
  state.loadOrComputeInitialPoses(state.poses_opt->calib);
  state.initExtrinsics();
  state.setupOptimization();
  rigcal::StepOptions camera_options;
  int camera_steps = 0;
  while (camera_steps < 70 && !state.CamCalibState::optimizeStep(false, "", camera_options)) {
    ++camera_steps;
  }
  const double camera_phase = secondsSince(start);

  start = Clock::now();
  state.setCalibration(*state.poses_opt->calib);
  state.computeInitialPosesForImuPhase();
  state.initImuToCamExtrinsics(false);
  state.initOptimizationFromCorners();
  const double imu_initialisation = secondsSince(start);
  rigcal::StepOptions imu_options;
  imu_options.use_corners = true;
  imu_options.opt_cam_time_offset = true;
  start = Clock::now();
  int imu_steps = 0;
  bool converged = false;
  while (imu_steps < 50 && !converged) {
    converged = state.optimizeStep(false, "", imu_options);
    ++imu_steps;
  }
  const double imu_phase = secondsSince(start);

  std::printf("\n\nrecording: %.0f s, %zu frames; generated in %.1f s\n", options.seconds,
              state.dataset->get_frame_timestamps().size(), generation);
  std::printf("decoding and corner detection: %.2f s (%zu corners)\n", detection, corners);
  std::printf("camera phase: %.2f s (%d steps)\n", camera_phase, camera_steps + 1);
  std::printf("camera-IMU phase: initialisation %.2f s, %d iterations of %.3f s each%s\n",
              imu_initialisation, imu_steps, imu_phase / imu_steps,
              converged ? " (converged)" : "");
  const rigcal::Calibration<double>& result = *state.calib_opt->calib;
  for (int c = 0; c < 2; ++c) {
    const util::SE3& estimate = result.T_i_c[c];
    const util::SE3& expected = truth.calibration.T_i_c[c];
    std::printf("camera %d: IMU-to-camera off by %.4f deg, %.3f mm\n", c,
                (estimate.so3().inverse() * expected.so3()).log().norm() * 180 / M_PI,
                1000 * (estimate.translation() - expected.translation()).norm());
  }
  std::printf("camera time offset %.6f s (true %.6f s)\n",
              1e-9 * static_cast<double>(result.camera_time_offset_ns), -truth.frame_delay_seconds);
  return 0;
}
