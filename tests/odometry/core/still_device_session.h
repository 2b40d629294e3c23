#ifndef QUORLIS_TESTS_ODOMETRY_CORE_STILL_DEVICE_SESSION_H
#define QUORLIS_TESTS_ODOMETRY_CORE_STILL_DEVICE_SESSION_H

// Drives an EKF odometry back end step by step, the way the engine core does, for a device that
// stays in place: IMU samples at 200 Hz (gravity only, optionally a constant turn about the
// vertical) and every 20th sample with a frame set of the EuRoC rig's left camera carrying a fixed
// grid of feature points as feature input.

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/ekf_odometry.h"
#include "odometry/core/output.h"
#include "odometry/modules/sensor_samples.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/random_draws.h"
#include "tests/support/tracker_session.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"

namespace odometry_test {

class StillDeviceSession {
 public:
  static constexpr double kImuInterval = 0.005;
  static constexpr int kSamplesPerFrame = 20;  // 10 Hz frames
  static constexpr int kFeatureCount = 30;

  // A step's result with a copy of its output (the back end's pooled lists are not held).
  struct Step {
    double time = 0.0;
    bool hadFrame = false;
    int result = 0;
    odometry::Output output;
  };

  // Mono input without the stereo filter initialiser; change `parameters` before `build`. The
  // fixed features of a device that never moves give the visual update nothing to accept, so the
  // tracking status's limit on the time without accepted updates is off: these sessions drive
  // the filter and its SLAM coupling, which work only while tracking.
  StillDeviceSession() : rig_(test_support::eurocStereoRig()) {
    parameters.tracker.useStereo = false;
    parameters.odometry.useEkfInit = false;
    parameters.odometry.trackingStatusMaxTimeWithoutVisualUpdates = 0.0;
  }

  void build(odometry::SlamBridgeFactory bridgeFactory = nullptr) {
    frames_ = std::make_unique<test_support::TrackerSession>(
        parameters, std::vector<std::shared_ptr<const tracker::Camera>>{rig_.cameras[0]},
        tracker::Matrix4dList{rig_.imuToCamera[0]});
    backend = odometry::EkfOdometry::create(parameters, nullptr, nullptr, std::move(bridgeFactory));
  }

  // The next frame set as the synchroniser would hand it over, at time t.
  std::shared_ptr<tracker::FrameSet> frameSet(double t) {
    return frames_->frameSet(t, 1, [&](tracker::FrameSet& set) {
      tracker::CameraFrame& frame = *set.frames[0];
      frame.setReady(true);
      frame.setWidth(752);
      frame.setHeight(480);
      frame.camera = rig_.cameras[0];
      for (int id = 0; id < kFeatureCount; ++id) {
        float x = 80.0f + 60.0f * static_cast<float>(id % 10);
        float y = 80.0f + 100.0f * static_cast<float>(id / 10);
        if (featureNoise > 0.0) {
          std::normal_distribution<float> noise(0.0f, static_cast<float>(featureNoise));
          x += noise(random_);
          y += noise(random_);
        }
        frame.monoFeatures.push_back({id, x, y});
      }
    });
  }

  // A frame set whose only frame carries neither an image nor features, laid out on its own.
  std::shared_ptr<tracker::FrameSet> unusableFrameSet(double t) {
    test_support::TrackerSession own(
        parameters, std::vector<std::shared_ptr<const tracker::Camera>>{rig_.cameras[0]},
        tracker::Matrix4dList{rig_.imuToCamera[0]});
    return own.frameSet(t, 1, [&](tracker::FrameSet& set) {
      tracker::CameraFrame& frame = *set.frames[0];
      frame.setWidth(752);
      frame.setHeight(480);
      frame.camera = rig_.cameras[0];
    });
  }

  odometry::SyncedSample sample(double t) {
    odometry::SyncedSample sample;
    sample.imu.time = t;
    sample.imu.accelerometerTime = t;
    sample.imu.gyroscope = Eigen::Vector3d(0.0, 0.0, yawRate);
    sample.imu.accelerometer = Eigen::Vector3d(0.0, 0.0, parameters.odometry.gravity);
    if (accelerometerNoise > 0.0) {
      std::normal_distribution<double> noise(0.0, accelerometerNoise);
      sample.imu.accelerometer += test_support::drawVector<3>(noise, random_);
    }
    return sample;
  }

  // One step of the back end with a given sample and the global pose samples due with it.
  Step process(const odometry::SyncedSample& sample,
               const std::vector<odometry::GlobalPoseSample>& poses = {}) {
    Step step;
    step.time = sample.imu.time;
    step.hadFrame = sample.frameSet != nullptr;
    odometry::Output output;
    step.result = backend->process(sample, poses, nullptr, origin, nullptr, output);
    step.output = deepCopy(output);
    return step;
  }

  // The next sample (with a frame set on every 20th) through the back end.
  Step next() {
    const double t = time_;
    odometry::SyncedSample s = sample(t);
    if (sampleCount_ % kSamplesPerFrame == 0) s.frameSet = frameSet(t);
    ++sampleCount_;
    time_ += kImuInterval;
    return process(s);
  }

  // Runs until the given number of frame sets has been processed; the steps with a frame set.
  std::vector<Step> runFrames(int count) {
    std::vector<Step> steps;
    while (static_cast<int>(steps.size()) < count) {
      Step step = next();
      if (step.hadFrame) steps.push_back(std::move(step));
    }
    return steps;
  }

  // Runs until a frame set gives an output; that step.
  Step runUntilOutput() {
    for (;;) {
      Step step = next();
      if (step.hadFrame && step.result != 0) return step;
    }
  }

  static odometry::Output deepCopy(const odometry::Output& output) {
    odometry::Output copy = output;
    if (output.features) {
      copy.features = std::make_shared<odometry::OutputFeatureList>(*output.features);
    }
    if (output.poseTrail) {
      copy.poseTrail = std::make_shared<odometry::PoseTrailList>(*output.poseTrail);
    }
    return copy;
  }

  double time() const { return time_; }

  odometry::Parameters parameters;
  odometry::EnuOrigin origin;
  double yawRate = 0.0;
  // Standard deviation of white accelerometer noise (m/s²); the IMU stationarity test needs some.
  double accelerometerNoise = 0.0;
  // Standard deviation of white pixel noise on the features, as a real camera at rest gives.
  double featureNoise = 0.0;
  std::unique_ptr<odometry::EkfOdometry> backend;

 private:
  test_support::StereoRig rig_;
  std::unique_ptr<test_support::TrackerSession> frames_;
  std::mt19937 random_{5};
  // Frames start after the initialiser's minimum of accelerometer data.
  double time_ = 0.0;
  int sampleCount_ = kSamplesPerFrame - 12;
};

}  // namespace odometry_test

#endif
