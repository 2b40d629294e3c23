#include "wrappers/calibration/datasets/internal/video_dataset.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "util/process.h"
#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/datasets/internal/ffmpeg_reader.h"
#include "wrappers/calibration/datasets/internal/frame_conversion.h"
#include "wrappers/calibration/datasets/internal/stored_dataset.h"

namespace quorlis {
namespace calibration {
namespace {

using rigcal::ImageData;
using rigcal::LoadDatasetArgs;

// The video's frames get synthetic times, ten per second from 0, whatever its own frame rate.
constexpr std::int64_t kFrameSpacingNs = 100000000;

// One video file: one camera, no IMU, no ground truth, no base calibration. Frames are delivered
// in the order they are asked for: the time only keys the cache.
class VideoVioDataset : public StoredDataset {
 public:
  using StoredDataset::StoredDataset;

  std::size_t get_camera_count() const override { return 1; }
  bool has_imu() const override { return false; }
  const std::vector<std::int64_t>& get_camera_timestamps(int) const override {
    return frame_timestamps;
  }
  const std::vector<std::int64_t>& get_recorded_frame_timestamps() const override {
    return frame_timestamps;
  }
  std::vector<ImageData> get_image_data(std::int64_t t_ns) override;
  void get_image_dimensions(int& width, int& height) const override {
    width = this->width;
    height = this->height;
  }
  const rigcal::Calibration<double>* get_base_calibration() const override { return nullptr; }

  void load();

 private:
  void countFrames();

  // Started by the first decoding call; a failed start leaves it null, so the next call tries
  // again from the start of the video.
  std::unique_ptr<FfmpegReader> frame_reader;
  cv::Mat last_kept_frame;
  int width = -1;
  int height = -1;
  std::size_t frame_count = 0;
};

void VideoVioDataset::load() {
  probeDecodedResolution(load_args.dataset_path, load_args.ffmpeg_video_filter, width, height);
  if (width < 1 || height < 1) {
    rigcal::throwCalibrationError("Failed to determine input video resolution.");
  }
  if (!util::isCommandAvailable("ffprobe")) {
    rigcal::throwCalibrationError("`ffmpeg` must be installed (looking for `ffprobe`).");
  }
  countFrames();
  if (frame_count == 0) rigcal::throwCalibrationError("Failed to count frames in input video.");
  frame_timestamps.reserve(frame_count);
  for (std::size_t i = 0; i < frame_count; ++i) {
    frame_timestamps.push_back(static_cast<std::int64_t>(i) * kFrameSpacingNs);
  }
  if (load_args.preload_images) {
    announcePreload();
    for (const std::int64_t t : frame_timestamps) get_image_data(t);
  }
}

void VideoVioDataset::countFrames() {
  std::string answer;
  try {
    answer = util::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0",
                               "-count_packets", "-show_entries", "stream=nb_read_packets", "-of",
                               "csv=p=0", ffmpegFileArgument(load_args.dataset_path)},
                              {0}, util::CommandErrors::kDiscard);
  } catch (const std::runtime_error& error) {
    // A failing ffprobe has no answer to parse; what failed takes its place in the message.
    answer = error.what();
  }
  if (std::sscanf(answer.c_str(), "%zu", &frame_count) != 1) {
    std::printf("Failed to extract number of frames in video. Tried to parse: `%s`\n",
                answer.c_str());
    std::fflush(stdout);
    frame_count = 0;
  }
}

std::vector<ImageData> VideoVioDataset::get_image_data(std::int64_t t_ns) {
  const auto cached = image_cache.find(t_ns);
  if (cached != image_cache.end()) return cached->second;
  if (!frame_reader) {
    frame_reader =
        std::make_unique<FfmpegReader>(load_args.dataset_path, load_args.ffmpeg_video_filter);
  }
  std::vector<ImageData> images(1);
  if (frame_reader->read(decoded)) {
    images[0].image =
        makeDatasetImage(decoded, last_kept_frame, load_args.duplicate_frame_threshold);
  } else {
    images.clear();
  }
  if (load_args.preload_images) image_cache[t_ns] = images;
  return images;
}

}  // namespace

std::shared_ptr<rigcal::VioDataset> loadVideoDataset(const LoadDatasetArgs& args) {
  auto dataset = std::make_shared<VideoVioDataset>(args);
  dataset->load();
  return dataset;
}

}  // namespace calibration
}  // namespace quorlis
