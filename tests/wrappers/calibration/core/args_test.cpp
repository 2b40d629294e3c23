/*
 * Pins the defaults of the Args record, the table that argsOptions() returns and two path helpers,
 * so a change to an offered name, order, help text or default fails here. The table is tied to the
 * record through pointers to members: one test reads defaults through them, another writes through
 * them and then looks at the named field. Help texts are compared by position, so the order
 * checked with the names also decides which text belongs to which option.
 */
#include "wrappers/calibration/core/args.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "wrappers/calibration/core/paths.h"

namespace {

using quorlis::calibration::Args;
using quorlis::calibration::ArgsOption;
using quorlis::calibration::ArgsOptionKind;
using quorlis::calibration::argsOptions;

TEST(Args, DefaultsOfEveryField) {
  const Args args;
  EXPECT_EQ(args.dataset_path, "");
  EXPECT_EQ(args.cam_model, "pinhole-radtan8");
  EXPECT_EQ(args.pattern_type, "aprilgrid-6x6");
  EXPECT_EQ(args.tag_size, -1.0f);
  EXPECT_FALSE(args.verbose);
  EXPECT_EQ(args.work_folder, "");
  EXPECT_EQ(args.output, "");
  EXPECT_EQ(args.min_pose_inliers, 5);
  EXPECT_EQ(args.huber_threshold, 4.0);
  EXPECT_EQ(args.min_imu_phase_corners, 4);
  // Exact comparison works because the field is a double: 0.016 kept in a float would widen to
  // another value and fail here.
  EXPECT_EQ(args.accel_noise_std, 0.016);
  EXPECT_EQ(args.gyro_noise_std, 0.000282);
  EXPECT_EQ(args.accel_bias_std, 0.001);
  EXPECT_EQ(args.gyro_bias_std, 0.0001);
  EXPECT_EQ(args.stop_threshold, 1e-8);
  EXPECT_FALSE(args.opt_cam_time_offset);
  EXPECT_FALSE(args.opt_imu_scale);
  EXPECT_FALSE(args.opt_mocap);
  EXPECT_EQ(args.cam_iterations, 70u);
  EXPECT_EQ(args.imu_iterations, 50u);
  EXPECT_FALSE(args.visual_only);
  EXPECT_FALSE(args.rigid_camera_rig);
  EXPECT_EQ(args.calib_pattern_path, "");
  EXPECT_FALSE(args.use_base_calibration);
  EXPECT_EQ(args.shift_frame_timestamps_seconds, 0.0);
  EXPECT_EQ(args.duplicate_frame_threshold, -1.0);
  EXPECT_EQ(args.base_calibration_path, "");
  EXPECT_EQ(args.ffmpeg_video_filter, "");
  EXPECT_EQ(args.ground_truth_pose_name, "");
  EXPECT_EQ(args.report_path, "");
  EXPECT_FALSE(args.preload_images);
  EXPECT_EQ(args.pattern_json, "");
}

// The option's default as text, read through its field from a default record.
std::string defaultText(const ArgsOption& option) {
  const Args defaults;
  // option.field is a variant of pointers to Args members, so this generic lambda is instantiated
  // once for each pointer type and picks the text form at compile time.
  return std::visit(
      [&](auto field) -> std::string {
        const auto& value = defaults.*field;
        // value is a const reference; without decay_t the comparison with std::string would be
        // false for text fields, which would then reach std::to_string and not compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
          return "'" + value + "'";
        } else {
          // std::to_string writes six decimals for a float or double, so -1.0f becomes -1.000000,
          // and it promotes a bool to int, so false becomes 0.
          return std::to_string(value);
        }
      },
      option.field);
}

TEST(ArgsOptions, TheTenOptionsInOrderWithTypesDefaultsAndKinds) {
  struct Expected {
    const char* name;
    const char* type;
    std::string defaultValue;
    ArgsOptionKind kind;
  };
  const Expected expected[] = {
      {"dataset_path", "std::string", "''", ArgsOptionKind::kPositional},
      {"cam_model", "std::string", "'pinhole-radtan8'", ArgsOptionKind::kValue},
      {"pattern_type", "std::string", "'aprilgrid-6x6'", ArgsOptionKind::kValue},
      {"tag_size", "float", "-1.000000", ArgsOptionKind::kValue},
      {"output", "std::string", "''", ArgsOptionKind::kValue},
      {"opt_cam_time_offset", "bool", "0", ArgsOptionKind::kFlag},
      {"visual_only", "bool", "0", ArgsOptionKind::kFlag},
      {"use_base_calibration", "bool", "0", ArgsOptionKind::kFlag},
      {"shift_frame_timestamps_seconds", "double", "0.000000", ArgsOptionKind::kValue},
      {"report_path", "std::string", "''", ArgsOptionKind::kValue},
  };
  const auto& options = argsOptions();
  // Stops the test on a length mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(options.size(), std::size(expected));
  for (std::size_t i = 0; i < options.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(options[i].name, expected[i].name);
    EXPECT_STREQ(options[i].type_name, expected[i].type);
    EXPECT_EQ(defaultText(options[i]), expected[i].defaultValue);
    EXPECT_EQ(options[i].kind, expected[i].kind);
  }
}

TEST(ArgsOptions, FieldsAreTheRecordsOwn) {
  // Setting a field through the table changes the field of that name.
  Args args;
  for (const ArgsOption& option : argsOptions()) {
    if (std::string(option.name) == "report_path") {
      // std::get throws std::bad_variant_access if the table holds a pointer to another type, so
      // this also checks the field's type.
      args.*std::get<std::string Args::*>(option.field) = "report.json";
    }
    if (std::string(option.name) == "tag_size") args.*std::get<float Args::*>(option.field) = 0.1f;
  }
  // Fails as well when the table has no option of that name, because the record's default would
  // remain.
  EXPECT_EQ(args.report_path, "report.json");
  EXPECT_EQ(args.tag_size, 0.1f);
}

TEST(ArgsOptions, HelpTextsAsOffered) {
  const char* const help[] = {
      "Path to dataset",
      "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, "
      "pinhole-radtan8 (default), eucm, ds.Can be a comma-separated list for multi-cam "
      "calibration with different models.",
      "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM "
      "(default aprilgrid-6x6)",
      "Calibration pattern 'tag' size (meters)",
      "Path to output calibration.json (parent folder must exist)",
      "Optimize time camera-IMU offset",
      "Do not calibrate IMU-to-camera extrinsics",
      "If set and calibration.json file exists in the dataset path, then that calibration will be "
      "used as base",
      "Before calibration, add this value (seconds) to every camera frame timestamp (in order to "
      "match camera and IMU clocks)",
      "Save report data to this JSON file (parent folder must exist)",
  };
  const auto& options = argsOptions();
  ASSERT_EQ(options.size(), std::size(help));
  for (std::size_t i = 0; i < options.size(); ++i) EXPECT_STREQ(options[i].help, help[i]);
  // "ds.Can" without a blank, exactly as offered.
  EXPECT_NE(std::string(options[1].help).find("eucm, ds.Can be"), std::string::npos);
}

TEST(IsVideoFile, EndingsAreComparedCaseSensitively) {
  // The dot belongs to the ending and nothing is needed before it: .ts counts, mp4 does not. The
  // very end of the path decides, so clip.mp4.json and clip.mp4/ are no videos.
  const std::pair<const char*, bool> cases[] = {
      {"clip.mp4", true},      {"rec.ts", true},         {"a/b.mov", true},
      {"x.avi", true},         {"x.mkv", true},          {"clip.MP4", false},
      {"clip.mp4/", false},    {"recording", false},     {"mp4", false},
      {"clip.mp4.json", false}, {"data.jsonl", false},   {"", false},
      {".ts", true},           {"tsfile", false},
  };
  for (const auto& [path, video] : cases) {
    EXPECT_EQ(quorlis::calibration::isVideoFile(path), video) << path;
  }
}

TEST(JoinPath, DropsOneTrailingSlash) {
  using quorlis::calibration::joinPath;
  EXPECT_EQ(joinPath("data", "calibration.json"), "data/calibration.json");
  EXPECT_EQ(joinPath("data/", "calibration.json"), "data/calibration.json");
  // One slash goes and the joining one is added: data// becomes data/ and then
  // data//calibration.json.
  EXPECT_EQ(joinPath("data//", "calibration.json"), "data//calibration.json");
  EXPECT_EQ(joinPath("/", "x"), "/x");
  // An empty first path is refused, yet / is accepted although dropping its slash leaves nothing,
  // so emptiness has to be judged on the path as given.
  EXPECT_EQ(test_support::errorOf([] { joinPath("", "calibration.json"); }),
            "Quorlis ERROR: Cannot join string to empty path.");
}

}  // namespace
