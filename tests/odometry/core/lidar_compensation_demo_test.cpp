// Demonstration: a 32 x 2000 lidar sweep of a floor and a wall, taken over 0.1 s while the device
// moves at 1 m/s and turns at 1 rad/s, compensated along a pose trail of the same trajectory.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/core/lidar_input.h"
#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/lidar_scene.h"

namespace {

using odometry_fakes::ScriptedPoseTrail;

constexpr double kScanSeconds = 0.1;
constexpr double kDegree = M_PI / 180.0;

class LidarCompensationDemo : public testing::Test {
 protected:
  void SetUp() override {
    odometry::LidarCalibration calibration;
    calibration.model = 2;
    Eigen::Map<Eigen::Matrix4d>(calibration.imuToLidar.data()) = imuToLidar_;
    parameters_.lidars.push_back(calibration);
    parameters_.odometry.lidarColumnStep = 1;
    // Beyond this the 0.25 ms pose sharing of a time bin alone moves points by millimetres.
    parameters_.odometry.lidarMaxRange = 15.0f;
    scan_ = test_support::sweepTwoPlanes(motion_, planes_, imuToLidar_, 0.0, kScanSeconds);
    // Trail poses every 20 ms from -20 ms, newest first, the current one at 120 ms.
    for (int k = 5; k >= -1; --k) past_.push_back(pose(0.02 * k));
    trail_.current = pose(0.12);
    trail_.past = past_;
  }

  ScriptedPoseTrail::Pose pose(double t) const {
    return {t, motion_.position(t), motion_.orientation(t)};
  }

  odometry::PointCloudRecord compensate(const ScriptedPoseTrail& trail) const {
    std::vector<std::shared_ptr<util::LidarSample>> scans{scan_};
    odometry::PointCloudRecord out;
    odometry::LidarInput::create(parameters_)
        ->processScan(trail, scans, out, 0, Eigen::Matrix4d::Identity(), -1.0);
    return out;
  }

  std::size_t validReturns() const {
    std::size_t n = 0;
    for (const util::LidarPoint& p : scan_->points) n += p.valid != 0 ? 1 : 0;
    return n;
  }

  odometry::Parameters parameters_;
  const Eigen::Matrix4d imuToLidar_ = test_support::exampleImuToLidar();
  const test_support::PlanarMotion motion_{};
  const test_support::TwoPlanes planes_{};
  std::shared_ptr<util::LidarSample> scan_;
  std::vector<ScriptedPoseTrail::Pose> past_;
  ScriptedPoseTrail trail_;
};

TEST_F(LidarCompensationDemo, CompensatedPointsLieOnTheirPlanes) {
  const odometry::PointCloudRecord compensated = compensate(trail_);
  ASSERT_GT(compensated.points.size(), 30000u);
  double worst = 0.0;
  for (const Eigen::Vector3f& p : compensated.points) {
    worst = std::max(worst, planes_.distance(p.cast<double>()));
  }
  EXPECT_LT(worst, 0.01);

  // Without compensation: every return with the pose at the start of the sweep.
  ScriptedPoseTrail still;
  still.current = pose(0.0);
  still.current.time = 1.0;
  still.past.push_back(pose(0.0));
  still.past.back().time = -1.0;
  const odometry::PointCloudRecord raw = compensate(still);
  double squares = 0.0;
  double rawWorst = 0.0;
  for (const Eigen::Vector3f& p : raw.points) {
    const double d = planes_.distance(p.cast<double>());
    squares += d * d;
    rawWorst = std::max(rawWorst, d);
  }
  const double rawRms = std::sqrt(squares / static_cast<double>(raw.points.size()));
  EXPECT_GT(rawRms, 0.03);
  std::printf(
      "lidar demo: %zu points, compensated worst plane distance %.2f mm; uncompensated "
      "RMS %.1f mm, worst %.1f mm\n",
      compensated.points.size(), 1000 * worst, 1000 * rawRms, 1000 * rawWorst);
}

TEST_F(LidarCompensationDemo, NormalsFollowThePlanes) {
  parameters_.tracker.pointCloudNormalsEnabled = true;
  const odometry::PointCloudRecord cloud = compensate(trail_);
  ASSERT_EQ(cloud.normals.size(), cloud.points.size());
  std::vector<double> angles;
  for (std::size_t k = 0; k < cloud.points.size(); ++k) {
    const Eigen::Vector3d p = cloud.points[k].cast<double>();
    int plane = 0;
    planes_.distance(p, &plane);
    // Neighbourhoods near the corner reach the other plane.
    const double toOther =
        plane == 0 ? std::abs(p.x() - planes_.wallX) : std::abs(p.z() - planes_.floorZ);
    if (toOther < 0.3) continue;
    const double c = cloud.normals[k].cast<double>().dot(test_support::TwoPlanes::normal(plane));
    angles.push_back(std::acos(std::min(1.0, c)));
  }
  ASSERT_GT(angles.size(), 5000u);
  std::sort(angles.begin(), angles.end());
  const double worst = angles.back();
  EXPECT_LT(worst, 2.0 * kDegree);
  // The largest errors are on the floor far away, where the rings are further apart than the
  // neighbour radius and only returns of one ring remain.
  std::printf(
      "lidar demo: %zu normals checked, median angle %.4f deg, 99th percentile %.4f deg, "
      "worst %.4f deg\n",
      angles.size(), angles[angles.size() / 2] / kDegree,
      angles[angles.size() * 99 / 100] / kDegree, worst / kDegree);
}

// The sector from 350 to 10 degrees at 2 m removes exactly the valid returns within 2 m whose
// azimuth lies strictly inside it.
TEST_F(LidarCompensationDemo, ExclusionSectorRemovesTheNearReturnsInside) {
  parameters_.odometry.lidarMaxRange = 0.0f;
  std::size_t inside = 0;
  for (const util::LidarPoint& p : scan_->points) {
    if (p.valid == 0) continue;
    const float squaredRange = p.x * p.x + p.y * p.y + p.z * p.z;
    const double azimuth = std::atan2(p.y, p.x) / kDegree;
    if (squaredRange <= 4.0f && std::abs(azimuth) < 10.0) ++inside;
  }
  ASSERT_GT(inside, 100u);
  EXPECT_EQ(compensate(trail_).points.size(), validReturns());
  parameters_.odometry.lidarExclusionSector = {350.0, 10.0, 2.0};
  EXPECT_EQ(compensate(trail_).points.size(), validReturns() - inside);
}

}  // namespace
