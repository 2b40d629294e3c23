// Time per frame of the single-camera moving start while it waits on a motion that its tracks
// cannot show: the room-tour walk among landmarks a hundred times as far as the room's walls
// (the camera sees the turns, not the path), 300 landmarks seen with 0.5 px noise, 20 frames a
// second, the IMU simulated with noise. The start is fed as the back end feeds it and times each
// frame's `processFrame`; the wait never ends, so every frame's alignment work is what a long wait
// costs.
//
// The baseline, in the same run, is one alignment of the start's shortest window (its first 8
// frames): the figures are the wait's time per frame in those units, over the first second (the
// window still short) and over the rest (the window at its longest), so that they compare across
// machines and loads.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "odometry/initialization/inertial_alignment.h"
#include "odometry/initialization/moving_start.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/room_tour.h"
#include "tests/support/tracker_session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kStart = 2.0;      // where on the walk the device is switched on (s)
constexpr double kDuration = 10.0;  // s
constexpr double kFrameRate = 20.0;
constexpr int kLandmarkCount = 300;
constexpr double kLandmarkScale = 100.0;
constexpr double kPixelNoise = 0.5;
constexpr double kMargin = 2.0;
constexpr std::size_t kShortestWindow = 8;
constexpr int kFirstSecondFrames = 20;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

}  // namespace

int main() {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  const std::vector<std::shared_ptr<const tracker::Camera>> cameras{rig.cameras[0]};
  const tracker::Matrix4dList imuToCamera{rig.imuToCamera[0]};
  const test_support::RoomTourTrajectory trajectory(test_support::RoomTourTrajectory::Path::WALK);
  const std::vector<Eigen::Vector3d> landmarks =
      test_support::roomLandmarks(kLandmarkCount, 11, kLandmarkScale);
  test_support::CameraSimulator camera(trajectory, cameras, imuToCamera, kPixelNoise, 3);
  test_support::TrackerSession frames(parameters, cameras, imuToCamera);
  test_support::ImuModel imu;
  imu.gyroscopeNoise = 0.002;
  imu.accelerometerNoise = 0.02;
  const std::vector<test_support::ImuSample> samples =
      test_support::simulateImu(trajectory, imu, kStart, kStart + kDuration);
  const auto frameStride = static_cast<std::size_t>(imu.rate / kFrameRate);

  // Records the shortest window it is handed, to time its alignment alone afterwards.
  odometry::AlignmentInput shortestWindow;
  const std::unique_ptr<odometry::MovingStart> start =
      odometry::MovingStart::create(parameters, [&](const odometry::AlignmentInput& input) {
        if (input.frames.size() == kShortestWindow) shortestWindow = input;
        return odometry::alignInertialWindow(input);
      });

  odometry::TrackingResult tracking;
  tracking.motionClass = odometry::MotionClass::MOVING;
  std::vector<double> frameMs;
  odometry::MovingStart::Verdict verdict = odometry::MovingStart::Verdict::WAITING;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const test_support::ImuSample& sample = samples[k];
    start->addImuSample(sample.time, sample.gyroscope, sample.accelerometer);
    if (k % frameStride != 0) continue;
    tracking.tracks.clear();
    for (std::size_t id = 0; id < landmarks.size(); ++id) {
      const auto seen = camera.observe(0, sample.time, landmarks[id], kMargin);
      if (!seen) continue;
      tracker::Feature track;
      track.id = static_cast<int>(id);
      track.cameraIndex = {0, -1};
      track.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::NONE};
      track.pixel[0] = {static_cast<float>(seen->pixel.x()), static_cast<float>(seen->pixel.y())};
      tracking.tracks.push_back(track);
    }
    const std::shared_ptr<tracker::FrameSet> frameSet =
        frames.frameSet({cv::Mat(480, 752, CV_8UC1, cv::Scalar(128))}, sample.time);
    const Clock::time_point before = Clock::now();
    verdict = start->processFrame(*frameSet, tracking);
    frameMs.push_back(milliseconds(Clock::now() - before));
  }
  if (verdict != odometry::MovingStart::Verdict::WAITING || shortestWindow.frames.empty()) {
    std::printf("the start did not wait as this benchmark needs it to\n");
    return 1;
  }

  constexpr int kBaselineRepeats = 5;
  std::vector<double> baselineMs;
  for (int i = 0; i < kBaselineRepeats; ++i) {
    const Clock::time_point before = Clock::now();
    odometry::alignInertialWindow(shortestWindow);
    baselineMs.push_back(milliseconds(Clock::now() - before));
  }
  std::sort(baselineMs.begin(), baselineMs.end());
  const double baseline = baselineMs[baselineMs.size() / 2];

  const std::vector<double> firstSecond(frameMs.begin(), frameMs.begin() + kFirstSecondFrames);
  const std::vector<double> rest(frameMs.begin() + kFirstSecondFrames, frameMs.end());
  std::printf("baseline: one alignment of the %zu-frame window %.1f ms (median of %d)\n",
              kShortestWindow, baseline, kBaselineRepeats);
  std::printf("mono start waiting, %zu frames: time per frame, in baseline alignments\n",
              frameMs.size());
  std::printf("  first second %.2f (%.1f ms), after it %.2f (%.1f ms), worst frame %.2f\n",
              mean(firstSecond) / baseline, mean(firstSecond), mean(rest) / baseline, mean(rest),
              *std::max_element(frameMs.begin(), frameMs.end()) / baseline);
  return 0;
}
