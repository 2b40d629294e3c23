// The dataset of a recording folder: camera scan, time base, IMU pairing, poses, frame records
// and image decoding, and folders that are broken on purpose.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/calibration_recording.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "tests/wrappers/calibration/datasets/video_fixtures.h"
#include "util/files.h"
#include "wrappers/calibration/datasets/dataset_factory.h"

namespace {

using calibration_test::isShiftedGrey;
using calibration_test::patternFrame;
using quorlis::calibration::loadCalibrationDataset;
using test_support::errorOf;
using test_support::RecordingWriter;
using test_support::TemporaryDirectory;
using test_support::writeVideo;
using Times = std::vector<std::int64_t>;

const cv::Size kSmall(8, 6);

// The cast truncates, so expected times repeat the same subtraction of doubles instead of using
// round literals. 12.6 - 12.5 is slightly below 0.1 in binary, and ns(12.6 - 12.5) gives 99999999,
// not 100000000.
std::int64_t ns(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

// Pictures numbered first to first + count - 1, so a decoded image can be traced to its place in a
// video: frames(10, 3) gives 10, 11 and 12.
std::vector<cv::Mat> frames(int first, int count, cv::Size size = kSmall) {
  std::vector<cv::Mat> list;
  for (int i = first; i < first + count; ++i) list.push_back(patternFrame(size, i));
  return list;
}

// Leaves the base calibration path and the duplicate threshold at their defaults; tests that need
// either one fill in LoadDatasetArgs themselves.
std::shared_ptr<rigcal::VioDataset> load(const std::string& folder, bool preload = false,
                                         double shift = 0) {
  rigcal::LoadDatasetArgs args;
  args.dataset_path = folder;
  args.preload_images = preload;
  args.shift_frame_timestamps_seconds = shift;
  return loadCalibrationDataset(args);
}

// The accepted accelerometer samples, at 0.002 and 0.012 s, bracket the gyroscope times 0.005 and
// 0.010 s, so exactly two pairs come out. The values 9 and 99 mark samples to be ignored: one that
// slipped in would change a count or a value.
TEST(JsonlDataset, ImuPairingInterpolatesTheAccelerometerAtGyroscopeTimes) {
  TemporaryDirectory dir;
  writeVideo(dir / "data.mkv", frames(0, 1));
  RecordingWriter rec(dir.path());
  rec.addGyroscope(0.000, {-1, -1, -1});  // before every accelerometer sample: dropped
  rec.addAccelerometer(0.002, {1, 2, 3});
  rec.addGyroscope(0.005, {0.1, 0.2, 0.3});
  rec.addGyroscope(0.005, {9, 9, 9});  // repeats the newest time: ignored
  rec.addGyroscope(0.010, {0.4, 0.5, 0.6});
  rec.addAccelerometer(0.012, {11, 12, 13});
  rec.addAccelerometer(0.011, {99, 99, 99});  // earlier than the newest: ignored
  rec.addGyroscope(0.015, {0.7, 0.8, 0.9});   // after the last accelerometer sample: pending
  rec.addFrames(0.020, {true});
  rec.writeJsonl();
  const auto dataset = load(dir.path());
  const auto& gyro = dataset->get_gyro_samples();
  const auto& accel = dataset->get_accel_samples();
  ASSERT_EQ(gyro.size(), 2u);
  ASSERT_EQ(accel.size(), 2u);
  // The first emitted pair (0.005 s) is the time base.
  EXPECT_EQ(gyro[0].time_ns, 0);
  EXPECT_EQ(gyro[1].time_ns, ns(0.010 - 0.005));
  // Accelerometer entries carry the gyroscope's times, not their own 0.002 and 0.012 s, so both
  // lists run in step.
  EXPECT_EQ(accel[0].time_ns, gyro[0].time_ns);
  EXPECT_EQ(accel[1].time_ns, gyro[1].time_ns);
  EXPECT_EQ(gyro[0].value, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(gyro[1].value, Eigen::Vector3d(0.4, 0.5, 0.6));
  // Weights 0.7/0.3 and 0.2/0.8 for the earlier/later sample.
  EXPECT_LT((accel[0].value - Eigen::Vector3d(4, 5, 6)).norm(), 1e-12);
  // The later sample's weight is (0.010 - 0.002) / (0.012 - 0.002) = 0.8, so x is 0.2 * 1 + 0.8 *
  // 11 = 9. The tolerance absorbs rounding in the interpolation; gyroscope values pass through and
  // are compared exactly.
  EXPECT_LT((accel[1].value - Eigen::Vector3d(9, 10, 11)).norm(), 1e-12);
  EXPECT_EQ(dataset->get_frame_timestamps(), Times{ns(0.020 - 0.005)});
}

// Without IMU samples the first frame, at 12.5 s, is the time base. The shift does not move the
// base, so that frame lands on 0.25 s; the recorded times get neither base nor shift.
TEST(JsonlDataset, TimeBaseAndShift) {
  TemporaryDirectory dir;
  writeVideo(dir / "data.mkv", frames(0, 2));
  RecordingWriter rec(dir.path());
  rec.addFrames(12.5, {true});
  rec.addPose(12.55, "groundTruth", {1, 0, 0, 0}, {0, 0, 0});
  rec.addFrames(12.6, {true});
  rec.writeJsonl();
  const auto dataset = load(dir.path(), false, 0.25);
  EXPECT_EQ(dataset->get_frame_timestamps(), (Times{250000000, ns(12.6 - 12.5 + 0.25)}));
  EXPECT_EQ(dataset->get_recorded_frame_timestamps(), (Times{12500000000, ns(12.6)}));
  // Poses are not shifted.
  EXPECT_EQ(dataset->get_ground_truth_timestamps(), Times{ns(12.55 - 12.5)});
  // True even with no samples, so has_imu() alone does not promise a non-empty list.
  EXPECT_TRUE(dataset->has_imu());
  EXPECT_TRUE(dataset->get_gyro_samples().empty());
  EXPECT_EQ(dataset->get_time_offset_ns(), 0);
  EXPECT_EQ(dataset->get_base_calibration(), nullptr);
}

// Positions in data.jsonl and in the videos drift apart here. A missing image takes no frame from
// its camera's video, while a record skipped for its repeated time still uses one up. The fourth
// kept record therefore shows frame 4 of camera 0, not frame 3.
TEST(JsonlDataset, RepeatedTimesMissingImagesAndPoses) {
  TemporaryDirectory dir;
  // Camera 0 has a frame in every record; camera 1 none in record 1 and record 3.
  writeVideo(dir / "data.mkv", frames(0, 5));
  writeVideo(dir / "data2.mkv", frames(10, 3));
  RecordingWriter rec(dir.path());
  rec.addFrames(1.0, {true, true});   // frames 0 and 10
  rec.addFrames(1.1, {true, false});  // frame 1; camera 1 black
  rec.addFrames(1.2, {true, true});   // frames 2 and 11
  rec.addFrames(1.2, {true, false});  // frame 3, skipped: the same time again
  rec.addFrames(1.3, {true, true});   // frames 4 and 12
  rec.addPose(1.0, "groundTruth", {0, 0, 0, 2}, {1, 2, 3});
  rec.addPose(1.0, "groundTruth", {1, 0, 0, 0}, {4, 5, 6});  // same time: dropped
  rec.addPose(1.05, "vio", {1, 0, 0, 0}, {7, 8, 9});
  rec.writeJsonl();

  for (const bool preload : {false, true}) {
    SCOPED_TRACE(preload);
    // Captured around each load, so the comparison covers everything printed there: one warning
    // for the dropped pose, nothing for the repeated frame time.
    testing::internal::CaptureStderr();
    const auto dataset = load(dir.path(), preload);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: duplicate timestamp in pose data\n");
    const Times times = {0, ns(1.1 - 1.0), ns(1.2 - 1.0), ns(1.3 - 1.0)};
    EXPECT_EQ(dataset->get_frame_timestamps(), times);
    EXPECT_EQ(dataset->get_recorded_frame_timestamps(),
              (Times{ns(1.0), ns(1.1), ns(1.2), ns(1.3)}));
    EXPECT_EQ(dataset->get_camera_count(), 2u);
    // Per-camera times keep the skipped record, so camera 0 lists 1.2 s twice and has five entries
    // against four frame times.
    EXPECT_EQ(dataset->get_camera_timestamps(0),
              (Times{0, times[1], times[2], times[2], times[3]}));
    EXPECT_EQ(dataset->get_camera_timestamps(1), (Times{0, times[2], times[3]}));
    EXPECT_THROW(dataset->get_camera_timestamps(2), std::out_of_range);

    // Every pose is taken without a pose name; the orientation is normalised.
    EXPECT_EQ(dataset->get_ground_truth_timestamps(), (Times{0, ns(1.05 - 1.0)}));
    const auto& poses = dataset->get_ground_truth_poses();
    ASSERT_EQ(poses.size(), 2u);
    // The writer takes w first, while Eigen's coeffs() gives x, y, z, w. {0, 0, 0, 2} has only z
    // set, and dividing by its norm 2 yields (0, 0, 1, 0).
    EXPECT_EQ(poses[0].unitQuaternion().coeffs(), Eigen::Vector4d(0, 0, 1, 0));
    EXPECT_EQ(poses[0].translation(), Eigen::Vector3d(1, 2, 3));

    // A camera without an image still gets its slot, filled with a black picture of the frame
    // size, so positions in the image set remain camera indices.
    const cv::Mat black = cv::Mat::zeros(kSmall, CV_8UC1);
    const cv::Mat expected[4][2] = {
        {patternFrame(kSmall, 0), patternFrame(kSmall, 10)},
        {patternFrame(kSmall, 1), black},
        {patternFrame(kSmall, 2), patternFrame(kSmall, 11)},
        {patternFrame(kSmall, 4), patternFrame(kSmall, 12)},
    };
    for (int i = 0; i < 4; ++i) {
      const auto images = dataset->get_image_data(times[i]);
      ASSERT_EQ(images.size(), 2u);
      for (int camera = 0; camera < 2; ++camera) {
        // Counts the kept times, not the video frames: at i = 3 the index is 3 while camera 0
        // shows pattern 4.
        EXPECT_EQ(images[camera].frame_index, i);
        EXPECT_TRUE(isShiftedGrey(images[camera], expected[i][camera])) << i << " " << camera;
      }
    }
    if (!preload) {
      EXPECT_EQ(errorOf([&] { dataset->get_image_data(times[1]); }),
                "(no error)");  // past the end of the records: nothing left to decode
    }
  }
}

// Without preloading, a request for an earlier time depends on what is left to read: with no
// records left it raises no error, with one left it does.
TEST(JsonlDataset, StreamingReadsForwardOnly) {
  TemporaryDirectory dir;
  writeVideo(dir / "data.mkv", frames(0, 3));
  RecordingWriter rec(dir.path());
  for (int i = 0; i < 3; ++i) rec.addFrames(i, {true});
  rec.writeJsonl();
  const auto dataset = load(dir.path());
  // Asking for the last time first skips the first two frames.
  EXPECT_TRUE(isShiftedGrey(dataset->get_image_data(ns(2))[0], patternFrame(kSmall, 2)));
  EXPECT_EQ(errorOf([&] { dataset->get_image_data(ns(1)); }), "(no error)");
  // A second dataset starts again at the first record. After the read at 1 s the record at 2 s is
  // still to come, so going back to 0 throws.
  const auto fresh = load(dir.path());
  fresh->get_image_data(ns(1));
  EXPECT_EQ(errorOf([&] { fresh->get_image_data(0); }),
            "Quorlis ERROR: Unexpected timestamp after skipping frames.");
}

// The count comes from what lies in the folder, as data.jsonl is written without records. A camera
// may be a video or an image folder, and both kinds share one numbering. The last case has nine
// videos and expects 8, the upper limit of the scan.
TEST(JsonlDataset, CameraScan) {
  struct Case {
    std::vector<const char*> videos;
    std::vector<const char*> folders;
    std::size_t cameras;
  };
  const Case cases[] = {
      {{"data.mp4", "data2.mkv"}, {}, 2},
      {{"data.mp4", "data3.mp4"}, {}, 1},   // the scan stops at the first gap
      {{"data2.mp4"}, {"video"}, 2},
      {{"data.mp4"}, {"video2"}, 2},
      {{"data.mov", "data2.ts", "data3.avi", "data4.mkv", "data5.mp4", "data6.mkv", "data7.mkv",
        "data8.mkv", "data9.mkv"},
       {},
       8},
  };
  for (const Case& c : cases) {
    TemporaryDirectory dir;
    for (const char* video : c.videos) {
      writeVideo(dir / video, frames(0, 1, cv::Size(16, 12)), 20, test_support::VideoCodec::kLossy);
    }
    for (const char* folder : c.folders) std::filesystem::create_directory(dir / folder);
    RecordingWriter rec(dir.path());
    rec.writeJsonl();
    const auto dataset = load(dir.path());
    EXPECT_EQ(dataset->get_camera_count(), c.cameras) << c.videos[0];
    // With one image folder and one video the size comes from the video, even where the folder is
    // the first camera.
    if (!c.folders.empty()) {
      int width = 0, height = 0;
      dataset->get_image_dimensions(width, height);
      EXPECT_EQ(width, 16);
    }
  }
}

// Both files qualify as the first camera. The avi file is chosen, which shows because it holds
// pattern 0 and the mp4 file pattern 5.
TEST(JsonlDataset, ExtensionOrderDecidesBetweenTwoVideos) {
  TemporaryDirectory dir;
  writeVideo(dir / "data.avi", frames(0, 1));
  writeVideo(dir / "data.mp4", frames(5, 1), 20, test_support::VideoCodec::kLossy);
  RecordingWriter rec(dir.path());
  rec.addFrames(0, {true});
  rec.writeJsonl();
  EXPECT_TRUE(isShiftedGrey(load(dir.path())->get_image_data(0)[0], patternFrame(kSmall, 0)));
}

// The folder "video" wins over data.mkv for the first camera, so the dataset counts as having only
// image folders. Loading succeeds; the errors come when images or their size are asked for.
TEST(JsonlDataset, ImageFolders) {
  TemporaryDirectory dir;
  std::filesystem::create_directory(dir / "video");
  writeVideo(dir / "data.mkv", frames(0, 1));
  RecordingWriter rec(dir.path());
  rec.addFrames(0, {true});
  rec.writeJsonl();
  for (const bool preload : {false, true}) {
    const auto dataset = load(dir.path(), preload);  // no preloading of image folders
    EXPECT_EQ(errorOf([&] { dataset->get_image_data(0); }),
              "Quorlis ERROR: Built without image inputs support.");
    int width = 0, height = 0;
    EXPECT_EQ(errorOf([&] { dataset->get_image_dimensions(width, height); }),
              "Quorlis ERROR: The dataset " + dir.path() +
                  " has only image folders, so its image size is unknown.");
  }
}

// Each camera is compared with its own previous image, and a repeat turns black without touching
// the other camera. Camera 0 plays a, a, b and is black at 1 s; camera 1 plays b, a, a and is
// black at 2 s.
TEST(JsonlDataset, DuplicateFramesPerCamera) {
  TemporaryDirectory dir;
  const cv::Mat a = patternFrame(kSmall, 0), b = patternFrame(kSmall, 1);
  writeVideo(dir / "data.mkv", {a, a, b});
  writeVideo(dir / "data2.mkv", {b, a, a});
  RecordingWriter rec(dir.path());
  for (int i = 0; i < 3; ++i) rec.addFrames(i, {true, true});
  rec.writeJsonl();
  rigcal::LoadDatasetArgs args;
  args.dataset_path = dir.path();
  args.duplicate_frame_threshold = 0;
  const auto dataset = loadCalibrationDataset(args);
  const cv::Mat black = cv::Mat::zeros(kSmall, CV_8UC1);
  const cv::Mat expected[3][2] = {{a, b}, {black, a}, {b, black}};
  for (int i = 0; i < 3; ++i) {
    const auto images = dataset->get_image_data(ns(i));
    for (int camera = 0; camera < 2; ++camera) {
      EXPECT_TRUE(isShiftedGrey(images[camera], expected[i][camera])) << i << " " << camera;
    }
  }
}

TEST(JsonlDataset, BaseCalibration) {
  TemporaryDirectory dir;
  writeVideo(dir / "data.mkv", frames(0, 1));
  RecordingWriter rec(dir.path());
  rec.writeJsonl();
  rec.writeCalibration(test_support::pinholeCalibrationJson(1));
  rigcal::LoadDatasetArgs args;
  args.dataset_path = dir.path();
  args.base_calibration_path = dir / "calibration.json";
  testing::internal::CaptureStdout();
  const auto dataset = loadCalibrationDataset(args);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loading base calibration from " + (dir / "calibration.json") + "\n");
  ASSERT_NE(dataset->get_base_calibration(), nullptr);
  EXPECT_EQ(dataset->get_base_calibration()->camera_models.size(), 1u);

  // A path that was given but does not exist is an error, not a load without calibration.
  args.base_calibration_path = dir / "missing.json";
  EXPECT_EQ(errorOf([&] { loadCalibrationDataset(args); }),
            "Quorlis ERROR: Base calibration not found at: " + (dir / "missing.json"));
}

// Three recordings go into the same folder in turn, each replacing the data.jsonl before it. The
// two videos stay, so a valid frames record needs two camera entries.
TEST(JsonlDataset, LeftOpenCasesAreErrors) {
  TemporaryDirectory dir;
  writeVideo(dir / "data.mkv", frames(0, 1));
  writeVideo(dir / "data2.mkv", frames(0, 1));
  RecordingWriter rec(dir.path());
  rec.addLine(R"({"frames":[{"cameraInd":0}],"number":0,"time":3.25})");
  rec.writeJsonl();
  EXPECT_EQ(errorOf([&] { load(dir.path()); }),
            "Quorlis ERROR: The frames record at time 3.250000000 s has 1 camera entries; the "
            "recording has 2 cameras.");

  RecordingWriter poses(dir.path());
  // Dividing an all-zero quaternion by its norm would give NaN, so the load stops. The error gives
  // the recorded time, not one relative to the base.
  poses.addPose(2, "groundTruth", {0, 0, 0, 0}, {1, 2, 3});
  poses.writeJsonl();
  EXPECT_EQ(errorOf([&] { load(dir.path()); }),
            "Quorlis ERROR: The ground-truth pose at time 2.000000000 s has an orientation of "
            "norm 0, which cannot be normalised.");

  RecordingWriter huge(dir.path());
  huge.addFrames(0, {true, true});
  // A signed 64-bit count of nanoseconds ends at about 9.2e9 s. Converting a larger double to an
  // integer is undefined in C++, so the range has to be checked before the cast.
  huge.addFrames(1e300, {true, true});
  huge.writeJsonl();
  EXPECT_EQ(errorOf([&] { load(dir.path()); }),
            "Quorlis ERROR: Frame time 1e+300 s does not fit 64-bit nanoseconds.");
}

// Folders that are broken on purpose: each load fails with an error that names what is wrong,
// or decodes what it can.
TEST(JsonlDataset, HostileFolders) {
  // The folder is built up step by step, each step removing the last complaint: no folder, no
  // video, no data.jsonl. This also pins the order of the checks, since an empty folder is
  // reported for its videos.
  TemporaryDirectory dir;
  EXPECT_EQ(errorOf([&] { load(dir / "missing"); }),
            "Quorlis ERROR: No dataset found in: " + (dir / "missing"));
  EXPECT_EQ(errorOf([&] { load(dir.path()); }),
            "Quorlis ERROR: Failed to find any input video data.");
  writeVideo(dir / "data.mkv", frames(0, 1));
  EXPECT_EQ(errorOf([&] { load(dir.path()); }), "Quorlis ERROR: data.jsonl file not found");

  const std::string frame = R"({"frames":[{"cameraInd":0}],"number":0,"time":1})";
  struct Case {
    std::string text;
    std::string error;
  };
  // A blank line counts as a line and is not valid JSON. frame.substr(0, 30) ends after the quote
  // and first letter of "number", so the parser gives up at column 31. The bracket text is
  // balanced, so only the limit of 64 levels rejects it.
  const Case cases[] = {
      {frame + "\n\n" + frame + "\n",
       "Quorlis ERROR: data.jsonl line 2: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal"},
      {frame + "\n" + R"({"frames":[{"cameraInd":0}],"number":0,"time":"2"})" + "\n",
       "Quorlis ERROR: data.jsonl line 2: [json.exception.type_error.302] type must be number, "
       "but is string"},
      {frame + "\n" + frame.substr(0, 30),
       "Quorlis ERROR: data.jsonl line 2: [json.exception.parse_error.101] parse error at line 1, "
       "column 31: syntax error while parsing object key - invalid string: missing closing quote; "
       "last read: '\"n'; expected string literal"},
      {std::string(100000, '[') + std::string(100000, ']') + "\n",
       "Quorlis ERROR: data.jsonl line 1: the line is nested deeper than 64 levels."},
      {[] {
         std::string deep;
         for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
         return deep;
       }(),
       "Quorlis ERROR: data.jsonl line 1: the line is nested deeper than 64 levels."},
  };
  for (const Case& c : cases) {
    dir.write("data.jsonl", c.text);
    EXPECT_EQ(errorOf([&] { load(dir.path()); }), c.error);
  }

  // A valid record again, so that the broken calibration file is what fails.
  dir.write("data.jsonl", frame + "\n");
  dir.write("calibration.json", "{\"cameras\": [ not json");
  rigcal::LoadDatasetArgs args;
  args.dataset_path = dir.path();
  args.base_calibration_path = dir / "calibration.json";
  testing::internal::CaptureStdout();
  const std::string error = errorOf([&] { loadCalibrationDataset(args); });
  testing::internal::GetCapturedStdout();
  // rfind(prefix, 0) can match only at position 0, so this is a starts-with test that leaves the
  // parser's further wording open.
  EXPECT_EQ(error.rfind("Quorlis ERROR: Base calibration " + (dir / "calibration.json") +
                            ": [json.exception.parse_error.101]",
                        0),
            0u)
      << error;

  // The record still has one entry for what are now two cameras, yet the resolutions are reported:
  // they are checked before the entries are counted.
  writeVideo(dir / "data2.mkv", frames(0, 1, cv::Size(16, 12)));
  EXPECT_EQ(errorOf([&] { load(dir.path()); }),
            "Quorlis ERROR: Multiple cameras with different resolutions are not supported. Found "
            "8x6 and 16x12");
}

TEST(JsonlDataset, ATruncatedVideoGivesEmptySetsAfterItsEnd) {
  TemporaryDirectory dir;
  const std::vector<cv::Mat> list = frames(0, 20, cv::Size(64, 48));
  writeVideo(dir / "data.mkv", list);
  // Half the file leaves some frames at the front to decode, while the records still run to 20.
  std::filesystem::resize_file(dir / "data.mkv", std::filesystem::file_size(dir / "data.mkv") / 2);
  RecordingWriter rec(dir.path());
  for (int i = 0; i < 20; ++i) rec.addFrames(i, {true});
  rec.writeJsonl();
  for (const bool preload : {false, true}) {
    const auto dataset = load(dir.path(), preload);
    std::size_t decoded = 0;
    for (const std::int64_t t : dataset->get_frame_timestamps()) {
      const auto images = dataset->get_image_data(t);
      if (images.empty()) continue;
      EXPECT_TRUE(isShiftedGrey(images[0], list[decoded]));
      // Also the index into list, which works only if frames are lost at the end; a gap in the
      // middle would make the next comparison fail.
      ++decoded;
    }
    EXPECT_GT(decoded, 0u);
    EXPECT_LT(decoded, 20u);
  }
}

TEST(JsonlDataset, HostileFolderNamesAreFilesAndNeverShellText) {
  TemporaryDirectory dir;
  // Lets the names be used as relative paths, so a leading dash or "concat:" stands at the very
  // start of the path and not behind an absolute prefix.
  test_support::WorkingDirectory inside(dir.path());
  const char* const names[] = {
      "it's", "say \"cheese\"", "$(touch canary)", "`touch canary`", "a;touch canary;",
      "two  blanks ", "-leading", "concat:rec", "-i",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::filesystem::create_directory(name);
    writeVideo(std::string(name) + "/data.mkv", frames(0, 2));
    RecordingWriter rec(name);
    rec.addFrames(0, {true});
    rec.addFrames(0.05, {true});
    rec.writeJsonl();
    const auto dataset = load(name);
    ASSERT_EQ(dataset->get_frame_timestamps().size(), 2u);
    EXPECT_TRUE(isShiftedGrey(dataset->get_image_data(0)[0], patternFrame(kSmall, 0)));
    EXPECT_TRUE(isShiftedGrey(dataset->get_image_data(ns(0.05))[0], patternFrame(kSmall, 1)));
  }
  // The names containing "touch canary" would create this file in the working directory if a shell
  // ever ran them.
  EXPECT_FALSE(util::fileExists("canary"));
}

}  // namespace
