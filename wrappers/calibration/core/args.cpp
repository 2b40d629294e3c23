/*
 * Keeps one static table that links each option name to a member pointer into Args. A caller can
 * walk the table and read or set the matching field of any Args object through it, without code
 * for each option. The table holds no values itself: defaults live in the initialisers of Args.
 */
#include "wrappers/calibration/core/args.h"

namespace quorlis {
namespace calibration {

const std::vector<ArgsOption>& argsOptions() {
  using Kind = ArgsOptionKind;
  // Built on the first call and kept afterwards, so references handed out stay valid. The type
  // name repeats in text what the member pointer already fixes, so the two must change together.
  // Defaults quoted in the help texts, such as aprilgrid-6x6, must likewise follow the
  // initialisers in Args.
  static const std::vector<ArgsOption> options = {
      {"dataset_path", "std::string", &Args::dataset_path, Kind::kPositional, "Path to dataset"},
      {"cam_model", "std::string", &Args::cam_model, Kind::kValue,
       "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, "
       "pinhole-radtan8 (default), eucm, ds.Can be a comma-separated list for multi-cam "
       "calibration with different models."},
      {"pattern_type", "std::string", &Args::pattern_type, Kind::kValue,
       "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM "
       "(default aprilgrid-6x6)"},
      {"tag_size", "float", &Args::tag_size, Kind::kValue,
       "Calibration pattern 'tag' size (meters)"},
      {"output", "std::string", &Args::output, Kind::kValue,
       "Path to output calibration.json (parent folder must exist)"},
      {"opt_cam_time_offset", "bool", &Args::opt_cam_time_offset, Kind::kFlag,
       "Optimize time camera-IMU offset"},
      {"visual_only", "bool", &Args::visual_only, Kind::kFlag,
       "Do not calibrate IMU-to-camera extrinsics"},
      {"use_base_calibration", "bool", &Args::use_base_calibration, Kind::kFlag,
       "If set and calibration.json file exists in the dataset path, then that calibration will "
       "be used as base"},
      {"shift_frame_timestamps_seconds", "double", &Args::shift_frame_timestamps_seconds,
       Kind::kValue,
       "Before calibration, add this value (seconds) to every camera frame timestamp (in order to "
       "match camera and IMU clocks)"},
      {"report_path", "std::string", &Args::report_path, Kind::kValue,
       "Save report data to this JSON file (parent folder must exist)"},
  };
  return options;
}

}  // namespace calibration
}  // namespace quorlis
