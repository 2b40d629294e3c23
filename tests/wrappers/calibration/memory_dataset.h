/*
 * Serves frame times, images and the image size from vectors handed to the constructor, so
 * calibration code can run without reading files. Frames and image sets are matched by index, and
 * get_image_data turns a time into that index. Inertial samples and ground truth are members that
 * stay empty, because their getters must return references to something that lives as long as the
 * dataset.
 */
#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_MEMORY_DATASET_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_MEMORY_DATASET_H

// A calibration dataset held in memory: camera images only, no IMU.

#include <cstdint>
#include <utility>
#include <vector>

#include "wrappers/calibration/datasets/vio_dataset.h"

namespace test_support {

class MemoryDataset : public rigcal::VioDataset {
 public:
  // Frame i at `frames[i]` holds `images[i]`, one per camera (a null image for a missing one);
  // its recorded time is the frame time plus `recordedOffsetNs`.
  MemoryDataset(std::size_t cameras, std::vector<std::int64_t> frames,
                std::vector<std::vector<rigcal::ImageData>> images, int width, int height,
                std::int64_t recordedOffsetNs = 0)
      : cameras_(cameras),
        frames_(std::move(frames)),
        images_(std::move(images)),
        width_(width),
        height_(height) {
    // Reads the member, not the parameter `frames`, which has already been moved from. Frame 100
    // with an offset of 5 is recorded as 105.
    for (std::int64_t t : frames_) recorded_.push_back(t + recordedOffsetNs);
  }
  std::size_t get_camera_count() const override { return cameras_; }
  bool has_imu() const override { return false; }
  const std::vector<std::int64_t>& get_frame_timestamps() const override { return frames_; }
  // The camera index is ignored: all cameras share the frame times.
  const std::vector<std::int64_t>& get_camera_timestamps(int) const override { return frames_; }
  const std::vector<std::int64_t>& get_recorded_frame_timestamps() const override {
    return recorded_;
  }
  const rigcal::AlignedVector<rigcal::AccelData>& get_accel_samples() const override {
    return accel_;
  }
  const rigcal::AlignedVector<rigcal::GyroData>& get_gyro_samples() const override {
    return gyro_;
  }
  const std::vector<std::int64_t>& get_ground_truth_timestamps() const override {
    return empty_;
  }
  const rigcal::AlignedVector<util::SE3>& get_ground_truth_poses() const override {
    return poses_;
  }
  std::int64_t get_time_offset_ns() const override { return 0; }
  std::vector<rigcal::ImageData> get_image_data(std::int64_t t_ns) override {
    // `t_ns` must be one of the frame times, as the search ends only at a match; if a time occurs
    // twice, the first frame is returned.
    std::size_t i = 0;
    while (frames_[i] != t_ns) ++i;
    return images_[i];
  }
  void get_image_dimensions(int& width, int& height) const override {
    width = width_;
    height = height_;
  }
  // Null stands for having no calibration to start from.
  const rigcal::Calibration<double>* get_base_calibration() const override { return nullptr; }

 private:
  std::size_t cameras_;
  std::vector<std::int64_t> frames_;
  std::vector<std::int64_t> recorded_;
  std::vector<std::vector<rigcal::ImageData>> images_;
  int width_;
  int height_;
  std::vector<std::int64_t> empty_;
  rigcal::AlignedVector<rigcal::AccelData> accel_;
  rigcal::AlignedVector<rigcal::GyroData> gyro_;
  rigcal::AlignedVector<util::SE3> poses_;
};

}  // namespace test_support

#endif
