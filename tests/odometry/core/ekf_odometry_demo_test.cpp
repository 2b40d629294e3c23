// End to end: a simulated device tours a room (tests/support/room_tour.h); its IMU samples and its
// cameras' view of the room go through the real feature tracker, the sample synchroniser and the
// EKF odometry. The camera input is either the landmarks' projections given as feature input
// (mono, or stereo pairs replayed by the feature-input front end) or rendered stereo images of
// the textured room tracked by optical flow. The estimate is judged against the exact trajectory
// after aligning the initial position and yaw.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "odometry/core/ekf_odometry.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/output_expectations.h"
#include "tests/support/room_tour.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/tracker_session.h"
#include "tracker/frontends/feature_input_frontend.h"
#include "util/bitmap.h"
#include "util/rotation.h"

namespace {

constexpr double kFrameRate = 20.0;
constexpr int kLandmarkCount = 1500;
// Landmarks closer to the image border than this are not reported.
constexpr double kLandmarkMargin = 2.0;
constexpr double kPixelNoise = 0.5;

enum class CameraInput { MONO_FEATURES, STEREO_FEATURES, RENDERED_STEREO };

struct RunOptions {
  CameraInput input = CameraInput::MONO_FEATURES;
  double duration = 60.0;
  // The processing thread, fed with blocking replay, instead of processing inline.
  bool processingThread = false;
  // Frame sets to wait for before the input ends (0: all but the last, which may wait for an IMU
  // sample after it); an inline run's count makes a threaded run process the same input.
  std::size_t framesToAwait = 0;
  test_support::RoomTourTrajectory::Path path = test_support::RoomTourTrajectory::Path::TOUR;
  // Where on the path the device is switched on (s): its IMU and camera start there.
  double start = 0.0;
  // Another draw of the landmarks and of the camera and IMU noise (0: the fixed draw).
  std::uint64_t seed = 0;
  // How many landmarks, and their distances from the room's centre times this: a far scene shows
  // the device's turns but not its path.
  int landmarkCount = kLandmarkCount;
  double landmarkScale = 1.0;
  // Changes to the default parameters.
  std::function<void(odometry::Parameters&)> configure = nullptr;
};

struct RunFigures {
  double firstTrackingTime = -1.0;
  double finalError = 0.0;
  double pathLength = 0.0;
  double meanFeaturesInView = 0.0;
  std::size_t framesSeen = 0;
  std::vector<odometry::Output> outputs;
};

// The room's walls, floor and ceiling as textured planes, seen from inside.
test_support::Scene roomScene() {
  test_support::Scene scene(5, 1.5);
  scene.addPlane({0, 0, 0}, {0, 0, 1});
  scene.addPlane({0, 0, 4}, {0, 0, 1});
  scene.addPlane({-5, 0, 0}, {1, 0, 0});
  scene.addPlane({5, 0, 0}, {1, 0, 0});
  scene.addPlane({0, -5, 0}, {0, 1, 0});
  scene.addPlane({0, 5, 0}, {0, 1, 0});
  return scene;
}

// Aligns the first output's position and yaw with the truth and measures the last one's error,
// and the path from the start on.
void judge(const test_support::RoomTourTrajectory& trajectory, double start, RunFigures& figures) {
  if (figures.outputs.empty()) return;
  for (const odometry::Output& output : figures.outputs) {
    if (output.status == static_cast<int>(odometry::OutputStatus::TRACKING)) {
      figures.firstTrackingTime = output.time;
      break;
    }
  }
  const odometry::Output& first = figures.outputs.front();
  const Eigen::Matrix3d estimatedImuToWorld =
      util::quaternionToRotation(first.getOrientation()).transpose();
  const test_support::TrajectoryPoint truthFirst = trajectory.at(first.time);
  const Eigen::Matrix3d turn = truthFirst.imuToWorld * estimatedImuToWorld.transpose();
  const double yaw = std::atan2(turn(1, 0) - turn(0, 1), turn(0, 0) + turn(1, 1));
  const Eigen::Matrix3d Rz = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const odometry::Output& last = figures.outputs.back();
  const Eigen::Vector3d aligned =
      truthFirst.position + Rz * (last.getPosition() - first.getPosition());
  figures.finalError = (aligned - trajectory.at(last.time).position).norm();
  figures.pathLength = trajectory.pathLength(last.time) - trajectory.pathLength(start);
}

// One run of the room tour; the IMU has constant biases and white noise. Feature input reports
// every landmark in view with 0.5 px noise; mono runs have the filter initialiser off.
RunFigures runRoomTour(const RunOptions& options) {
  const bool stereo = options.input != CameraInput::MONO_FEATURES;
  odometry::Parameters parameters;
  parameters.odometry.vioThread = options.processingThread;
  parameters.odometry.blockingReplay = options.processingThread;
  parameters.tracker.useStereo = stereo;
  if (!stereo) parameters.odometry.useEkfInit = false;
  if (options.configure) options.configure(parameters);
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  const std::size_t cameraCount = stereo ? 2 : 1;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras(rig.cameras.begin(),
                                                              rig.cameras.begin() + cameraCount);
  // Rendered input: distortion-free lenses of the rig's focal lengths, and the images rendered at
  // half size and enlarged, which keeps rendering cheap. The half-size lens sees pixel centres
  // where the enlargement takes them from.
  std::vector<std::shared_ptr<const tracker::Camera>> halfSizeCameras;
  if (options.input == CameraInput::RENDERED_STEREO) {
    for (std::size_t c = 0; c < cameraCount; ++c) {
      const tracker::CameraDescription lens = rig.cameras[c]->getDescription();
      cameras[c] =
          tracker::createCamera(test_support::describeCamera(
                                    tracker::CameraModelKind::PINHOLE, lens.focalLengthX,
                                    lens.focalLengthY, lens.principalPointX, lens.principalPointY),
                                752, 480);
      halfSizeCameras.push_back(tracker::createCamera(
          test_support::describeCamera(
              tracker::CameraModelKind::PINHOLE, lens.focalLengthX / 2, lens.focalLengthY / 2,
              (lens.principalPointX + 0.5) / 2 - 0.5, (lens.principalPointY + 0.5) / 2 - 0.5),
          376, 240));
    }
  }
  const tracker::Matrix4dList imuToCamera(rig.imuToCamera.begin(),
                                          rig.imuToCamera.begin() + cameraCount);
  const test_support::RoomTourTrajectory trajectory(options.path);
  const std::vector<Eigen::Vector3d> landmarks = test_support::roomLandmarks(
      options.landmarkCount, 11 + options.seed, options.landmarkScale);
  test_support::CameraSimulator camera(trajectory, cameras, imuToCamera, kPixelNoise,
                                       3 + 100 * options.seed);
  test_support::TrackerSession frames(parameters, cameras, imuToCamera);
  const std::unique_ptr<tracker::DepthFrontend> featureFrontend =
      tracker::DepthFrontend::create(parameters);
  const test_support::Scene scene = roomScene();
  test_support::RenderOptions render;
  render.samplesPerAxis = 1;

  test_support::ImuModel imu;
  imu.gyroscopeBias = Eigen::Vector3d(0.005, -0.004, 0.003);
  imu.accelerometerBias = Eigen::Vector3d(0.05, -0.04, 0.03);
  imu.gyroscopeNoise = 0.002;
  imu.accelerometerNoise = 0.02;
  imu.gyroscopeSeed += 1000 * options.seed;
  imu.accelerometerSeed += 1000 * options.seed;
  const std::vector<test_support::ImuSample> samples =
      test_support::simulateImu(trajectory, imu, options.start, options.start + options.duration);
  const auto frameStride = static_cast<std::size_t>(imu.rate / kFrameRate);
  std::vector<double> frameTimes;
  for (std::size_t k = 0; k < samples.size(); k += frameStride) {
    frameTimes.push_back(samples[k].time);
  }

  std::size_t featuresSeen = 0;
  const auto monoFrameSet = [&](double time) {
    std::vector<api::MonoFeature> features;
    for (std::size_t id = 0; id < landmarks.size(); ++id) {
      const auto seen = camera.observe(0, time, landmarks[id], kLandmarkMargin);
      if (!seen) continue;
      features.push_back({static_cast<int>(id), static_cast<float>(seen->pixel.x()),
                          static_cast<float>(seen->pixel.y())});
    }
    featuresSeen += features.size();
    return frames.frameSet(time, 1, [&](tracker::FrameSet& set) {
      tracker::CameraFrame& frame = *set.frames[0];
      frame.setReady(true);
      frame.setWidth(752);
      frame.setHeight(480);
      frame.camera = cameras[0];
      frame.monoFeatures = features;
    });
  };
  const auto stereoFeatureFrameSet = [&](double time) {
    std::vector<tracker::Feature> features;
    for (std::size_t id = 0; id < landmarks.size(); ++id) {
      const auto first = camera.observe(0, time, landmarks[id], kLandmarkMargin);
      if (!first) continue;
      tracker::Feature feature;
      feature.id = static_cast<int>(id);
      feature.pixel[0] = {static_cast<float>(first->pixel.x()),
                          static_cast<float>(first->pixel.y())};
      if (const auto second = camera.observe(1, time, landmarks[id], kLandmarkMargin)) {
        feature.pixel[1] = {static_cast<float>(second->pixel.x()),
                            static_cast<float>(second->pixel.y())};
      }
      features.push_back(feature);
    }
    featuresSeen += features.size();
    auto images = featureFrontend->processStereoFeatures(752, 480, features, cameras[0], cameras[1],
                                                         nullptr, nullptr, imuToCamera);
    return frames.frameSet(time, 2, [&](tracker::FrameSet& set) {
      set.images = {std::move(images.first), std::move(images.second)};
      for (std::size_t i = 0; i < 2; ++i) {
        tracker::CameraFrame& frame = *set.frames[i];
        frame.setReady(true);
        frame.camera = set.images[i]->getCamera();
        frame.setWidth(set.images[i]->width());
        frame.setHeight(set.images[i]->height());
      }
    });
  };
  const auto renderedFrameSet = [&](double time) {
    const test_support::TrajectoryPoint pose = trajectory.at(time);
    Eigen::Isometry3d imuToWorld = Eigen::Isometry3d::Identity();
    imuToWorld.linear() = pose.imuToWorld;
    imuToWorld.translation() = pose.position;
    std::vector<cv::Mat> images;
    for (std::size_t c = 0; c < 2; ++c) {
      const Eigen::Isometry3d cameraToImu(Eigen::Matrix4d(imuToCamera[c].inverse()));
      cv::Mat image;
      cv::resize(
          test_support::renderImage(scene, {*halfSizeCameras[c], imuToWorld * cameraToImu}, render),
          image, cv::Size(752, 480), 0, 0, cv::INTER_LINEAR);
      images.push_back(image);
    }
    return frames.frameSet(images, time);
  };

  test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
    return odometry::EkfOdometry::create(parameters, nullptr, filters);
  });
  harness.play(samples, frameTimes, [&](std::size_t frame) {
    const double time = frameTimes[frame];
    switch (options.input) {
      case CameraInput::MONO_FEATURES:
        return monoFrameSet(time);
      case CameraInput::STEREO_FEATURES:
        return stereoFeatureFrameSet(time);
      case CameraInput::RENDERED_STEREO:
        break;
    }
    return renderedFrameSet(time);
  });
  EXPECT_TRUE(harness.waitForFrames(options.framesToAwait > 0 ? options.framesToAwait
                                                              : frameTimes.size() - 1));
  harness.finish();
  harness.rethrowFailure();

  RunFigures figures;
  figures.framesSeen = harness.framesSeen();
  for (const auto& delivered : harness.outputs()) figures.outputs.push_back(delivered.output);
  figures.meanFeaturesInView =
      static_cast<double>(featuresSeen) / static_cast<double>(frameTimes.size());
  judge(trajectory, options.start, figures);
  return figures;
}

void report(const char* name, const RunFigures& figures) {
  std::printf("%s: status 2 at %.2f s, final error %.3f m of %.1f m (%.2f %%)", name,
              figures.firstTrackingTime, figures.finalError, figures.pathLength,
              100.0 * figures.finalError / figures.pathLength);
  if (figures.meanFeaturesInView > 0.0) {
    std::printf(", %.0f landmarks in view", figures.meanFeaturesInView);
  }
  std::printf("\n");
}

TEST(EkfOdometryDemoTest, MonoFeatureInputTracksTheRoomTour) {
  const RunFigures figures = runRoomTour({CameraInput::MONO_FEATURES, 60.0});
  ASSERT_FALSE(figures.outputs.empty());
  report("mono features", figures);
  EXPECT_GE(figures.firstTrackingTime, 0.0);
  EXPECT_LT(figures.finalError, 0.02 * figures.pathLength);
}

// Switched on while it moves, a single camera has no rest to take the tilt, the velocity and the
// gyroscope bias from: they come from the first frames' tracks aligned with the IMU, and the run
// tracks to its end as one from rest does.
TEST(EkfOdometryDemoTest, MonoFeatureInputStartsOnTheMove) {
  for (const double start : {2.0, 5.0}) {
    SCOPED_TRACE(start);
    RunOptions options;
    options.path = test_support::RoomTourTrajectory::Path::WALK;
    options.duration = 20.0;
    options.start = start;
    const RunFigures figures = runRoomTour(options);
    ASSERT_FALSE(figures.outputs.empty());
    report("mono features, moving start", figures);
    EXPECT_GE(figures.firstTrackingTime, start);
    EXPECT_EQ(figures.outputs.back().status, static_cast<int>(odometry::OutputStatus::TRACKING));
    EXPECT_LT(figures.finalError, 0.02 * figures.pathLength);
  }
}

// Switched on while walking among landmarks a hundred times as far as the room's walls, a single
// camera sees the device turn but not move: its tracks cannot tell the velocity, and the start
// waits rather than report a motion it does not know. It used to give up after 80 frames (4 s)
// and start at rest while walking at 1 m/s, reporting TRACKING as its position ran away (both
// draws); and on draw 1 a window whose tracks showed no parallax looked sure of its velocity,
// from depths that the noise made up, and started 12 m off by the end.
TEST(EkfOdometryDemoTest, MonoStartWhoseMotionIsNotSeenWaits) {
  for (const std::uint64_t seed : {0, 1}) {
    SCOPED_TRACE("draw " + std::to_string(seed));
    RunOptions options;
    options.path = test_support::RoomTourTrajectory::Path::WALK;
    options.duration = 5.0;
    options.start = 2.0;
    options.seed = seed;
    options.landmarkCount = 300;
    options.landmarkScale = 100.0;
    const RunFigures figures = runRoomTour(options);
    int tracking = 0;
    for (const odometry::Output& output : figures.outputs) {
      if (output.status == static_cast<int>(odometry::OutputStatus::TRACKING)) ++tracking;
    }
    std::printf("far scene, draw %d: %zu outputs, %d TRACKING, final error %.2f m\n",
                static_cast<int>(seed), figures.outputs.size(), tracking, figures.finalError);
    EXPECT_EQ(tracking, 0);
  }
}

TEST(EkfOdometryDemoTest, StereoFeatureInputTracksTheRoomTour) {
  const RunFigures figures = runRoomTour({CameraInput::STEREO_FEATURES, 60.0});
  ASSERT_FALSE(figures.outputs.empty());
  report("stereo features", figures);
  EXPECT_GE(figures.firstTrackingTime, 0.0);
  EXPECT_LE(figures.firstTrackingTime, 1.2);
  EXPECT_GE(figures.meanFeaturesInView, 150.0);
  EXPECT_LE(figures.meanFeaturesInView, 300.0);
  EXPECT_LT(figures.finalError, 0.01 * figures.pathLength);
}

TEST(EkfOdometryDemoTest, RenderedStereoImagesTrackTheFirstTenSeconds) {
  const RunFigures figures = runRoomTour({CameraInput::RENDERED_STEREO, 10.0});
  ASSERT_FALSE(figures.outputs.empty());
  report("rendered stereo", figures);
  EXPECT_GE(figures.firstTrackingTime, 0.0);
  EXPECT_LE(figures.firstTrackingTime, 1.2);
  EXPECT_LT(figures.finalError, 0.02 * figures.pathLength);
}

TEST(EkfOdometryDemoTest, RunsAreRepeatableAndTheProcessingThreadGivesTheInlineOutputs) {
  const RunFigures inlineRun = runRoomTour({CameraInput::STEREO_FEATURES, 12.0});
  ASSERT_GT(inlineRun.outputs.size(), 200u);
  {
    SCOPED_TRACE("second inline run");
    test_support::expectSameOutputs(inlineRun.outputs,
                                    runRoomTour({CameraInput::STEREO_FEATURES, 12.0}).outputs);
  }
  {
    SCOPED_TRACE("processing thread");
    const RunFigures threaded =
        runRoomTour({CameraInput::STEREO_FEATURES, 12.0, true, inlineRun.framesSeen});
    test_support::expectSameOutputs(inlineRun.outputs, threaded.outputs);
  }
}

// The reported position covariance against the actual error, over eight draws of the room tour
// with stereo feature input, the filter's noises set to those of the simulated sensors. The error
// and the covariance are taken relative to the first output (aligned in position and yaw, as the
// run's judge does); their NEES has a mean of 3 when the covariance is honest, far more when the
// filter counts information it does not have, far less when its covariance is inflated. The
// stereo initialiser's ten pose measurements all stand on the points of one reference frame and
// share its error; given the default 1 mm each, as if independent, they alone take the mean NEES
// to 29, so they are given the variance of the ten together.
TEST(EkfOdometryDemoTest, StereoPositionCovarianceCoversTheErrorOverManyDraws) {
  constexpr int kDraws = 8;
  const std::vector<double> checkTimes = {2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
  const test_support::RoomTourTrajectory trajectory;
  double neesSum = 0.0;
  int neesCount = 0;
  for (int draw = 1; draw <= kDraws; ++draw) {
    RunOptions options{CameraInput::STEREO_FEATURES, checkTimes.back() + 0.1};
    options.seed = draw;
    options.configure = [](odometry::Parameters& parameters) {
      parameters.odometry.visualUpdateNoise = kPixelNoise;
      parameters.odometry.gyroscopeNoise = 0.002;
      parameters.odometry.accelerometerNoise = 0.02;
      parameters.odometry.initialGyroscopeBiasStd = 0.005;
      parameters.odometry.initialAccelerometerBiasStd = 0.05;
      parameters.odometry.ekfInitPoseVariance = 10 * 1e-6;
    };
    const RunFigures figures = runRoomTour(options);
    ASSERT_FALSE(figures.outputs.empty());
    const odometry::Output& first = figures.outputs.front();
    const test_support::TrajectoryPoint truthFirst = trajectory.at(first.time);
    const Eigen::Matrix3d turn =
        truthFirst.imuToWorld * util::quaternionToRotation(first.getOrientation());
    const double yaw = std::atan2(turn(1, 0) - turn(0, 1), turn(0, 0) + turn(1, 1));
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    std::size_t next = 0;
    for (const odometry::Output& output : figures.outputs) {
      if (next == checkTimes.size()) break;
      if (output.time < checkTimes[next]) continue;
      ++next;
      EXPECT_EQ(output.status, static_cast<int>(odometry::OutputStatus::TRACKING));
      const Eigen::Vector3d error = truthFirst.position +
                                    Rz * (output.getPosition() - first.getPosition()) -
                                    trajectory.at(output.time).position;
      const Eigen::Matrix3d covariance = Rz * output.getPositionCovariance() * Rz.transpose();
      neesSum += error.dot(covariance.ldlt().solve(error));
      ++neesCount;
    }
    EXPECT_EQ(next, checkTimes.size());
  }
  const double meanNees = neesSum / neesCount;
  std::printf("stereo features, %d draws: mean position NEES %.2f (3 when honest)\n", kDraws,
              meanNees);
  EXPECT_GT(meanNees, 1.0);
  EXPECT_LT(meanNees, 15.0);
}

}  // namespace
