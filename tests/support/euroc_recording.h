#ifndef QUORLIS_TESTS_SUPPORT_EUROC_RECORDING_H
#define QUORLIS_TESTS_SUPPORT_EUROC_RECORDING_H

// The EuRoC recordings of the shared data folder as odometry input, with times in seconds since
// the first camera frame: the stereo excerpt (PNG frames of both cameras, IMU, calibration) and
// the 30-second moving sequence (camera-0 feature tracks in ideal pinhole pixels, IMU,
// calibration, ground truth).

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "quorlis/frame_inputs.h"
#include "tests/support/euroc_data.h"
#include "tracker/frames/frame_set.h"

namespace test_support {

// The camera models and IMU-to-camera matrices of a calibration.json.
struct CameraRig {
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  tracker::Matrix4dList imuToCamera;
};

struct EurocStereoExcerpt {
  CameraRig rig;
  std::vector<ImuSample> imu;
  std::vector<std::int64_t> frameStamps;  // ns, the recording's clock
  std::vector<double> frameTimes;

  // The grey frames of both cameras at frame `frame`; empty matrices (and a test failure) when
  // they cannot be read.
  std::array<cv::Mat, 2> images(std::size_t frame) const;
};
EurocStereoExcerpt loadEurocStereoExcerpt();

struct EurocFeatureSequence {
  CameraRig rig;
  std::vector<ImuSample> imu;
  std::vector<double> frameTimes;
  // Per frame, the tracked features of camera 0 (pixels of the calibration's pinhole camera).
  std::vector<std::vector<api::MonoFeature>> features;
  // Ground truth at the frame times (times in seconds since the first frame).
  std::vector<TimedPose> truth;

  // Makes `set`'s first frame the ready camera-0 frame of frame `frame`, carrying its features.
  void fillFeatureFrame(std::size_t frame, tracker::FrameSet& set) const;
};
EurocFeatureSequence loadEurocFeatureSequence();

}  // namespace test_support

#endif
