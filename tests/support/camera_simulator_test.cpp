/*
 * Checks the simulator against independent calculations: the camera centre from the mounting
 * matrix, the round trip through the camera model, the measured noise spread, and a second
 * numerical derivative. The fixture owns the trajectory and the rig, and each test builds its
 * simulators from them with the same seed, so the runs are repeatable.
 */
#include "tests/support/camera_simulator.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/support/camera_fixtures.h"

namespace test_support {
namespace {

class CameraSimulatorTest : public ::testing::Test {
 protected:
  CameraSimulator simulator(double pixelNoise) {
    return CameraSimulator(trajectory, {rig.cameras[0], rig.cameras[1]}, rig.imuToCamera,
                           pixelNoise, 7);
  }

  // The simulator keeps a reference to this trajectory, so it has to be a fixture member that
  // lives through the whole test.
  const RockingLoopTrajectory trajectory{};
  const StereoRig rig = eurocStereoRig();
};

TEST_F(CameraSimulatorTest, CamerasRideOnTheImuPose) {
  CameraSimulator cameras = simulator(0);
  const double t = 4.3;
  const TrajectoryPoint imu = trajectory.at(t);
  for (int c = 0; c < 2; ++c) {
    const Eigen::Isometry3d worldToCamera = cameras.worldToCamera(c, t);
    // The camera centre sits at the imu-to-camera offset from the IMU.
    const Eigen::Matrix4d imuToCamera = rig.imuToCamera[c];
    // For a camera point R p + t, the centre is the p that maps to zero, which is -R^T t.
    const Eigen::Vector3d centreInImu =
        -imuToCamera.topLeftCorner<3, 3>().transpose() * imuToCamera.block<3, 1>(0, 3);
    const Eigen::Vector3d centre = worldToCamera.inverse().translation();
    EXPECT_LT((centre - (imu.position + imu.imuToWorld * centreInImu)).norm(), 1e-10);
  }
}

TEST_F(CameraSimulatorTest, ExactObservationsAgreeWithTheCameraModel) {
  CameraSimulator cameras = simulator(0);
  for (int i = 0; i < 20; ++i) {
    const double t = 0.5 * i;
    // Alternates between the cameras at times from 0 to 9.5 s. The observation below uses the same
    // time and margin, so the point must be seen.
    const Eigen::Vector3d point = cameras.randomVisiblePoint(i % 2, t, 2, 6, 10);
    const auto seen = cameras.observe(i % 2, t, point, 10);
    ASSERT_TRUE(seen.has_value()) << i;
    EXPECT_GE(seen->cameraPoint.z(), 2 - 1e-9);
    EXPECT_LE(seen->cameraPoint.z(), 6 + 1e-9);
    EXPECT_LT((seen->normalized - seen->trueNormalized).norm(), 1e-7) << i;
  }
  // Behind the camera: not seen.
  const Eigen::Vector3d behind =
      cameras.worldToCamera(0, 1.0).inverse() * Eigen::Vector3d(0, 0, -3);
  EXPECT_FALSE(cameras.observe(0, 1.0, behind).has_value());
}

TEST_F(CameraSimulatorTest, PixelNoiseHasTheRequestedSpread) {
  CameraSimulator exact = simulator(0);
  CameraSimulator noisy = simulator(0.5);
  double sum = 0;
  int count = 0;
  for (int i = 0; i < 2000; ++i) {
    // Points are drawn from the exact simulator, so the noisy one spends its generator on noise
    // alone. The margin of 20 pixels is 40 standard deviations, which keeps noisy pixels inside
    // the image.
    const Eigen::Vector3d point = exact.randomVisiblePoint(0, 2.0, 2, 6, 20);
    const auto clean = exact.observe(0, 2.0, point);
    const auto seen = noisy.observe(0, 2.0, point);
    ASSERT_TRUE(clean && seen);
    // The squared distance sums two axes, hence the count grows by 2. The 4000 values fix the
    // spread to about 0.5 / sqrt(8000) = 0.006, well within the tolerance of 0.02.
    sum += (seen->pixel - clean->pixel).squaredNorm();
    count += 2;
  }
  EXPECT_NEAR(std::sqrt(sum / count), 0.5, 0.02);
}

TEST_F(CameraSimulatorTest, VelocityFollowsTheMotion) {
  CameraSimulator cameras = simulator(0);
  const Eigen::Vector3d point = cameras.randomVisiblePoint(1, 3.0, 2, 6, 50);
  // A step ten times smaller than the one in normalizedVelocity, so the two derivatives are not
  // the same calculation. The margin of 50 pixels above keeps the point in view at both times.
  const double dt = 1e-4;
  const Eigen::Vector2d before = cameras.observe(1, 3.0 - dt, point)->trueNormalized;
  const Eigen::Vector2d after = cameras.observe(1, 3.0 + dt, point)->trueNormalized;
  EXPECT_LT(((after - before) / (2 * dt) - cameras.normalizedVelocity(1, 3.0, point)).norm(), 1e-6);
}

}  // namespace
}  // namespace test_support
