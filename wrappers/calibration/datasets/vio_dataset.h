#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_VIO_DATASET_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_VIO_DATASET_H

// The one interface through which the calibration tool reads its input: frame times, the images
// of a frame time, the image size, IMU samples, optional ground-truth poses and an optional base
// calibration. A recording folder (data.jsonl with one video per camera) and a single video file
// implement it; loadCalibrationDataset (dataset_factory.h) makes either. All times are signed
// nanoseconds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "util/se3.h"
#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/core/imu_samples.h"
#include "wrappers/calibration/models/calibration.h"

namespace rigcal {

// An image that owns its pixels, row-major with rows `row_stride_bytes` apart. Shared by
// std::shared_ptr between the dataset's cache and its readers, never copied.
template <typename T>
struct ManagedImage {
  // A zero-filled image with rows packed (row_stride_bytes = width * sizeof(T)).
  ManagedImage(std::size_t width, std::size_t height)
      : row_stride_bytes(width * sizeof(T)),
        pixels(nullptr),
        width(width),
        height(height),
        storage_(new T[width * height]()) {
    pixels = storage_.get();
  }
  ManagedImage(const ManagedImage&) = delete;
  ManagedImage& operator=(const ManagedImage&) = delete;

  T& operator()(std::size_t x, std::size_t y) { return row(y)[x]; }
  const T& operator()(std::size_t x, std::size_t y) const { return row(y)[x]; }
  T* row(std::size_t y) {
    return reinterpret_cast<T*>(reinterpret_cast<unsigned char*>(pixels) + y * row_stride_bytes);
  }
  const T* row(std::size_t y) const {
    return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(pixels) +
                                      y * row_stride_bytes);
  }

  std::size_t row_stride_bytes;
  T* pixels;
  std::size_t width;
  std::size_t height;

 private:
  std::unique_ptr<T[]> storage_;
};

// One camera's image at one frame time: 8-bit grey values shifted left by 8 (255 is 65280).
struct ImageData {
  // Null when the camera has no image (readers skip such an element).
  std::shared_ptr<ManagedImage<std::uint16_t>> image;
  // Running number of the image set in decoding order; -1 where the dataset does not count.
  int frame_index = -1;
};

// What loadCalibrationDataset reads and how; both datasets keep a copy.
struct LoadDatasetArgs {
  // Recording folder, or the path of one video file.
  std::string dataset_path;
  // Decode every image set while loading and keep all of them in memory.
  bool preload_images = false;
  // Seconds added to every frame time of a recording folder.
  double shift_frame_timestamps_seconds = 0.0;
  // Below 0: off. Otherwise a decoded frame whose mean absolute difference to the camera's last
  // kept frame is below this value (equal, for 0) is delivered black.
  double duplicate_frame_threshold = -1.0;
  // calibration.json to load as the base calibration of a recording folder; empty: none.
  std::string base_calibration_path;
  // Name of the data.jsonl pose stream taken as ground truth; empty: every pose.
  std::string ground_truth_pose_name;
  // ffmpeg filter graph applied while decoding every video; empty: none.
  std::string ffmpeg_video_filter;
};

class VioDataset {
 public:
  virtual ~VioDataset() = default;

  virtual std::size_t get_camera_count() const = 0;
  virtual bool has_imu() const = 0;
  // Strictly increasing; the times get_image_data accepts.
  virtual const std::vector<std::int64_t>& get_frame_timestamps() const = 0;
  // The frame times at which `camera` has an image.
  virtual const std::vector<std::int64_t>& get_camera_timestamps(int camera) const = 0;
  // Index-parallel to get_frame_timestamps: the same frames' times as the source recorded them.
  virtual const std::vector<std::int64_t>& get_recorded_frame_timestamps() const = 0;
  virtual const AlignedVector<AccelData>& get_accel_samples() const = 0;
  virtual const AlignedVector<GyroData>& get_gyro_samples() const = 0;
  // Strictly increasing, index-parallel to get_ground_truth_poses.
  virtual const std::vector<std::int64_t>& get_ground_truth_timestamps() const = 0;
  virtual const AlignedVector<util::SE3>& get_ground_truth_poses() const = 0;
  virtual std::int64_t get_time_offset_ns() const = 0;
  // One element per camera, in camera order; empty when no image set could be decoded for t_ns.
  // Decodes on demand: ask for the frame times in order, each once (unless preloaded). Not safe
  // to call from two threads at once.
  virtual std::vector<ImageData> get_image_data(std::int64_t t_ns) = 0;
  // The image size shared by all cameras, pixels.
  virtual void get_image_dimensions(int& width, int& height) const = 0;
  // The calibration the dataset brought along, or null; valid while the dataset lives.
  virtual const Calibration<double>* get_base_calibration() const = 0;
};

}  // namespace rigcal

#endif
