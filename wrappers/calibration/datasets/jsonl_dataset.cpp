/*
 * Builds a dataset from a recording folder: data.jsonl supplies the times, IMU samples and poses,
 * the camera videos the pixels. load() settles the cameras and their common size first, then
 * streams the events through callbacks that fill the lists. A video frame belongs to a frames
 * record purely by its position, so next_record and the ffmpeg pipes must advance in step. As the
 * pipes only run forward, images have to be requested in rising time order unless preloading has
 * cached them.
 */
#include "wrappers/calibration/datasets/internal/jsonl_dataset.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "util/files.h"
#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/core/paths.h"
#include "wrappers/calibration/datasets/base_calibration_reader.h"
#include "wrappers/calibration/datasets/internal/ffmpeg_reader.h"
#include "wrappers/calibration/datasets/internal/frame_conversion.h"
#include "wrappers/calibration/datasets/internal/stored_dataset.h"
#include "wrappers/calibration/datasets/jsonl_reader.h"

namespace quorlis {
namespace calibration {
namespace {

using rigcal::AccelData;
using rigcal::GyroData;
using rigcal::ImageData;
using rigcal::LoadDatasetArgs;

constexpr int kMaxCameras = 8;

// Seconds as signed nanoseconds, truncated toward zero. Times from the file that do not fit are
// refused rather than converted with undefined results.
std::int64_t toNanoseconds(double seconds, const char* what) {
  const double nanoseconds = seconds * 1e9;
  // The negated comparison also refuses NaN. The bound lies just under the 64-bit limit of about
  // 9.223e18, some 292 years in nanoseconds.
  if (!(std::fabs(nanoseconds) < 9.2e18)) {
    rigcal::throwCalibrationError("%s time %.9g s does not fit 64-bit nanoseconds.", what,
                                  seconds);
  }
  return static_cast<std::int64_t>(nanoseconds);
}

// Pairs the gyroscope and accelerometer streams: one pair at each gyroscope time, with the
// accelerometer value interpolated linearly between the two accelerometer samples around it.
// Samples whose time does not increase within their stream are ignored; pending samples are
// dropped when the object goes.
class ImuPairing {
 public:
  using Output = std::function<void(double time, double gx, double gy, double gz, double ax,
                                    double ay, double az)>;

  explicit ImuPairing(Output output) : output(std::move(output)) {}

  void addGyroscope(double time, double x, double y, double z) {
    add(gyro_buffer, {time, x, y, z});
  }
  void addAccelerometer(double time, double x, double y, double z) {
    add(accel_buffer, {time, x, y, z});
  }

 private:
  struct Sample {
    double time, x, y, z;
  };

  // Newest sample at the front.
  void add(std::deque<Sample>& buffer, const Sample& sample) {
    // Strictly rising times keep both buffers sorted and the divisor in pair() above zero.
    if (!buffer.empty() && sample.time <= buffer.front().time) return;
    buffer.push_front(sample);
    pair();
  }

  void pair() {
    if (gyro_buffer.empty() || accel_buffer.size() < 2) return;
    // A gyroscope sample older than the oldest accelerometer sample has no left neighbour and
    // cannot get one, since later arrivals are newer.
    while (!gyro_buffer.empty() && gyro_buffer.back().time < accel_buffer.back().time) {
      gyro_buffer.pop_back();
    }
    while (!gyro_buffer.empty()) {
      const Sample g = gyro_buffer.back();
      if (accel_buffer.front().time < g.time) return;  // wait for a later accelerometer sample
      while (accel_buffer[accel_buffer.size() - 2].time < g.time) accel_buffer.pop_back();
      // The newest accelerometer sample is not older than g here, so the loop above leaves at
      // least two samples and a0.time <= g.time <= a1.time. a0 stays buffered, as the next
      // gyroscope sample may fall into the same interval.
      const Sample& a0 = accel_buffer.back();
      const Sample& a1 = accel_buffer[accel_buffer.size() - 2];
      // w is the share of a0: with a0 at 1.00 s, a1 at 1.04 s and g at 1.01 s it is 0.03 / 0.04 =
      // 0.75, so the nearer sample weighs more.
      const double w = (a1.time - g.time) / (a1.time - a0.time);
      gyro_buffer.pop_back();
      output(g.time, g.x, g.y, g.z, w * a0.x + (1 - w) * a1.x, w * a0.y + (1 - w) * a1.y,
             w * a0.z + (1 - w) * a1.z);
    }
  }

  Output output;
  std::deque<Sample> gyro_buffer;
  std::deque<Sample> accel_buffer;
};

class JsonlVioDataset : public StoredDataset {
 public:
  using StoredDataset::StoredDataset;

  std::size_t get_camera_count() const override { return camera_count; }
  // True even when no IMU pair could be formed; the sample lists are then empty.
  bool has_imu() const override { return true; }
  const std::vector<std::int64_t>& get_camera_timestamps(int camera) const override {
    return camera_timestamps.at(camera);
  }
  const std::vector<std::int64_t>& get_recorded_frame_timestamps() const override {
    return recorded_frame_timestamps;
  }
  std::vector<ImageData> get_image_data(std::int64_t t_ns) override;
  void get_image_dimensions(int& width, int& height) const override;
  const rigcal::Calibration<double>* get_base_calibration() const override {
    return has_base_calibration ? &base_calibration : nullptr;
  }

  // To be called once, right after construction; until then the lists are empty and the camera
  // count is 0.
  void load();

 private:
  void loadBaseCalibration();
  void scanCameras();
  void readEvents();
  void addFrames(const std::vector<JsonlReader::FrameParameters>& frames);
  void addPose(const JsonlReader::Pose& pose);
  // The time of the first event, which every later time is counted from.
  double timeBase(double time);
  void openFrameReaders();
  // Reads and drops the frames of the records before the one of t_ns, then steps past that one.
  void skipToRecord(std::int64_t t_ns);

  std::size_t camera_count = 0;
  std::string dataset_path;
  // Some camera input is a folder of images instead of a video.
  bool image_folder_input = false;
  bool preload_images = false;
  std::string ffmpeg_video_filter;
  std::vector<std::string> input_paths;
  // Shared by all camera videos; -1 until the first video has been probed.
  int width = -1;
  int height = -1;
  std::unordered_map<int, std::vector<std::int64_t>> camera_timestamps;
  // Runs parallel to frame_timestamps but holds the file's own times, with neither the time base
  // subtracted nor the shift added.
  std::vector<std::int64_t> recorded_frame_timestamps;
  // Every frames record of data.jsonl in file order (the order of the video frames), with which
  // cameras have a frame in it.
  std::vector<std::int64_t> record_timestamps;
  std::vector<std::vector<bool>> record_masks;
  // Per frame time, the cameras with an image; the first record of a time decides.
  std::unordered_map<std::int64_t, std::vector<bool>> camera_masks;
  // One per camera, so a repeat is judged against the same camera's earlier picture.
  std::vector<cv::Mat> last_kept_frames;
  bool has_base_calibration = false;
  rigcal::Calibration<double> base_calibration;
  // Index of the first record whose video frames are still unread in the pipes.
  std::size_t next_record = 0;
  std::int64_t next_frame_index = 0;
  std::vector<std::unique_ptr<FfmpegReader>> frame_readers;
  std::optional<double> t0;
};

void JsonlVioDataset::load() {
  if (!std::filesystem::exists(load_args.dataset_path)) {
    rigcal::throwCalibrationError("No dataset found in: %s", load_args.dataset_path.c_str());
  }
  loadBaseCalibration();
  // Set before scanCameras, which probes each video through the filter, so that width and height
  // describe the filtered picture.
  ffmpeg_video_filter = load_args.ffmpeg_video_filter;
  scanCameras();
  if (input_paths.empty()) rigcal::throwCalibrationError("Failed to find any input video data.");
  camera_count = input_paths.size();
  // operator[] creates an empty list per camera, so get_camera_timestamps also works for a camera
  // that never has a frame.
  for (std::size_t i = 0; i < camera_count; ++i) camera_timestamps[static_cast<int>(i)];
  // With an image folder among the inputs nothing is preloaded: loading can still succeed, and the
  // error comes at the first request for images.
  preload_images = load_args.preload_images && !image_folder_input;
  dataset_path = load_args.dataset_path;
  if (preload_images) announcePreload();
  // Comes last, because addFrames needs the camera count and, when preloading, decodes images
  // straight away.
  readEvents();
}

void JsonlVioDataset::loadBaseCalibration() {
  const std::string& path = load_args.base_calibration_path;
  if (path.empty()) return;
  if (!std::filesystem::exists(path)) {
    rigcal::throwCalibrationError("Base calibration not found at: %s", path.c_str());
  }
  std::printf("Loading base calibration from %s\n", path.c_str());
  std::fflush(stdout);
  has_base_calibration = true;
  try {
    readBaseCalibration(path, base_calibration);
  } catch (const std::exception& error) {
    rigcal::throwCalibrationError("Base calibration %s: %s", path.c_str(),
                                  rigcal::errorReason(error).c_str());
  }
}

void JsonlVioDataset::scanCameras() {
  const std::string& folder = load_args.dataset_path;
  for (int i = 0; i < kMaxCameras; ++i) {
    // Index 0 looks for data.<ext> and video, index 1 for data2.<ext> and video2.
    const std::string suffix = i == 0 ? "" : std::to_string(i + 1);
    std::string videoFile;
    for (const std::string& extension : videoExtensions()) {
      const std::string candidate = joinPath(folder, "data" + suffix + "." + extension);
      if (util::fileExists(candidate)) {
        videoFile = candidate;
        break;
      }
    }
    const std::string imageFolder = joinPath(folder, "video" + suffix);
    // An image folder takes precedence over a video of the same number, and a single one marks the
    // whole recording as image input.
    if (std::filesystem::exists(imageFolder)) {
      image_folder_input = true;
      input_paths.push_back(imageFolder);
    } else if (!videoFile.empty()) {
      input_paths.push_back(videoFile);
      // The probe overwrites width and height, so the earlier cameras' size is saved for the
      // comparison; -1 means no video came before.
      const int previousWidth = width;
      const int previousHeight = height;
      probeDecodedResolution(videoFile, ffmpeg_video_filter, width, height);
      if (width <= 0 || height <= 0) {
        rigcal::throwCalibrationError("Failed to determine input video resolution.");
      }
      if (previousWidth >= 0 && (width != previousWidth || height != previousHeight)) {
        rigcal::throwCalibrationError(
            "Multiple cameras with different resolutions are not supported. Found %dx%d and "
            "%dx%d",
            previousWidth, previousHeight, width, height);
      }
    } else {
      break;  // cameras are numbered without gaps
    }
  }
}

double JsonlVioDataset::timeBase(double time) {
  // Fixed by whichever comes first of a paired IMU sample, a frames record and a pose; a raw
  // gyroscope or accelerometer event does not set it. Anything timed before the base gets a
  // negative time: with a base of 100.5 s, a pose at 100.25 s lands at -0.25 s.
  if (!t0) t0 = time;
  return *t0;
}

void JsonlVioDataset::readEvents() {
  // Declared before the reader, whose callbacks refer to it. Gyroscope samples still waiting for
  // an accelerometer value when the file ends are discarded with it.
  ImuPairing pairing([this](double time, double gx, double gy, double gz, double ax, double ay,
                            double az) {
    // Both lists get an entry with this time, so equal indices in accel_samples and gyro_samples
    // describe the same moment.
    const std::int64_t t = toNanoseconds(time - timeBase(time), "IMU sample");
    AccelData accel;
    accel.time_ns = t;
    accel.value = Eigen::Vector3d(ax, ay, az);
    accel_samples.push_back(accel);
    GyroData gyro;
    gyro.time_ns = t;
    gyro.value = Eigen::Vector3d(gx, gy, gz);
    gyro_samples.push_back(gyro);
  });
  JsonlReader reader;
  reader.onGyroscope = [&pairing](double time, double x, double y, double z) {
    pairing.addGyroscope(time, x, y, z);
  };
  reader.onAccelerometer = [&pairing](double time, double x, double y, double z) {
    pairing.addAccelerometer(time, x, y, z);
  };
  reader.onFrames = [this](std::vector<JsonlReader::FrameParameters> frames) { addFrames(frames); };
  reader.onPose = [this](const JsonlReader::Pose& pose) { addPose(pose); };
  reader.read(joinPath(load_args.dataset_path, "data.jsonl"), load_args.ground_truth_pose_name);
}

void JsonlVioDataset::addFrames(const std::vector<JsonlReader::FrameParameters>& frames) {
  // The first entry's time stands for the whole record; entries beyond the camera count are
  // ignored.
  const double time = frames[0].time;
  if (frames.size() < camera_count) {
    rigcal::throwCalibrationError(
        "The frames record at time %.9f s has %zu camera entries; the recording has %zu cameras.",
        time, frames.size(), camera_count);
  }
  // A record at 12.5 s with a base of 10 s and a shift of -0.25 s gets the time 2.25 s.
  const std::int64_t t = toNanoseconds(
      time - timeBase(time) + load_args.shift_frame_timestamps_seconds, "Frame");
  const std::int64_t recorded = toNanoseconds(time, "Frame");
  std::vector<bool> mask(camera_count);
  for (std::size_t i = 0; i < camera_count; ++i) {
    mask[i] = frames[i].hasBitmap;
    if (mask[i]) camera_timestamps[static_cast<int>(i)].push_back(t);
  }
  camera_masks.emplace(t, mask);
  // Stored even when the time is repeated or earlier and frame_timestamps leaves it out below,
  // because the record's video frames still sit in the pipes and have to be read past.
  record_timestamps.push_back(t);
  record_masks.push_back(mask);
  if (frame_timestamps.empty() || frame_timestamps.back() < t) {
    frame_timestamps.push_back(t);
    recorded_frame_timestamps.push_back(recorded);
    // The record must already be in the lists above, since get_image_data looks it up there at
    // once.
    if (preload_images) get_image_data(t);
  }
}

void JsonlVioDataset::addPose(const JsonlReader::Pose& pose) {
  const std::int64_t t = toNanoseconds(pose.time - timeBase(pose.time), "Pose");
  // Keeps pose times strictly rising; an earlier time is dropped with the same warning as an equal
  // one.
  if (!ground_truth_timestamps.empty() && ground_truth_timestamps.back() >= t) {
    std::cerr << "Warning: duplicate timestamp in pose data" << std::endl;
    return;
  }
  // Eigen's constructor takes the scalar part first, so orientation[0] is w.
  const Eigen::Quaterniond orientation(pose.orientation[0], pose.orientation[1],
                                       pose.orientation[2], pose.orientation[3]);
  const double norm = orientation.norm();
  // The negation catches a NaN norm and isfinite an infinite one, before anything is added to the
  // pose lists.
  if (!(norm >= util::SO3::kMinQuaternionNorm) || !std::isfinite(norm)) {
    rigcal::throwCalibrationError(
        "The ground-truth pose at time %.9f s has an orientation of norm %g, which cannot be "
        "normalised.",
        pose.time, norm);
  }
  ground_truth_timestamps.push_back(t);
  ground_truth_poses.emplace_back(orientation, pose.position);
}

void JsonlVioDataset::openFrameReaders() {
  // Collected locally first: if one video fails to open, frame_readers stays empty and a later
  // request starts afresh instead of using half a set.
  std::vector<std::unique_ptr<FfmpegReader>> readers;
  for (const std::string& path : input_paths) {
    readers.push_back(std::make_unique<FfmpegReader>(path, ffmpeg_video_filter));
  }
  frame_readers = std::move(readers);
}

void JsonlVioDataset::skipToRecord(std::int64_t t_ns) {
  while (next_record < record_timestamps.size()) {
    const std::int64_t recordTime = record_timestamps[next_record];
    // The next unread record is already later than the wanted one, and the pipes cannot be wound
    // back, so asking for a passed time ends here.
    if (recordTime > t_ns) {
      rigcal::throwCalibrationError("Unexpected timestamp after skipping frames.");
    }
    if (recordTime == t_ns) break;
    // Each record's own cameras: a repeated time may have other cameras than its first record.
    const std::vector<bool>& mask = record_masks[next_record];
    ++next_record;
    // A camera without a frame in this record has none in its video either, so reading from it
    // would put it one frame ahead of the records.
    for (std::size_t i = 0; i < camera_count; ++i) {
      if (mask[i]) frame_readers[i]->read(decoded);
    }
  }
  // With records at 0, 100, 100 and 200 ns, requests for 0 and then 200 drop the frames of both
  // records at 100 and leave next_record at 4. The wanted record's own frames stay in the pipes
  // for the caller.
  ++next_record;
}

std::vector<ImageData> JsonlVioDataset::get_image_data(std::int64_t t_ns) {
  // Answered without touching the pipes, so cached images can be requested repeatedly and in any
  // order.
  const auto cached = image_cache.find(t_ns);
  if (cached != image_cache.end()) return cached->second;
  if (frame_readers.empty() && !image_folder_input) openFrameReaders();
  if (!image_folder_input) skipToRecord(t_ns);

  std::vector<ImageData> images(camera_count);
  // Counts decoded sets rather than video positions: requests for the first and then the sixth
  // record get indices 0 and 1.
  for (ImageData& image : images) image.frame_index = static_cast<int>(next_frame_index);
  ++next_frame_index;
  if (last_kept_frames.empty()) last_kept_frames.resize(camera_count);

  const std::vector<bool>& mask = camera_masks.at(t_ns);
  for (std::size_t i = 0; i < camera_count; ++i) {
    if (image_folder_input) rigcal::throwCalibrationError("Built without image inputs support.");
    cv::Mat frame;
    if (!mask[i]) {
      // A black picture stands in for the missing one, so the set keeps one image per camera at
      // the camera's index.
      frame = cv::Mat::zeros(height, width, CV_8UC1);
    } else if (frame_readers[i]->read(decoded)) {
      // Shares the decoding buffer; makeDatasetImage copies the pixels into an image of its own
      // before the next camera's read overwrites them.
      frame = decoded;
    }
    if (frame.empty()) {  // the video ended or delivered a partial frame
      // A set is either complete or empty: once one camera's video ends, the images already made
      // for the others are dropped too.
      images.clear();
      break;
    }
    images[i].image =
        makeDatasetImage(frame, last_kept_frames[i], load_args.duplicate_frame_threshold);
  }
  // Empty sets are cached as well, so a repeated request does not reach the pipes again.
  if (preload_images) image_cache[t_ns] = images;
  return images;
}

void JsonlVioDataset::get_image_dimensions(int& width, int& height) const {
  // A recording that mixes image folders and videos still has a size, that of its videos.
  if ((this->width <= 0 || this->height <= 0) && image_folder_input) {
    rigcal::throwCalibrationError(
        "The dataset %s has only image folders, so its image size is unknown.",
        dataset_path.c_str());
  }
  RIGCAL_ASSERT(this->width > 0 && this->height > 0);
  width = this->width;
  height = this->height;
}

}  // namespace

std::shared_ptr<rigcal::VioDataset> load_jsonl(const LoadDatasetArgs& args) {
  // The constructor only copies the arguments. If load() throws, the dataset is destroyed and the
  // caller never holds a half-filled one.
  auto dataset = std::make_shared<JsonlVioDataset>(args);
  dataset->load();
  return dataset;
}

}  // namespace calibration
}  // namespace quorlis
