#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_STORED_DATASET_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_STORED_DATASET_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "wrappers/calibration/datasets/vio_dataset.h"

namespace quorlis {
namespace calibration {

// What both datasets keep alike: the lists the interface hands out by reference (filled while
// loading, unchanged afterwards), a copy of the load arguments, and the image sets decoded while
// loading (with preload_images), keyed by frame time.
class StoredDataset : public rigcal::VioDataset {
 public:
  explicit StoredDataset(const rigcal::LoadDatasetArgs& args) : load_args(args) {}

  const std::vector<std::int64_t>& get_frame_timestamps() const override {
    return frame_timestamps;
  }
  const rigcal::AlignedVector<rigcal::AccelData>& get_accel_samples() const override {
    return accel_samples;
  }
  const rigcal::AlignedVector<rigcal::GyroData>& get_gyro_samples() const override {
    return gyro_samples;
  }
  const std::vector<std::int64_t>& get_ground_truth_timestamps() const override {
    return ground_truth_timestamps;
  }
  const rigcal::AlignedVector<util::SE3>& get_ground_truth_poses() const override {
    return ground_truth_poses;
  }
  std::int64_t get_time_offset_ns() const override { return 0; }

 protected:
  std::vector<std::int64_t> frame_timestamps;
  rigcal::AlignedVector<rigcal::AccelData> accel_samples;
  rigcal::AlignedVector<rigcal::GyroData> gyro_samples;
  std::vector<std::int64_t> ground_truth_timestamps;
  rigcal::AlignedVector<util::SE3> ground_truth_poses;
  std::unordered_map<std::int64_t, std::vector<rigcal::ImageData>> image_cache;
  rigcal::LoadDatasetArgs load_args;
  // Decoding buffer, reused from frame to frame.
  cv::Mat decoded;
};

}  // namespace calibration
}  // namespace quorlis

#endif
