// The EKF odometry with the initial-pose estimator: while the estimator waits for motion, every
// frame gets a provisional output at the external anchor pose; once the device moves, the filter
// starts from the estimator's pose and velocity.

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/core/ekf_odometry.h"
#include "parameters/parameters.h"
#include "slam/pose_sample.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/room_tour.h"
#include "tests/support/start_from_rest.h"
#include "tests/support/tracker_session.h"
#include "util/rotation.h"

namespace {

// Camera frames per second of simulated time; the loop below divides the IMU rate by it to find
// which IMU samples also bring a frame.
constexpr double kFrameRate = 20.0;

// Runs three simulated seconds through the odometry, then splits the recorded outputs at the first
// one that is initialised or off the anchor: those before it must repeat the anchor, and that one
// must be close to the true motion.
TEST(ProvisionalOutputs, PublishedUntilTheFilterStartsFromTheEstimate) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.tracker.useStereo = false;
  parameters.odometry.useEkfInit = false;
  parameters.odometry.useHeadingFromVelocityEstimator = true;
  parameters.odometry.provisionalOutputs = true;
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  const test_support::StartFromRest trajectory;
  const std::vector<Eigen::Vector3d> landmarks = test_support::roomLandmarks(1500, 11);
  test_support::CameraSimulator camera(trajectory, {rig.cameras[0]}, {rig.imuToCamera[0]}, 0.5, 3);
  test_support::TrackerSession frames(parameters, {rig.cameras[0]}, {rig.imuToCamera[0]});
  test_support::ImuModel imu;
  imu.gyroscopeNoise = 0.002;
  imu.accelerometerNoise = 0.02;
  const std::vector<test_support::ImuSample> samples =
      test_support::simulateImu(trajectory, imu, 0.0, 3.0);

  test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
    return odometry::EkfOdometry::create(parameters, nullptr, filters);
  });
  // The external pose at the start, as global pose inputs carry it (turning the IMU into the
  // world).
  const test_support::TrajectoryPoint start = trajectory.at(0.0);
  slam::PoseSampleMaybeWgs anchor;
  anchor.time = 0.0;
  anchor.position = start.position;
  anchor.orientation = util::rotationToQuaternion(start.imuToWorld.transpose());
  // Negating the vector part conjugates the unit quaternion and so inverts the rotation: the
  // transpose above gives world to IMU, and the anchor needs IMU to world. The outputs are
  // compared with the quaternion before this sign change.
  anchor.orientation.tail<3>() *= -1.0;
  anchor.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
  harness.addPoseSample(anchor);

  // IMU samples per camera frame; a rate of 200, for example, gives 200 / 20 = 10. The rate must
  // not be below kFrameRate, or the stride would be 0 and the modulo below undefined.
  const int stride = static_cast<int>(imu.rate / kFrameRate);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const test_support::ImuSample& sample = samples[k];
    // The frame goes in ahead of the IMU sample with the same time, starting at sample 0.
    if (k % static_cast<std::size_t>(stride) == 0) {
      std::vector<api::MonoFeature> features;
      // The landmark's index serves as its feature id, so a point keeps its id from frame to frame
      // and its observations can form one track.
      for (std::size_t id = 0; id < landmarks.size(); ++id) {
        const auto seen = camera.observe(0, sample.time, landmarks[id], 2.0);
        if (seen)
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

  const Eigen::Vector4d anchorOrientation =
      util::rotationToQuaternion(start.imuToWorld.transpose());
  const std::vector<test_support::OdometryHarness::Delivered> outputs = harness.outputs();
  std::size_t provisional = 0;
  // The bounds test comes first to guard the indexing. Positions are compared exactly, so an
  // output that is even slightly off the anchor ends the provisional run.
  while (provisional < outputs.size() && !outputs[provisional].output.initialized &&
         outputs[provisional].output.getPosition() == start.position) {
    const odometry::Output& o = outputs[provisional].output;
    EXPECT_EQ(outputs[provisional].result, 1);
    EXPECT_EQ(o.status, static_cast<int>(odometry::OutputStatus::TRACKING));
    EXPECT_EQ(o.trackingQuality, 1.0f);
    EXPECT_TRUE(o.getOrientation().isApprox(anchorOrientation, 1e-12));
    EXPECT_EQ(o.getPositionCovariance(), anchor.positionCovariance);
    EXPECT_EQ(o.getVelocityCovariance(), 0.01 * Eigen::Matrix3d::Identity());
    ++provisional;
  }
  // Every frame of the rest and of the first moments of motion.
  EXPECT_GE(provisional, 20u);
  // Stops the test here if no output follows the provisional ones, since the next line indexes the
  // first of those.
  ASSERT_LT(provisional, outputs.size());

  const odometry::Output& first = outputs[provisional].output;
  const test_support::TrajectoryPoint truth = trajectory.at(first.time);
  const double positionError = (first.getPosition() - truth.position).norm();
  const double velocityError = (first.getVelocity() - truth.velocity).norm();
  std::printf(
      "provisional outputs: %zu, filter started at %.2f s, position error %.1f mm, "
      "velocity error %.1f mm/s\n",
      provisional, first.time, 1000 * positionError, 1000 * velocityError);
  EXPECT_GT(first.time, 1.0);
  // Metres, and metres per second below: 50 mm and 100 mm/s in the units printed above.
  EXPECT_LT(positionError, 0.05);
  EXPECT_LT(velocityError, 0.1);
}

}  // namespace
