#ifndef QUORLIS_SLAM_POSE_SAMPLE_H
#define QUORLIS_SLAM_POSE_SAMPLE_H

#include <cstdint>

#include <Eigen/Core>

namespace slam {

// Where a global pose sample comes from.
enum class PoseSampleSource : std::int32_t {
  GNSS = 0,
  EXTERNAL_POSE = 1,
};

// A global pose sample (a GNSS fix or an external pose) as the odometry queues it and hands it on.
struct PoseSampleMaybeWgs {
  double time = 0.0;                                   // seconds
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // metres
  // Quaternion (w, x, y, z) taking world coordinates to device coordinates.
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  double orientationVariance = 0.0;
  PoseSampleSource source = PoseSampleSource::GNSS;
  bool hasWgs = false;
  // Latitude and longitude in degrees, altitude in metres; meaningful with `hasWgs`.
  Eigen::Vector3d wgs = Eigen::Vector3d::Zero();
};

}  // namespace slam

#endif
