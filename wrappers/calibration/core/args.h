#ifndef QUORLIS_WRAPPERS_CALIBRATION_CORE_ARGS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CORE_ARGS_H

// Every setting of a calibration run, in one plain record that the run passes by reference from
// start to end: the argument checks and the pattern selection complete it, the dataset arguments
// are copied from it, and the outputs read it. Ten of its fields are also command-line options
// (argsOptions), the face through which Python programs set them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorlis {
namespace calibration {

struct Args {
  // Dataset folder (data.jsonl and one video per camera) or one video file.
  std::string dataset_path;
  // Camera model name, or a comma-separated list with one name per camera.
  std::string cam_model = "pinhole-radtan8";
  // Pattern kind and size: "aprilgrid-NxM", "checkerboard-NxM" or "circlegrid-NxM" (N columns,
  // M rows).
  std::string pattern_type = "aprilgrid-6x6";
  // Tag edge, square edge or point distance in metres; not positive (or NaN) means not given.
  float tag_size = -1.0f;
  // Detailed printing in every optimisation step instead of the one-line progress.
  bool verbose = false;
  // Folder of the corner and initial-pose caches and of the default output; empty: no caching.
  std::string work_folder;
  // Path of the calibration.json to write.
  std::string output;
  // Least inlier count of an image's initial pose used for extrinsics and optimisation set-up.
  std::int32_t min_pose_inliers = 5;
  // Robust-weighting threshold of both phases, pixels.
  double huber_threshold = 4.0;
  // Images with fewer detected corners are left out of the camera-IMU phase.
  std::int32_t min_imu_phase_corners = 4;
  // Noise and bias random-walk standard deviations of the camera-IMU phase.
  double accel_noise_std = 0.016;
  double gyro_noise_std = 0.000282;
  double accel_bias_std = 0.001;
  double gyro_bias_std = 0.0001;
  // Convergence threshold of both phases.
  double stop_threshold = 1e-8;
  // Estimate the camera-IMU time offset.
  bool opt_cam_time_offset = false;
  // Also estimate IMU scale factors.
  bool opt_imu_scale = false;
  // Initialise and optimise the motion-capture alignment.
  bool opt_mocap = false;
  // Iteration limits of the camera and the camera-IMU phase.
  std::size_t cam_iterations = 70;
  std::size_t imu_iterations = 50;
  // Skip the camera-IMU phase; the pattern selection may force it on.
  bool visual_only = false;
  // The camera-IMU phase keeps the camera-phase calibration as reference for the output and uses
  // one IMU rotation estimate for all cameras.
  bool rigid_camera_rig = false;
  // Path of a pattern JSON file; empty: the pattern comes from pattern_type and tag_size.
  std::string calib_pattern_path;
  // Start from the dataset's calibration.json.
  bool use_base_calibration = false;
  // Seconds added to every camera frame time, to match camera and IMU clocks.
  double shift_frame_timestamps_seconds = 0.0;
  // Mean absolute grey difference below which a decoded frame counts as a repeat of the last kept
  // one and is blanked; negative: off.
  double duplicate_frame_threshold = -1.0;
  // The dataset folder's calibration.json, set by the argument checks when use_base_calibration
  // is on.
  std::string base_calibration_path;
  // ffmpeg filter graph applied while decoding every video; empty: none.
  std::string ffmpeg_video_filter;
  // Name of the pose stream of data.jsonl taken as ground truth; empty: every pose.
  std::string ground_truth_pose_name;
  // Path of the report JSON file; empty: no report file.
  std::string report_path;
  // Decode all images into memory while loading.
  bool preload_images = false;
  // The calibration-pattern JSON text, filled by the pattern selection.
  std::string pattern_json;
};

// How an option is given on a command line.
enum class ArgsOptionKind {
  kPositional,  // a bare value
  kValue,       // "--<name>" followed by a value
  kFlag,        // "--<name>" alone sets the field to true
};

// One command-line option: the field it sets (its default is that field of a default Args),
// the field's C++ type name ("std::string", "float", "bool", "double"), how it is given and its
// help text.
struct ArgsOption {
  using Field = std::variant<std::string Args::*, float Args::*, bool Args::*, double Args::*>;

  const char* name;
  const char* type_name;
  Field field;
  ArgsOptionKind kind;
  const char* help;
};

// The ten options, in the order in which they are offered: dataset_path, cam_model,
// pattern_type, tag_size, output, opt_cam_time_offset, visual_only, use_base_calibration,
// shift_frame_timestamps_seconds, report_path.
const std::vector<ArgsOption>& argsOptions();

}  // namespace calibration
}  // namespace quorlis

#endif
