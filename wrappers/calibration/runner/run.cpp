/*
 * Drives a whole calibration from arguments to JSON result. After the dataset and pattern are set
 * up, a single state object carries corners, poses and calibration through the camera phase and,
 * unless the run is visual-only, on through the camera-IMU phase. Each phase initialises its
 * estimates and then repeats optimisation steps until one returns true or the iteration limit is
 * reached. The report data is filled after each phase, since both phases' reprojections are read
 * from the same member of the state.
 */
#include "wrappers/calibration/runner/run.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "wrappers/calibration/camera_phase/model_determination.h"
#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/core/string_format.h"
#include "wrappers/calibration/datasets/dataset_factory.h"
#include "wrappers/calibration/imu_phase/cam_imu_calib_state.h"
#include "wrappers/calibration/runner/argument_checks.h"
#include "wrappers/calibration/runner/calibration_output.h"
#include "wrappers/calibration/runner/report.h"

namespace quorlis {
namespace calibration {
namespace {

// Least corners of an image for initial intrinsics and initial poses.
constexpr std::size_t kMinCorners = 9;

// The camera phase optimises on poses with the intrinsics free, and does not use the corners
// option that the IMU phase turns on.
rigcal::StepOptions cameraPhaseOptions(const Args& args) {
  rigcal::StepOptions options;
  options.opt_intrinsics = true;
  options.use_poses = true;
  options.use_corners = false;
  options.huber_threshold = args.huber_threshold;
  options.stop_threshold = args.stop_threshold;
  return options;
}

// opt_intrinsics and use_poses are not set here, so they keep the StepOptions defaults; a change
// of those defaults would alter this phase but not the camera phase.
rigcal::StepOptions imuPhaseOptions(const Args& args) {
  rigcal::StepOptions options;
  options.use_corners = true;
  options.opt_cam_time_offset = args.opt_cam_time_offset;
  options.opt_imu_scale = args.opt_imu_scale;
  options.opt_mocap = args.opt_mocap;
  options.huber_threshold = args.huber_threshold;
  options.stop_threshold = args.stop_threshold;
  return options;
}

// Images of a checkerboard larger than the pattern are left out by the detection, which may
// leave no corner at all: the reason is given before the run goes on or gives up.
void warnAboutImagesSetAside(const rigcal::CamCalibState& state, const Args& args) {
  const std::size_t set_aside = rigcal::countImagesSetAsideWhole(
      state.detected_corners, state.rejected_corners, state.pattern->corner_pos_3d.size());
  if (set_aside == 0) return;
  const std::string pattern =
      args.calib_pattern_path.empty() ? args.pattern_type : "the pattern file's";
  // Flushed first so that the progress text already written comes before the warning when both
  // streams share a terminal.
  std::cout.flush();
  std::cerr << "Quorlis WARN: " << set_aside << " of " << state.detected_corners.size()
            << " images show a larger checkerboard than " << pattern
            << ": its grid of inner corners goes on past the pattern's, so that the pattern's "
               "corner ids would name other board corners in each image; they are left out "
               "(checkerboard-COLSxROWS counts the board's inner corners)"
            << std::endl;
}

// Views that leave a camera's model free (one view, or one view repeated) still reach a small
// reprojection error: the spread of the focal length says so.
void warnAboutUndeterminedModels(const rigcal::PosesOptimization& optimization,
                                 double huber_threshold) {
  // Takes the same Huber threshold as the optimisation steps, so the assessment weighs residuals
  // on the terms the fit used.
  const std::vector<std::string> warnings = rigcal::undeterminedModelWarnings(
      rigcal::assessModelDetermination(optimization, huber_threshold));
  if (warnings.empty()) return;
  std::cout.flush();
  for (const std::string& warning : warnings) std::cerr << "Quorlis WARN: " << warning << std::endl;
}

}  // namespace

std::string run(Args& args) {
  if (!checkArgs(args)) return "";
  if (!args.work_folder.empty() && !std::filesystem::exists(args.work_folder)) {
    // Creates one level: a missing parent folder makes this throw before the dataset is loaded.
    std::filesystem::create_directory(args.work_folder);
  }

  rigcal::LoadDatasetArgs load;
  load.dataset_path = args.dataset_path;
  load.preload_images = args.preload_images;
  load.shift_frame_timestamps_seconds = args.shift_frame_timestamps_seconds;
  load.duplicate_frame_threshold = args.duplicate_frame_threshold;
  load.base_calibration_path = args.base_calibration_path;
  load.ground_truth_pose_name = args.ground_truth_pose_name;
  load.ffmpeg_video_filter = args.ffmpeg_video_filter;
  const std::shared_ptr<rigcal::VioDataset> dataset = loadCalibrationDataset(load);
  const bool has_imu = dataset->has_imu();
  const std::size_t camera_count = dataset->get_camera_count();
  // Needs the camera count and the IMU flag, so it follows the dataset load, and it must precede
  // the state setup below, which reads args.pattern_json.
  setupPattern(args, camera_count == 1, has_imu);

  rigcal::CamImuCalibState state;
  state.verbose = args.verbose;
  state.min_pose_inliers = args.min_pose_inliers;
  state.min_corners = kMinCorners;
  state.cache_folder = args.work_folder;
  state.pattern = std::make_shared<rigcal::CalibrationPattern>(args.pattern_json);
  state.cam_model = args.cam_model;
  // Clamped before the cast: −1 becomes 0, whereas casting it directly would wrap to the largest
  // std::size_t and demand an impossible number of corners.
  state.min_imu_phase_corners = static_cast<std::size_t>(std::max(args.min_imu_phase_corners, 0));
  state.imu_noise_std = {args.accel_noise_std, args.gyro_noise_std, args.accel_bias_std,
                         args.gyro_bias_std};
  state.keep_camera_phase_calib = args.rigid_camera_rig;
  state.setDataset(dataset);

  std::cout << "\n--- Camera calibration phase" << std::endl;
  const std::size_t corners = state.loadOrDetectCorners();
  warnAboutImagesSetAside(state, args);
  if (corners == 0) {
    std::cout << "Aborting." << std::endl;
    return "";
  }
  // The order matters: the initial poses are computed with the calibration held by poses_opt, so
  // the intrinsics have to be in place first, and the optimisation is set up once poses and
  // extrinsics exist.
  state.initCamIntrinsics();
  state.loadOrComputeInitialPoses(state.poses_opt->calib);
  state.initExtrinsics();
  state.setupOptimization();
  const rigcal::StepOptions options = cameraPhaseOptions(args);
  // Counts from 1 so that the prefix reads "Iteration 1/N". With a limit of 0 no step runs and the
  // initial estimates go on as they are.
  for (std::size_t i = 1; i <= args.cam_iterations; ++i) {
    const std::string prefix = string_format("Iteration %zu/%zu. ", i, args.cam_iterations);
    // The qualified name selects the base class's camera-phase step; plain optimizeStep on this
    // state is the step of the camera-IMU phase, used further down.
    if (state.CamCalibState::optimizeStep(args.verbose, prefix.c_str(), options)) break;
  }
  std::cout << std::endl;
  warnAboutUndeterminedModels(*state.poses_opt, args.huber_threshold);

  ReportData report_data;
  // The points are copied now because the camera-IMU phase reads its own reprojections from
  // reprojected_corners later. A detected image without a reprojection makes at() throw.
  for (const auto& [key, record] : state.detected_corners) {
    ReportEntry& entry = report_data[{key.frame_time_ns, key.camera}];
    entry.corner_ids = record.corner_ids;
    entry.corners = record.corners;
    entry.reprojected_cam = state.reprojected_corners.at(key).points;
  }

  nlohmann::json result;
  if (args.visual_only) {
    std::cout << "Skipping IMU-camera extrinsics calibration." << std::endl;
    const rigcal::Calibration<double>& calibration = *state.poses_opt->calib;
    // The calibration doubles as its own camera phase, so the camera-0 factors cancel and each
    // camera gets the inverse of its own T_i_c. The null optimiser leaves out the biases.
    result["calibration"] = writeCalibrationJson(args, calibration, &calibration, nullptr);
    result["report"] = buildReport(args, *dataset, calibration, report_data);
    return result.dump(-1, ' ', false);
  }

  std::cout << "\n--- IMU-camera extrinsics calibration phase" << std::endl;
  if (args.shift_frame_timestamps_seconds == 0.0 && !args.opt_cam_time_offset) {
    std::cout << "No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the "
                 "camera and IMU sensors are time-synchronized."
              << std::endl;
  }
  // Hands the camera phase's result to the camera-IMU phase before its poses are computed; the
  // extrinsics and the optimisation then build on those in turn.
  state.setCalibration(*state.poses_opt->calib);
  state.computeInitialPosesForImuPhase();
  state.initImuToCamExtrinsics(false);
  state.initOptimizationFromCorners();
  // Tied to the same flag as opt_mocap in the step options, so mocap is initialised before a step
  // is asked to optimise it.
  if (args.opt_mocap) state.initMocap();
  const rigcal::StepOptions imu_options = imuPhaseOptions(args);
  for (std::size_t j = 1; j <= args.imu_iterations; ++j) {
    const std::string prefix = string_format("Iteration %zu/%zu. ", j, args.imu_iterations);
    if (state.optimizeStep(args.verbose, prefix.c_str(), imu_options)) break;
  }
  std::cout << std::endl;

  // Adds to the entries made after the camera phase. An image without a reprojection from this
  // phase is skipped and keeps an empty list, which the report takes as a sign to omit the
  // camera-IMU keys.
  for (const auto& [key, record] : state.detected_corners) {
    const auto entry = report_data.find({key.frame_time_ns, key.camera});
    const auto projected = state.reprojected_corners.find(key);
    if (entry == report_data.end() || projected == state.reprojected_corners.end()) continue;
    entry->second.reprojected_cam_imu = projected->second.points;
  }
  const rigcal::Calibration<double>& calibration = *state.calib_opt->calib;
  // Both raw pointers are borrowed from the state, which outlives the call. A null
  // camera_phase_calib makes the writer use each camera's own T_i_c from the result.
  result["calibration"] = writeCalibrationJson(args, calibration, state.camera_phase_calib.get(),
                                               state.calib_opt.get());
  // Runs after calibration.json is delivered, so an exception from the report does not lose the
  // calibration. The fields of view come from this final calibration, even beside the camera-phase
  // reprojections.
  result["report"] = buildReport(args, *dataset, calibration, report_data);
  return result.dump(-1, ' ', false);
}

}  // namespace calibration
}  // namespace quorlis
