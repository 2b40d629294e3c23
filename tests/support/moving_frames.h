#ifndef QUORLIS_TESTS_SUPPORT_MOVING_FRAMES_H
#define QUORLIS_TESTS_SUPPORT_MOVING_FRAMES_H

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/sensor_samples.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/tracker_session.h"

namespace test_support {

inline constexpr double kFrameInterval = 0.05;
inline constexpr int kSamplesPerFrame = 10;

// A device seen moving with one camera: IMU samples at 200 Hz and, every 50 ms, a frame whose
// tracks the tracking stage found moving (`trackCount` tracks that keep their pixels: no
// parallax).
class MovingFrames {
 public:
  explicit MovingFrames(int trackCount = 30) {
    parameters_.tracker.useStereo = false;
    const StereoRig rig = eurocStereoRig();
    session_ = std::make_unique<TrackerSession>(
        parameters_, std::vector<std::shared_ptr<const tracker::Camera>>{rig.cameras[0]},
        tracker::Matrix4dList{rig.imuToCamera[0]});
    for (int i = 0; i < trackCount; ++i) {
      tracker::Feature track;
      track.id = i;
      track.cameraIndex = {0, -1};
      track.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::NONE};
      track.pixel[0] = {100.0f + 18.0f * static_cast<float>(i), 240.0f};
      tracking_.tracks.push_back(track);
    }
    tracking_.motionClass = odometry::MotionClass::MOVING;
  }

  const odometry::Parameters& parameters() const { return parameters_; }
  const odometry::TrackingResult& tracking() const { return tracking_; }

  // The IMU samples up to the next frame, each given to `sample`(IMU sample, whether it is the
  // frame's), and the frame's frame set.
  template <typename Sample>
  std::shared_ptr<tracker::FrameSet> next(Sample&& sample) {
    const std::shared_ptr<tracker::FrameSet> frameSet =
        session_->frameSet({cv::Mat(480, 752, CV_8UC1, cv::Scalar(128))}, time_ + kFrameInterval);
    for (int i = 1; i <= kSamplesPerFrame; ++i) {
      odometry::ImuSample imu;
      imu.time = time_ + i * kFrameInterval / kSamplesPerFrame;
      imu.accelerometerTime = imu.time;
      imu.gyroscope = Eigen::Vector3d(0.0, 0.0, 0.1);
      imu.accelerometer = Eigen::Vector3d(1.0, 0.0, 9.81);
      sample(imu, i == kSamplesPerFrame);
    }
    time_ += kFrameInterval;
    return frameSet;
  }

 private:
  odometry::Parameters parameters_;
  std::unique_ptr<TrackerSession> session_;
  odometry::TrackingResult tracking_;
  double time_ = 0.0;
};

}  // namespace test_support

#endif
