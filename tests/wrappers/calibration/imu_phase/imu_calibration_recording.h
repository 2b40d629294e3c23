#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_IMU_PHASE_IMU_CALIBRATION_RECORDING_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_IMU_PHASE_IMU_CALIBRATION_RECORDING_H

// A camera-IMU calibration recording folder with exact ground truth, made the way a session
// recording is: the EuRoC stereo rig waved above an AprilGrid (tests/support/calibration_sweep.h),
// both cameras rendered at 20 Hz and stored as uncompressed grey videos, the frames stamped
// 20 ms after they were taken, point-sampled 200 Hz IMU data with biases and noise in data.jsonl,
// a base calibration.json and, when asked, a 100 Hz motion-capture track of a marker body.

#include <cstdint>
#include <string>

#include "util/se3.h"
#include "wrappers/calibration/models/calibration.h"

namespace rigcal {
namespace testing_support {

struct ImuCalibrationRecordingOptions {
  // Length of the recording (at most 30 s).
  double seconds = 30;
  // Samples per pixel axis of the renderer; only the board's part of each image is traced.
  int samplesPerAxis = 4;
  // "groundTruth" lines of a marker body, and its rotation as "imuToOutput" of the base
  // calibration (5° off).
  bool motionCapture = false;
};

struct ImuCalibrationRecordingTruth {
  // The true intrinsics and IMU-to-camera transforms (camera into IMU).
  Calibration<double> calibration;
  // What the base calibration.json holds: the true intrinsics, and IMU-to-camera transforms
  // that are 5° and 2 cm off.
  Calibration<double> base;
  // Frame times are the times the images were taken plus this.
  double frame_delay_seconds = 0;
  Eigen::Vector3d gyro_bias, accel_bias;
  double gravity = 0;
  // The motion-capture frame's pose of the world and the marker's pose in the IMU frame.
  util::SE3 T_moc_w, T_i_mark;
};

// Writes the recording into the existing folder `folder` (data.jsonl, data.mkv, data2.mkv,
// calibration.json). Renders on OpenCV's threads.
ImuCalibrationRecordingTruth writeImuCalibrationRecording(
    const std::string& folder, const ImuCalibrationRecordingOptions& options);

}  // namespace testing_support
}  // namespace rigcal

#endif
