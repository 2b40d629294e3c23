#ifndef QUORLIS_WRAPPERS_CALIBRATION_CORE_IMU_SAMPLES_H
#define QUORLIS_WRAPPERS_CALIBRATION_CORE_IMU_SAMPLES_H

// The IMU sample records that the datasets deliver and the camera-IMU optimisation consumes: one
// definition for both, so a sample passes from one to the other unchanged.

#include <cstdint>

#include <Eigen/Core>

namespace rigcal {

// One accelerometer sample (specific force, sensor frame), on the time base of the frame times.
struct AccelData {
  std::int64_t time_ns = 0;
  Eigen::Vector3d value = Eigen::Vector3d::Zero();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// One gyroscope sample (rad/s, sensor frame), on the time base of the frame times.
struct GyroData {
  std::int64_t time_ns = 0;
  Eigen::Vector3d value = Eigen::Vector3d::Zero();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace rigcal

#endif  // QUORLIS_WRAPPERS_CALIBRATION_CORE_IMU_SAMPLES_H
