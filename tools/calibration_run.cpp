// Runs the calibration tool from the command line:
//   calibration_run DATASET [--option value | --flag ...] [-field=value ...] [--result FILE]
// The options are the tool's ten (dataset_path is the positional DATASET); -field=value sets any
// other field of the argument record. The result JSON goes to standard output, or to FILE.
// Exit status: 0 with a result, 1 for an empty result, 2 for an error (message on stderr).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <variant>

#include "wrappers/calibration/core/args.h"
#include "wrappers/calibration/runner/run.h"

namespace {

using quorlis::calibration::Args;

using Field = std::variant<std::string Args::*, float Args::*, bool Args::*, double Args::*,
                           std::int32_t Args::*, std::size_t Args::*>;

struct NamedField {
  const char* name;
  Field field;
};

// The fields that are not among the tool's options.
const NamedField kOtherFields[] = {
    {"verbose", &Args::verbose},
    {"work_folder", &Args::work_folder},
    {"min_pose_inliers", &Args::min_pose_inliers},
    {"huber_threshold", &Args::huber_threshold},
    {"min_imu_phase_corners", &Args::min_imu_phase_corners},
    {"accel_noise_std", &Args::accel_noise_std},
    {"gyro_noise_std", &Args::gyro_noise_std},
    {"accel_bias_std", &Args::accel_bias_std},
    {"gyro_bias_std", &Args::gyro_bias_std},
    {"stop_threshold", &Args::stop_threshold},
    {"opt_imu_scale", &Args::opt_imu_scale},
    {"opt_mocap", &Args::opt_mocap},
    {"cam_iterations", &Args::cam_iterations},
    {"imu_iterations", &Args::imu_iterations},
    {"rigid_camera_rig", &Args::rigid_camera_rig},
    {"calib_pattern_path", &Args::calib_pattern_path},
    {"duplicate_frame_threshold", &Args::duplicate_frame_threshold},
    {"base_calibration_path", &Args::base_calibration_path},
    {"ffmpeg_video_filter", &Args::ffmpeg_video_filter},
    {"ground_truth_pose_name", &Args::ground_truth_pose_name},
    {"preload_images", &Args::preload_images},
};

// Sets `field` of `args` from `text`, checking that all of it was read.
template <class FieldPointer>
void assign(Args& args, FieldPointer field, const std::string& name, const std::string& text) {
  using T = std::remove_reference_t<decltype(args.*field)>;
  std::size_t used = text.size();
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      args.*field = text;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (text != "true" && text != "false") used = 0;
      args.*field = text == "true";
    } else if constexpr (std::is_same_v<T, float>) {
      args.*field = std::stof(text, &used);
    } else if constexpr (std::is_same_v<T, double>) {
      args.*field = std::stod(text, &used);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      args.*field = std::stoi(text, &used);
    } else {
      if (!text.empty() && text[0] == '-') used = 0;
      args.*field = std::stoull(text, &used);
    }
  } catch (const std::logic_error&) {
    used = 0;
  }
  if (used != text.size() || (text.empty() && !std::is_same_v<T, std::string>)) {
    throw std::invalid_argument("Quorlis error: bad value '" + text + "' for " + name);
  }
}

void parse(int argc, char** argv, Args& args, std::string& result_path) {
  using quorlis::calibration::ArgsOptionKind;
  bool have_dataset = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("Quorlis error: " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--result") {
      result_path = value();
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      const std::string name = arg.substr(2);
      bool known = false;
      for (const auto& option : quorlis::calibration::argsOptions()) {
        if (name != option.name || option.kind == ArgsOptionKind::kPositional) continue;
        known = true;
        const std::string text = option.kind == ArgsOptionKind::kFlag ? "true" : value();
        std::visit([&](auto field) { assign(args, field, name, text); }, option.field);
      }
      if (!known) throw std::invalid_argument("Quorlis error: unknown option " + arg);
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(1, equals == std::string::npos ? arg.npos : equals - 1);
      if (equals == std::string::npos) {
        throw std::invalid_argument("Quorlis error: " + arg + " is not -field=value");
      }
      bool known = false;
      for (const NamedField& entry : kOtherFields) {
        if (name != entry.name) continue;
        known = true;
        std::visit([&](auto field) { assign(args, field, name, arg.substr(equals + 1)); },
                   entry.field);
      }
      if (!known) throw std::invalid_argument("Quorlis error: unknown field " + name);
      continue;
    }
    if (have_dataset) throw std::invalid_argument("Quorlis error: a second dataset " + arg);
    args.dataset_path = arg;
    have_dataset = true;
  }
  if (!have_dataset) throw std::invalid_argument("Quorlis error: no dataset given");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args args;
    std::string result_path;
    parse(argc, argv, args, result_path);
    const std::string result = quorlis::calibration::run(args);
    if (result.empty()) return 1;
    if (result_path.empty()) {
      std::cout << result << std::endl;
    } else {
      std::ofstream file(result_path, std::ios::trunc);
      file << result << std::endl;
      if (!file) throw std::runtime_error("Quorlis error: cannot write " + result_path);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::cerr << error.what() << std::endl;
    return 2;
  }
}
