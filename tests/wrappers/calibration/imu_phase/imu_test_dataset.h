/*
 * Serves a dataset from plain public fields: a test fills the fields it needs, and the getters
 * hand back references to them. One list of frame times answers for the recording, for the
 * recorded frames and for each camera index, so these cannot differ. The references lead into the
 * object itself, so it must outlive their use, and a later change to a field shows through them.
 */
#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_IMU_PHASE_IMU_TEST_DATASET_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_IMU_PHASE_IMU_TEST_DATASET_H

// A calibration dataset whose frame times, IMU samples, ground-truth track and base calibration
// a test sets directly; it has no images.

#include <cstdint>
#include <optional>
#include <vector>

#include "wrappers/calibration/datasets/vio_dataset.h"

namespace rigcal {
namespace testing_support {

class ImuTestDataset : public VioDataset {
 public:
  std::size_t get_camera_count() const override { return cameras; }
  // Gyroscope samples alone decide this: with accelerometer samples but an empty gyro list the
  // dataset reports no IMU.
  bool has_imu() const override { return !gyro.empty(); }
  const std::vector<std::int64_t>& get_frame_timestamps() const override { return frames; }
  // Every camera has an image at every frame time.
  const std::vector<std::int64_t>& get_camera_timestamps(int) const override { return frames; }
  const std::vector<std::int64_t>& get_recorded_frame_timestamps() const override { return frames; }
  const AlignedVector<AccelData>& get_accel_samples() const override { return accel; }
  const AlignedVector<GyroData>& get_gyro_samples() const override { return gyro; }
  const std::vector<std::int64_t>& get_ground_truth_timestamps() const override {
    return ground_truth_times;
  }
  const AlignedVector<util::SE3>& get_ground_truth_poses() const override {
    return ground_truth_poses;
  }
  std::int64_t get_time_offset_ns() const override { return 0; }
  std::vector<ImageData> get_image_data(std::int64_t) override { return {}; }
  void get_image_dimensions(int& width, int& height) const override {
    width = 752;
    height = 480;
  }
  // Null when no base is set; otherwise the pointer leads into the optional member, valid while
  // that value and the dataset live.
  const Calibration<double>* get_base_calibration() const override {
    return base ? &*base : nullptr;
  }

  std::size_t cameras = 2;
  std::vector<std::int64_t> frames;
  AlignedVector<AccelData> accel;
  AlignedVector<GyroData> gyro;
  std::vector<std::int64_t> ground_truth_times;
  AlignedVector<util::SE3> ground_truth_poses;
  std::optional<Calibration<double>> base;
};

}  // namespace testing_support
}  // namespace rigcal

#endif
