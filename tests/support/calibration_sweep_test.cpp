/*
 * Checks the sweep in two ways: its analytic derivatives against finite differences of its own
 * poses, and its usefulness for calibration by counting the grid corners both simulated EuRoC
 * cameras observe.
 */
#include "tests/support/calibration_sweep.h"

#include <gtest/gtest.h>

#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "util/so3.h"

namespace test_support {
namespace {

TEST(CalibrationSweepTrajectory, DerivativesAgreeWithCentralDifferences) {
  const CalibrationSweepTrajectory trajectory;
  // The difference's error shrinks with h², about 1e-10 here, while rounding grows as h gets
  // smaller; this step keeps both under the bounds below.
  const double h = 1e-5;
  for (double t : {0.0, 3.7, 11.2, 29.9}) {
    const TrajectoryPoint point = trajectory.at(t);
    const TrajectoryPoint before = trajectory.at(t - h);
    const TrajectoryPoint after = trajectory.at(t + h);
    EXPECT_LT(((after.position - before.position) / (2 * h) - point.velocity).norm(), 1e-9) << t;
    EXPECT_LT(((after.velocity - before.velocity) / (2 * h) - point.acceleration).norm(), 1e-9);
    // The identity R' = R hat(w) holds for a rate in the IMU frame; one in world axes would fail
    // here.
    const Eigen::Matrix3d rotationRate = (after.imuToWorld - before.imuToWorld) / (2 * h);
    // The difference's truncation error grows with the cube of the turn rate (up to 2.4 rad/s).
    EXPECT_LT((rotationRate - point.imuToWorld * util::SO3::hat(point.angularRate)).norm(), 1e-8) << t;
  }
}

TEST(CalibrationSweepTrajectory, TheEurocCamerasSeeTheGridThroughout) {
  const CalibrationSweepTrajectory trajectory;
  const StereoRig rig = eurocStereoRig();
  CameraSimulator simulator(trajectory, {rig.cameras[0], rig.cameras[1]}, rig.imuToCamera);
  const std::vector<Eigen::Vector3d> corners = aprilGridCorners();
  ASSERT_EQ(corners.size(), 144u);
  // Steps of 0.25 are exact in binary, so the loop does reach t = 30.
  for (double t = 0; t <= 30; t += 0.25) {
    for (int c = 0; c < 2; ++c) {
      int seen = 0;
      for (const Eigen::Vector3d& corner : corners) seen += simulator.observe(c, t, corner) ? 1 : 0;
      EXPECT_GE(seen, 40) << "camera " << c << " at " << t;
    }
  }
}

}  // namespace
}  // namespace test_support
