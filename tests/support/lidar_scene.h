#ifndef QUORLIS_TESTS_SUPPORT_LIDAR_SCENE_H
#define QUORLIS_TESTS_SUPPORT_LIDAR_SCENE_H

// A synthetic 32-ring x 2000-column lidar sweep ("Hesai PandarXT-32" layout: return c * 32 + r is
// ring r of column c) of two planes, a floor z = floorZ and a wall x = wallX, taken while the
// device moves at a constant speed along world x and turns at a constant rate about world z.
// Columns are swept at a constant rate over the scan's duration; column c looks at azimuth
// 2π c / 2000 in the lidar frame and ring r at elevation (r - 16) degrees.

#include <memory>

#include <Eigen/Core>

#include "util/lidar_sample.h"

namespace test_support {

struct PlanarMotion {
  double speed = 1.0;    // m/s along world x, from the origin at time 0
  double yawRate = 1.0;  // rad/s about world z, from yaw 0 at time 0

  Eigen::Vector3d position(double time) const;
  // World to device, (w, x, y, z).
  Eigen::Vector4d orientation(double time) const;
};

struct TwoPlanes {
  double floorZ = -1.2;
  double wallX = 2.0;

  // Distance of a world point to the nearer plane, and which one (0 floor, 1 wall).
  double distance(const Eigen::Vector3d& point, int* plane = nullptr) const;
  // The plane normals facing the sensor's side (up, and towards -x).
  static Eigen::Vector3d normal(int plane);
};

// `imuToLidar` maps IMU to lidar coordinates. Rays that meet neither plane are invalid returns.
std::shared_ptr<util::LidarSample> sweepTwoPlanes(const PlanarMotion& motion,
                                                  const TwoPlanes& planes,
                                                  const Eigen::Matrix4d& imuToLidar, double start,
                                                  double duration);

// A lidar slightly turned and shifted from the IMU.
Eigen::Matrix4d exampleImuToLidar();

}  // namespace test_support

#endif
