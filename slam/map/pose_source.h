#ifndef QUORLIS_SLAM_MAP_POSE_SOURCE_H
#define QUORLIS_SLAM_MAP_POSE_SOURCE_H

#include <array>
#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace slam {

// Something known about a key frame's pose besides the images: an absolute pose sample (kind 1,
// the only kind with data) or a marker that asks the bundle adjustment for a prior (kinds 2-4).
// A key frame may hold several, in insertion order.
struct PoseSource {
  enum Kind : std::int32_t {
    // An absolute pose prior from `sample`, while the map is aligned.
    ABSOLUTE_POSE = 1,
    // A prior on the key frame's velocity and biases.
    INERTIAL_STATE_PRIOR = 2,
    // A prior that ties the key frame's pose to its odometry pose.
    ODOMETRY_POSE_PRIOR = 3,
    // The initial velocity-and-biases prior, used while the map holds no prior variables.
    INITIAL_INERTIAL_STATE_PRIOR = 4,
  };

  // An absolute pose sample.
  struct Sample {
    // Seconds.
    double time = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    // x, y, z, w.
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  std::int32_t kind = 0;
  // Read only for kind 1.
  Sample sample;
  // Kind 4: the velocity and biases the prior pulls towards (the key frame's velocity, gyroscope
  // bias, accelerometer bias); zero, rest, unless the odometry knew the motion at the start.
  std::array<double, 9> inertialStateMean{};

  Sample& payload() { return sample; }
  const Sample& payload() const { return sample; }
  // Kind 1 with a copy of the sample.
  void initFrom(const Sample& source);
  // Set the kind and clear `hasOrientation`, keeping the other sample values.
  void initKind2() { initMarker(INERTIAL_STATE_PRIOR); }
  void initKind3() { initMarker(ODOMETRY_POSE_PRIOR); }
  void initKind4() { initMarker(INITIAL_INERTIAL_STATE_PRIOR); }
  void initKind4(const std::array<double, 9>& mean) {
    initKind4();
    inertialStateMean = mean;
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  void initMarker(Kind markerKind);
};

}  // namespace slam

#endif
