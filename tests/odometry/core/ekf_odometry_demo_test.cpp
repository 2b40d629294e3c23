// End to end: a simulated device tours a room (tests/support/room_tour.h); its IMU samples and its
// camera's observations of the room's landmarks, given as feature input, go through the real
// feature tracker, the sample synchroniser and the EKF odometry. The estimate is judged against
// the exact trajectory after aligning the initial position and yaw.

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/core/ekf_odometry.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/room_tour.h"
#include "tests/support/tracker_session.h"
#include "util/rotation.h"

namespace {

constexpr double kFrameRate = 20.0;

struct RunFigures {
  double firstTrackingTime = -1.0;
  double finalError = 0.0;
  double pathLength = 0.0;
  std::vector<odometry::Output> outputs;
};

// Mono run: the left camera's landmark observations (0.5 px noise) as feature input, filter
// initialiser off; the IMU with constant biases and white noise.
RunFigures runMonoFeatureSession(double duration) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.tracker.useStereo = false;
  parameters.odometry.useEkfInit = false;
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  const test_support::RoomTourTrajectory trajectory;
  const std::vector<Eigen::Vector3d> landmarks = test_support::roomLandmarks(1500, 11);
  test_support::CameraSimulator camera(trajectory, {rig.cameras[0]}, {rig.imuToCamera[0]}, 0.5, 3);
  test_support::TrackerSession frames(parameters, {rig.cameras[0]}, {rig.imuToCamera[0]});

  test_support::ImuModel imu;
  imu.gyroscopeBias = Eigen::Vector3d(0.005, -0.004, 0.003);
  imu.accelerometerBias = Eigen::Vector3d(0.05, -0.04, 0.03);
  imu.gyroscopeNoise = 0.002;
  imu.accelerometerNoise = 0.02;
  const std::vector<test_support::ImuSample> samples =
      test_support::simulateImu(trajectory, imu, 0.0, duration);

  test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
    return odometry::EkfOdometry::create(parameters, nullptr, filters);
  });
  const int frameStride = static_cast<int>(imu.rate / kFrameRate);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const test_support::ImuSample& sample = samples[k];
    if (k % static_cast<std::size_t>(frameStride) == 0) {
      std::vector<api::MonoFeature> features;
      for (std::size_t id = 0; id < landmarks.size(); ++id) {
        const auto seen = camera.observe(0, sample.time, landmarks[id], 2.0);
        if (!seen) continue;
        features.push_back({static_cast<int>(id), static_cast<float>(seen->pixel.x()),
                            static_cast<float>(seen->pixel.y())});
      }
      harness.addFrameSet(frames.frameSet(sample.time, 1, [&](tracker::FrameSet& set) {
        tracker::CameraFrame& frame = *set.frames[0];
        frame.setReady(true);
        frame.setWidth(752);
        frame.setHeight(480);
        frame.camera = rig.cameras[0];
        frame.monoFeatures = features;
      }));
    }
    harness.addAccelerometer(sample.time, sample.accelerometer);
    harness.addGyroscope(sample.time, sample.gyroscope);
  }
  harness.rethrowFailure();

  RunFigures figures;
  for (const auto& delivered : harness.outputs()) figures.outputs.push_back(delivered.output);
  if (figures.outputs.empty()) return figures;
  for (const odometry::Output& output : figures.outputs) {
    if (output.status == static_cast<int>(odometry::OutputStatus::TRACKING)) {
      figures.firstTrackingTime = output.time;
      break;
    }
  }
  // Align the initial position and yaw: the first output's pose against the truth at its time.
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
  figures.pathLength = trajectory.pathLength(last.time);
  return figures;
}

TEST(EkfOdometryDemoTest, MonoFeatureInputTracksTheRoomTour) {
  const RunFigures figures = runMonoFeatureSession(60.0);
  ASSERT_FALSE(figures.outputs.empty());
  std::printf("mono: status 2 at %.2f s, final error %.3f m of %.1f m (%.2f %%)\n",
              figures.firstTrackingTime, figures.finalError, figures.pathLength,
              100.0 * figures.finalError / figures.pathLength);
  EXPECT_GE(figures.firstTrackingTime, 0.0);
  EXPECT_LT(figures.finalError, 0.02 * figures.pathLength);
}

}  // namespace
