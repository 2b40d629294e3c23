/*
 * Casts the rays of a spinning lidar against two infinite planes while the device moves, and holds
 * the true geometry to check the result against. The sweep asks the motion for a pose at each
 * column's own time, chains it with the inverse extrinsic and intersects one ray per ring. Points
 * stay in the lidar frame of their moment, so the motion distorts the scan; mapping each by its
 * own pose puts it back on a plane.
 */
#include "tests/support/lidar_scene.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

namespace test_support {
namespace {

constexpr int kRings = 32;
constexpr int kColumns = 2000;
constexpr int kLowestRing = -16;  // degrees

}  // namespace

Eigen::Vector3d PlanarMotion::position(double time) const {
  return Eigen::Vector3d(speed * time, 0.0, 0.0);
}

Eigen::Vector4d PlanarMotion::orientation(double time) const {
  // Device to world is a turn by yaw; world to device its inverse.
  const Eigen::Quaterniond q(Eigen::AngleAxisd(-yawRate * time, Eigen::Vector3d::UnitZ()));
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

double TwoPlanes::distance(const Eigen::Vector3d& point, int* plane) const {
  const double toFloor = std::abs(point.z() - floorZ);
  const double toWall = std::abs(point.x() - wallX);
  // A tie counts as the floor, so a point on the edge where both planes meet gives 0.
  if (plane != nullptr) *plane = toFloor <= toWall ? 0 : 1;
  return std::min(toFloor, toWall);
}

Eigen::Vector3d TwoPlanes::normal(int plane) {
  return plane == 0 ? Eigen::Vector3d(0, 0, 1) : Eigen::Vector3d(-1, 0, 0);
}

std::shared_ptr<util::LidarSample> sweepTwoPlanes(const PlanarMotion& motion,
                                                  const TwoPlanes& planes,
                                                  const Eigen::Matrix4d& imuToLidar, double start,
                                                  double duration) {
  auto scan = std::make_shared<util::LidarSample>();
  scan->model = 2;
  scan->time = start;
  scan->endTime = start + duration;
  scan->points.resize(kRings * kColumns);
  const Eigen::Matrix4d lidarToImu = imuToLidar.inverse();
  for (int c = 0; c < kColumns; ++c) {
    // Time and azimuth advance together: column 500 is taken a quarter into the sweep, at 90
    // degrees, and the last column falls 1/2000 of the duration short of the end time.
    const double t = start + duration * c / kColumns;
    const Eigen::Vector4d q = motion.orientation(t);
    Eigen::Matrix4d deviceToWorld = Eigen::Matrix4d::Identity();
    // The motion gives world to device, and a rotation's transpose is its inverse.
    deviceToWorld.topLeftCorner<3, 3>() =
        Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix().transpose();
    deviceToWorld.topRightCorner<3, 1>() = motion.position(t);
    const Eigen::Matrix4d lidarToWorld = deviceToWorld * lidarToImu;
    const Eigen::Vector3d origin = lidarToWorld.topRightCorner<3, 1>();
    const double azimuth = 2.0 * M_PI * c / kColumns;
    for (int r = 0; r < kRings; ++r) {
      const double elevation = (kLowestRing + r) * M_PI / 180.0;
      const Eigen::Vector3d ray(std::cos(elevation) * std::cos(azimuth),
                                std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
      const Eigen::Vector3d direction = lidarToWorld.topLeftCorner<3, 3>() * ray;
      double range = std::numeric_limits<double>::infinity();
      // With the sensor above the floor and before the wall, only a falling ray meets the floor
      // and only one towards +x the wall; the nearer hit hides the other.
      if (direction.z() < 0.0) range = (planes.floorZ - origin.z()) / direction.z();
      if (direction.x() > 0.0) range = std::min(range, (planes.wallX - origin.x()) / direction.x());
      util::LidarPoint& p = scan->points[static_cast<std::size_t>(c * kRings + r)];
      p.time = t;
      p.channel = r;
      // Time and channel are already set, so a missed ray still fills its slot in the fixed
      // layout.
      if (!std::isfinite(range) || range <= 0.0) continue;
      const Eigen::Vector3f point = (range * ray).cast<float>();
      p.x = point.x();
      p.y = point.y();
      p.z = point.z();
      p.intensity = static_cast<float>(r * 8);
      p.valid = 1;
    }
  }
  return scan;
}

Eigen::Matrix4d exampleImuToLidar() {
  Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
  imuToLidar.topLeftCorner<3, 3>() =
      (Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()) *
       Eigen::AngleAxisd(1.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()))
          .toRotationMatrix();
  imuToLidar.topRightCorner<3, 1>() = Eigen::Vector3d(-0.05, 0.02, -0.1);
  return imuToLidar;
}

}  // namespace test_support
