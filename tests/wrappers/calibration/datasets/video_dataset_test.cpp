// Decoding through ffmpeg: the frame reader, the probes, the frame conversion and the dataset of
// one video file. Videos are encoded by the installed ffmpeg; some cases put stand-ins for
// ffprobe and ffmpeg on PATH to give answers a real video cannot.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "tests/support/calibration_recording.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "tests/wrappers/calibration/datasets/video_fixtures.h"
#include "util/files.h"
#include "wrappers/calibration/datasets/dataset_factory.h"
#include "wrappers/calibration/datasets/internal/ffmpeg_reader.h"
#include "wrappers/calibration/datasets/internal/frame_conversion.h"

namespace {

using calibration_test::isShiftedGrey;
using calibration_test::patternFrame;
using calibration_test::StandInPrograms;
using quorlis::calibration::FfmpegReader;
using quorlis::calibration::framesSimilar;
using quorlis::calibration::loadCalibrationDataset;
using quorlis::calibration::probe_video_resolution;
using test_support::errorOf;
using test_support::TemporaryDirectory;
using test_support::writeVideo;

const cv::Size kSmall(16, 12);

std::shared_ptr<rigcal::VioDataset> loadVideo(const std::string& path, bool preload = false,
                                              double duplicateThreshold = -1,
                                              const std::string& filter = "") {
  rigcal::LoadDatasetArgs args;
  args.dataset_path = path;
  args.preload_images = preload;
  args.duplicate_frame_threshold = duplicateThreshold;
  args.ffmpeg_video_filter = filter;
  return loadCalibrationDataset(args);
}

std::vector<cv::Mat> patternFrames(cv::Size size, int count) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < count; ++i) frames.push_back(patternFrame(size, i));
  return frames;
}

TEST(FramesSimilar, SizesSharedBuffersAndThresholds) {
  const cv::Mat a(4, 5, CV_8UC1, cv::Scalar(100));
  EXPECT_FALSE(framesSimilar(a, cv::Mat(), 10));  // an empty last kept frame never matches
  EXPECT_FALSE(framesSimilar(a, cv::Mat(5, 4, CV_8UC1, cv::Scalar(100)), 10));
  EXPECT_TRUE(framesSimilar(a, a, 0));
  EXPECT_TRUE(framesSimilar(a, a.clone(), 0));
  cv::Mat oneOff = a.clone();
  oneOff.at<std::uint8_t>(2, 3) = 101;
  EXPECT_FALSE(framesSimilar(oneOff, a, 0));
  EXPECT_FALSE(framesSimilar(oneOff, a, -1));
  EXPECT_TRUE(framesSimilar(oneOff, a, 0.1));  // mean difference 0.05
  // A mean difference of exactly the threshold is not below it.
  const cv::Mat byTwo(4, 5, CV_8UC1, cv::Scalar(102));
  EXPECT_FALSE(framesSimilar(byTwo, a, 2.0));
  EXPECT_TRUE(framesSimilar(byTwo, a, 2.0001));
  const cv::Mat byOne(4, 5, CV_8UC1, cv::Scalar(99));
  EXPECT_TRUE(framesSimilar(byOne, a, 2.0));
}

TEST(MakeDatasetImage, LumaWeightsAndTheShift) {
  cv::Mat colours(1, 4, CV_8UC3);
  colours.at<cv::Vec3b>(0, 0) = {255, 0, 0};  // R, G, B
  colours.at<cv::Vec3b>(0, 1) = {0, 0, 255};
  colours.at<cv::Vec3b>(0, 2) = {0, 255, 0};
  colours.at<cv::Vec3b>(0, 3) = {255, 255, 255};
  cv::Mat lastKept;
  const auto image = quorlis::calibration::makeDatasetImage(colours, lastKept, -1);
  EXPECT_EQ((*image)(0, 0), 19456);  // grey 76
  EXPECT_EQ((*image)(1, 0), 7424);   // grey 29
  EXPECT_EQ((*image)(2, 0), 150 << 8);
  EXPECT_EQ((*image)(3, 0), 65280);
  EXPECT_TRUE(lastKept.empty());  // no duplicate test when off
}

TEST(MakeDatasetImage, DuplicatesAreBlankedAndTheLastKeptFrameStays) {
  const cv::Mat first = patternFrame(kSmall, 0);
  cv::Mat lastKept;
  EXPECT_TRUE(isShiftedGrey({quorlis::calibration::makeDatasetImage(first, lastKept, 0), 0}, first));
  cv::Mat repeat = first.clone();
  EXPECT_TRUE(isShiftedGrey({quorlis::calibration::makeDatasetImage(repeat, lastKept, 0), 0},
                            cv::Mat::zeros(kSmall, CV_8UC1)));
  EXPECT_EQ(cv::norm(lastKept, first, cv::NORM_INF), 0);
  // Two more in every pixel: not below a threshold of 2, so a new frame.
  const cv::Mat brighter = first + 2;
  EXPECT_TRUE(isShiftedGrey({quorlis::calibration::makeDatasetImage(brighter, lastKept, 2.0), 0},
                            brighter));
  EXPECT_EQ(cv::norm(lastKept, brighter, cv::NORM_INF), 0);
}

TEST(VideoDataset, ColoursThroughTheDecoder) {
  TemporaryDirectory dir;
  cv::Mat frame(2, 2, CV_8UC3);
  frame.at<cv::Vec3b>(0, 0) = {255, 0, 0};
  frame.at<cv::Vec3b>(0, 1) = {0, 0, 255};
  frame.at<cv::Vec3b>(1, 0) = {0, 255, 0};
  frame.at<cv::Vec3b>(1, 1) = {255, 255, 255};
  writeVideo(dir / "colours.mkv", {frame});
  const auto dataset = loadVideo(dir / "colours.mkv");
  const auto images = dataset->get_image_data(0);
  ASSERT_EQ(images.size(), 1u);
  const auto& image = *images[0].image;
  EXPECT_EQ(image(0, 0), 19456);
  EXPECT_EQ(image(1, 0), 7424);
  EXPECT_EQ(image(0, 1), 150 << 8);
  EXPECT_EQ(image(1, 1), 65280);
}

TEST(VideoDataset, AnswersOfAVideoFile) {
  TemporaryDirectory dir;
  const std::vector<cv::Mat> frames = patternFrames(kSmall, 5);
  writeVideo(dir / "clip.mkv", frames);
  const auto dataset = loadVideo(dir / "clip.mkv");
  EXPECT_EQ(dataset->get_camera_count(), 1u);
  EXPECT_FALSE(dataset->has_imu());
  EXPECT_EQ(dataset->get_frame_timestamps(),
            (std::vector<std::int64_t>{0, 100000000, 200000000, 300000000, 400000000}));
  EXPECT_EQ(&dataset->get_recorded_frame_timestamps(), &dataset->get_frame_timestamps());
  for (const int camera : {0, 1, -3}) {
    EXPECT_EQ(&dataset->get_camera_timestamps(camera), &dataset->get_frame_timestamps());
  }
  EXPECT_TRUE(dataset->get_accel_samples().empty());
  EXPECT_TRUE(dataset->get_gyro_samples().empty());
  EXPECT_TRUE(dataset->get_ground_truth_timestamps().empty());
  EXPECT_TRUE(dataset->get_ground_truth_poses().empty());
  EXPECT_EQ(dataset->get_time_offset_ns(), 0);
  EXPECT_EQ(dataset->get_base_calibration(), nullptr);
  int width = 0, height = 0;
  dataset->get_image_dimensions(width, height);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 12);

  // Frames come in the order of the calls; the time only names them. After the last frame every
  // call gives an empty set.
  const std::vector<std::int64_t> asked = {200000000, 0, 100000000, 300000000, 400000000};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto images = dataset->get_image_data(asked[i]);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].frame_index, -1);
    EXPECT_TRUE(isShiftedGrey(images[0], frames[i])) << i;
  }
  EXPECT_TRUE(dataset->get_image_data(0).empty());
  EXPECT_TRUE(dataset->get_image_data(500000000).empty());
}

TEST(VideoDataset, ThreeHundredFrameMp4) {
  TemporaryDirectory dir;
  writeVideo(dir / "long.mp4", patternFrames(cv::Size(32, 24), 300), 30,
             test_support::VideoCodec::kLossy);
  const auto dataset = loadVideo(dir / "long.mp4");
  const auto& times = dataset->get_frame_timestamps();
  ASSERT_EQ(times.size(), 300u);
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(times[i], static_cast<std::int64_t>(i) * 100000000);
  }
  int decoded = 0;
  for (const std::int64_t t : times) decoded += dataset->get_image_data(t).size() == 1;
  EXPECT_EQ(decoded, 300);
  EXPECT_TRUE(dataset->get_image_data(times.back() + 100000000).empty());
}

TEST(VideoDataset, PreloadDecodesEverythingOnceBeforeAnyRequest) {
  TemporaryDirectory dir;
  const std::vector<cv::Mat> frames = patternFrames(kSmall, 4);
  writeVideo(dir / "clip.avi", frames);
  testing::internal::CaptureStdout();
  const auto dataset = loadVideo(dir / "clip.avi", true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Loading videos/images into RAM. This may take a while.\n");
  // Any order, any number of times, the same shared images.
  for (int round = 0; round < 2; ++round) {
    for (int i = 3; i >= 0; --i) {
      const auto images = dataset->get_image_data(i * 100000000);
      ASSERT_EQ(images.size(), 1u);
      EXPECT_TRUE(isShiftedGrey(images[0], frames[i]));
    }
  }
  EXPECT_EQ(dataset->get_image_data(0)[0].image, dataset->get_image_data(0)[0].image);
}

TEST(VideoDataset, DuplicateFramesAreDeliveredBlack) {
  TemporaryDirectory dir;
  const cv::Mat a = patternFrame(kSmall, 0), b = patternFrame(kSmall, 1);
  writeVideo(dir / "clip.mkv", {a, a, b, a});
  const auto dataset = loadVideo(dir / "clip.mkv", false, 0);
  const cv::Mat black = cv::Mat::zeros(kSmall, CV_8UC1);
  const cv::Mat expected[] = {a, black, b, a};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(isShiftedGrey(dataset->get_image_data(i * 100000000)[0], expected[i])) << i;
  }
}

TEST(VideoDataset, FiltersMayChangeTheFrameSize) {
  TemporaryDirectory dir;
  const std::vector<cv::Mat> frames = patternFrames(kSmall, 3);
  writeVideo(dir / "clip.mkv", frames);
  struct Case {
    const char* filter;
    int code;  // cv::flip code, or -2 for a transpose, -3 for a crop
  };
  for (const Case& c : {Case{"hflip", 1}, Case{"vflip,hflip", -1}, Case{"transpose=clock", -2},
                        Case{"crop=8:6:2:3", -3}}) {
    SCOPED_TRACE(c.filter);
    // Preloading decodes through the same reader; once is enough.
    for (const bool preload : {false, c.code == -3}) {
      const auto dataset = loadVideo(dir / "clip.mkv", preload, -1, c.filter);
      for (int i = 0; i < 3; ++i) {
        cv::Mat expected;
        if (c.code >= -1) {
          cv::flip(frames[i], expected, c.code);
        } else if (c.code == -2) {
          cv::rotate(frames[i], expected, cv::ROTATE_90_CLOCKWISE);
        } else {
          expected = frames[i](cv::Rect(2, 3, 8, 6)).clone();
        }
        int width = 0, height = 0;
        dataset->get_image_dimensions(width, height);
        EXPECT_EQ(cv::Size(width, height), expected.size());
        EXPECT_TRUE(isShiftedGrey(dataset->get_image_data(i * 100000000)[0], expected)) << i;
      }
    }
  }
  EXPECT_EQ(errorOf([&] { loadVideo(dir / "clip.mkv", false, -1, "nosuchfilter"); }),
            "Quorlis ERROR: The video filter `nosuchfilter` gives no frame of " +
                (dir / "clip.mkv") + ".");
}

TEST(VideoDataset, HostileFileNamesAreFilesAndNeverShellText) {
  TemporaryDirectory dir;
  test_support::WorkingDirectory inside(dir.path());
  const std::vector<cv::Mat> frames = patternFrames(kSmall, 2);
  const char* const names[] = {
      "it's.mkv", "say \"cheese\".mkv", "$(touch canary).mkv", "`touch canary`.mkv",
      "a;touch canary;.mkv", "two  blanks .mkv", "-leading.mkv", "concat:clip.mkv",
      "-i.mkv", "http:host.mkv",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    writeVideo(name, frames);
    const auto dataset = loadVideo(name);
    ASSERT_EQ(dataset->get_frame_timestamps().size(), 2u);
    EXPECT_TRUE(isShiftedGrey(dataset->get_image_data(0)[0], frames[0]));
    EXPECT_TRUE(isShiftedGrey(dataset->get_image_data(100000000)[0], frames[1]));
  }
  EXPECT_FALSE(util::fileExists("canary"));
}

TEST(VideoDataset, ATruncatedVideoEndsWithEmptySets) {
  TemporaryDirectory dir;
  const std::vector<cv::Mat> frames = patternFrames(cv::Size(64, 48), 20);
  writeVideo(dir / "clip.mkv", frames);
  std::filesystem::resize_file(dir / "clip.mkv", std::filesystem::file_size(dir / "clip.mkv") / 2);
  const auto dataset = loadVideo(dir / "clip.mkv");
  std::size_t decoded = 0;
  bool ended = false;
  for (const std::int64_t t : dataset->get_frame_timestamps()) {
    const auto images = dataset->get_image_data(t);
    if (images.empty()) {
      ended = true;
      continue;
    }
    EXPECT_FALSE(ended) << "an image after the end";
    EXPECT_TRUE(isShiftedGrey(images[0], frames[decoded]));
    ++decoded;
  }
  EXPECT_GT(decoded, 0u);
  EXPECT_LT(decoded, 20u);
  EXPECT_TRUE(dataset->get_image_data(0).empty());
}

TEST(FfmpegReader, ArgumentVectors) {
  StandInPrograms programs;
  TemporaryDirectory dir;
  const std::string log = dir / "arguments.log";
  programs.install("ffprobe", "[ \"$1\" = -version ] && exit 0\nprintf '4x2\\n'\n");
  // Logs its arguments, one per line, then gives two 4 x 2 frames (or a PPM header for the size
  // probe of a filter graph).
  programs.install("ffmpeg",
                   "[ \"$1\" = -version ] && exit 0\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n"
                   "printf -- '--\\n' >> '" + log + "'\n"
                   "case \"$*\" in *image2pipe*) printf 'P6\\n3 1\\n255\\n012345678';; esac\n"
                   "case \"$*\" in *rawvideo*) printf '%048d' 0;; esac\n");
  const std::string path = "-odd name's $(x).mkv";
  {
    FfmpegReader reader(path, "");
    cv::Mat frame;
    EXPECT_TRUE(reader.read(frame));
    EXPECT_EQ(frame.size(), cv::Size(4, 2));
    EXPECT_EQ(frame.type(), CV_8UC3);
    EXPECT_TRUE(reader.read(frame));
    EXPECT_FALSE(reader.read(frame));
  }
  {
    FfmpegReader reader(path, "scale=3:1, hflip");
    EXPECT_EQ(reader.width(), 3);
    EXPECT_EQ(reader.height(), 1);
  }
  EXPECT_EQ(util::readFile(log),
            "-hide_banner\n-nostats\n-loglevel\nquiet\n-i\nfile:" + path +
                "\n-f\nrawvideo\n-vcodec\nrawvideo\n-vsync\n0\n-pix_fmt\nrgb24\n-\n--\n"
                "-hide_banner\n-nostats\n-loglevel\nquiet\n-nostdin\n-i\nfile:" + path +
                "\n-vsync\n0\n-vf\nscale=3:1, hflip\n-frames:v\n1\n-f\nimage2pipe\n-vcodec\nppm\n"
                "-pix_fmt\nrgb24\n-\n--\n"
                "-hide_banner\n-nostats\n-loglevel\nquiet\n-i\nfile:" + path +
                "\n-f\nrawvideo\n-vcodec\nrawvideo\n-vsync\n0\n-vf\nscale=3:1, hflip\n-pix_fmt\n"
                "rgb24\n-\n--\n");
}

TEST(FfmpegReader, NeverReadsTheCallersInput) {
  StandInPrograms programs;
  TemporaryDirectory dir;
  const std::string log = dir / "input.log";
  programs.install("ffprobe", "[ \"$1\" = -version ] && exit 0\nprintf '4x2\\n'\n");
  // Notes whether its standard input gave it a line, then gives one 4 x 2 frame.
  programs.install("ffmpeg",
                   "[ \"$1\" = -version ] && exit 0\n"
                   "if IFS= read -r line; then printf 'read %s\\n' \"$line\" >> '" + log +
                       "'; else printf 'nothing\\n' >> '" + log + "'; fi\n"
                   "printf '%024d' 0\n");
  // The caller's standard input holds a line, as a terminal or a Python program's input may.
  int typed[2];
  ASSERT_EQ(pipe(typed), 0);
  ASSERT_EQ(write(typed[1], "typed\n", 6), 6);
  close(typed[1]);
  const int savedInput = dup(STDIN_FILENO);
  dup2(typed[0], STDIN_FILENO);
  close(typed[0]);
  {
    FfmpegReader reader("clip.mkv", "");
    cv::Mat frame;
    EXPECT_TRUE(reader.read(frame));
  }
  dup2(savedInput, STDIN_FILENO);
  close(savedInput);
  EXPECT_EQ(util::readFile(log), "nothing\n");
}

TEST(ProbeVideoResolution, AnswersThatDoNotParse) {
  StandInPrograms programs;
  struct Case {
    const char* answer;  // the stand-in's script after the -version test
    bool parsed;
    int width, height;
    const char* printed;
  };
  const Case cases[] = {
      {"printf '1280x800\\n'", true, 1280, 800, ""},
      {"printf '1280\\n'", false, 1280, -1,
       "Failed to extract resolution information from video. Tried to parse: `1280\n`\n"},
      {"printf 'N/A\\n'", false, -1, -1,
       "Failed to extract resolution information from video. Tried to parse: `N/A\n`\n"},
      {"exit 3", false, -1, -1,
       "Failed to extract resolution information from video. Tried to parse: `Quorlis error: "
       "`ffprobe` exited with status 3`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    programs.install("ffprobe", std::string("[ \"$1\" = -version ] && exit 0\n") + c.answer + "\n");
    int width = -1, height = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(probe_video_resolution("clip.mp4", width, height), c.parsed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

TEST(VideoDataset, SizeAndFrameCountFromFfprobe) {
  StandInPrograms programs;
  const std::string header = "[ \"$1\" = -version ] && exit 0\n";
  programs.install("ffprobe", header +
                                  "case \"$*\" in *count_packets*) printf '300\\n';; "
                                  "*) printf '1280x800\\n';; esac\n");
  const auto dataset = loadVideo("no-such-file.mp4");
  int width = 0, height = 0;
  dataset->get_image_dimensions(width, height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  ASSERT_EQ(dataset->get_frame_timestamps().size(), 300u);
  EXPECT_EQ(dataset->get_frame_timestamps().back(), 299 * 100000000LL);

  programs.install("ffprobe", header +
                                  "case \"$*\" in *count_packets*) printf 'N/A\\n';; "
                                  "*) printf '1280x800\\n';; esac\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([] { loadVideo("clip.mp4"); }),
            "Quorlis ERROR: Failed to count frames in input video.");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to extract number of frames in video. Tried to parse: `N/A\n`\n");

  programs.install("ffprobe", header +
                                  "case \"$*\" in *count_packets*) printf '0\\n';; "
                                  "*) printf '1280x800\\n';; esac\n");
  EXPECT_EQ(errorOf([] { loadVideo("clip.mp4"); }),
            "Quorlis ERROR: Failed to count frames in input video.");

  programs.install("ffprobe", header + "printf 'x800\\n'\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(errorOf([] { loadVideo("clip.mp4"); }),
            "Quorlis ERROR: Failed to determine input video resolution.");
  testing::internal::GetCapturedStdout();
}

TEST(VideoDataset, MissingPrograms) {
  TemporaryDirectory dir;
  writeVideo(dir / "clip.mkv", patternFrames(kSmall, 2));
  StandInPrograms programs;
  programs.hideInstalledPrograms();
  const std::string noFfprobe =
      "Quorlis ERROR: `ffmpeg` must be installed (looking for `ffprobe`).";
  EXPECT_EQ(errorOf([&] { loadVideo(dir / "clip.mkv"); }), noFfprobe);
  int width = 0, height = 0;
  EXPECT_EQ(errorOf([&] { probe_video_resolution(dir / "clip.mkv", width, height); }), noFfprobe);

  // With ffprobe but without ffmpeg the dataset loads; decoding fails, and tries again at the
  // next call.
  programs.install("ffprobe", "[ \"$1\" = -version ] && exit 0\n"
                              "case \"$*\" in *count_packets*) printf '2\\n';; "
                              "*) printf '16x12\\n';; esac\n");
  const auto dataset = loadVideo(dir / "clip.mkv");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(errorOf([&] { dataset->get_image_data(0); }),
              "Quorlis ERROR: `ffmpeg` must be installed.");
  }
  EXPECT_EQ(errorOf([&] { loadVideo(dir / "clip.mkv", false, -1, "hflip"); }),
            "Quorlis ERROR: `ffmpeg` must be installed.");
}

}  // namespace
