// Decoding cost per 752 x 480 frame of the calibration tool's video dataset, from the video file
// to the 16-bit grey images (streaming: ffmpeg started on the first request, one frame per call;
// preloaded: every frame decoded while the dataset loads), against OpenCV's cv::VideoCapture plus
// the grey conversion of the same file, in one run. Goal: at most 1.2 times VideoCapture.
//
// The frames are those of camera 0 of the EuRoC excerpt when the shared data folder is present,
// else windows over a rendered image; they are encoded as MPEG-4 (.mp4) and as lossless FFV1
// (.mkv). Every time includes opening the file (the dataset's ffprobe calls, VideoCapture's
// open) and is the best of several alternating runs.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/calibration_recording.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "wrappers/calibration/datasets/dataset_factory.h"

namespace {

constexpr int kRuns = 5;
const cv::Size kFrameSize(752, 480);

std::vector<cv::Mat> benchFrames() {
  std::vector<cv::Mat> frames;
  const std::string folder = test_support::sharedDataPath("euroc-v101-excerpt/mav0/cam0/data");
  if (std::filesystem::is_directory(folder)) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) frames.push_back(test_support::readGreyPng(file));
    std::printf("frames: the %zu frames of camera 0 of the EuRoC excerpt\n", frames.size());
    return frames;
  }
  const cv::Mat canvas = test_support::blobImage(kFrameSize + cv::Size(100, 100), 5);
  for (int i = 0; i < 95; ++i) {
    frames.push_back(canvas(cv::Rect(cv::Point(i % 100, (3 * i) % 100), kFrameSize)).clone());
  }
  std::printf("frames: %zu windows over a rendered image (no shared data)\n", frames.size());
  return frames;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to open the file and seconds for its frames, with the count of frames delivered.
struct Timing {
  double open = 0;
  double frames = 0;
  std::size_t count = 0;
};

Timing videoCapture(const std::string& path) {
  Timing timing;
  Clock::time_point start = Clock::now();
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  timing.open = secondsSince(start);
  start = Clock::now();
  cv::Mat bgr, grey;
  while (capture.read(bgr)) {
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    timing.count += grey.rows == kFrameSize.height;
  }
  timing.frames = secondsSince(start);
  return timing;
}

// Standard output goes to /dev/null while the object lives (the dataset's preload message).
class QuietStandardOutput {
 public:
  QuietStandardOutput() : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~QuietStandardOutput() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// Opening is the load (with preload: all the decoding); frames are the get_image_data calls.
Timing dataset(const std::string& path, bool preload) {
  QuietStandardOutput quiet;
  Timing timing;
  rigcal::LoadDatasetArgs args;
  args.dataset_path = path;
  args.preload_images = preload;
  Clock::time_point start = Clock::now();
  const auto dataset = quorlis::calibration::loadCalibrationDataset(args);
  timing.open = secondsSince(start);
  start = Clock::now();
  for (const std::int64_t t : dataset->get_frame_timestamps()) {
    const auto images = dataset->get_image_data(t);
    timing.count += !images.empty() && images[0].image->height == 480u;
  }
  timing.frames = secondsSince(start);
  return timing;
}

void keepBest(Timing& best, const Timing& run) {
  best.open = std::min(best.open, run.open);
  best.frames = std::min(best.frames, run.frames);
  best.count = run.count;
}

void compare(const std::string& label, const std::string& path, std::size_t count) {
  const Timing worst{1e300, 1e300, 0};
  Timing capture = worst, streaming = worst, preloaded = worst;
  for (int run = 0; run < kRuns; ++run) {
    keepBest(capture, videoCapture(path));
    keepBest(streaming, dataset(path, false));
    keepBest(preloaded, dataset(path, true));
  }
  const double n = static_cast<double>(count);
  const double captureFrame = capture.frames / n * 1e3;
  const double streamingFrame = streaming.frames / n * 1e3;
  // Preloading decodes while loading; the probes it shares with a streaming load are taken off.
  const double preloadedFrame = (preloaded.open - streaming.open) / n * 1e3;
  std::printf("%s, %zu frames:\n", label.c_str(), count);
  std::printf("  VideoCapture + grey: open %.1f ms, %.3f ms/frame (%zu frames)\n",
              capture.open * 1e3, captureFrame, capture.count);
  std::printf("  dataset streaming:   load %.1f ms, %.3f ms/frame (%zu frames, ffmpeg start "
              "included), ratio %.2f\n",
              streaming.open * 1e3, streamingFrame, streaming.count, streamingFrame / captureFrame);
  std::printf("  dataset preloaded:   load %.1f ms, %.3f ms/frame (%zu frames, ffmpeg start "
              "included), ratio %.2f (goal <= 1.2)\n",
              preloaded.open * 1e3, preloadedFrame, preloaded.count,
              preloadedFrame / captureFrame);
  std::printf("  from path to all grey frames: VideoCapture %.1f ms, streaming %.1f ms, ratio "
              "%.2f\n",
              (capture.open + capture.frames) * 1e3, (streaming.open + streaming.frames) * 1e3,
              (streaming.open + streaming.frames) / (capture.open + capture.frames));
}

}  // namespace

int main() {
  // The frames four times over: long enough that starting the programs weighs little.
  std::vector<cv::Mat> frames;
  const std::vector<cv::Mat> once = benchFrames();
  for (int i = 0; i < 4; ++i) frames.insert(frames.end(), once.begin(), once.end());
  test_support::TemporaryDirectory dir;
  test_support::writeVideo(dir / "frames.mp4", frames, 20, test_support::VideoCodec::kLossy);
  test_support::writeVideo(dir / "frames.mkv", frames, 20, test_support::VideoCodec::kLossless);
  compare("MPEG-4 .mp4", dir / "frames.mp4", frames.size());
  compare("FFV1 .mkv", dir / "frames.mkv", frames.size());
  return 0;
}
