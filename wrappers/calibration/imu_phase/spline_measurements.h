#ifndef QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_MEASUREMENTS_H
#define QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_MEASUREMENTS_H

// The measurements of the camera-IMU optimisation and its motion-capture calibration. Times are
// nanoseconds on the dataset's clock.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/se3.h"
#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/core/imu_samples.h"

namespace rigcal {

// A pose of the IMU in the calibration-pattern frame.
struct PoseData {
  std::int64_t timestamp_ns = 0;
  util::SE3 data;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The target corners detected in one image: pixel positions and, for each, the index of the
// pattern corner.
struct PatternCornersData {
  std::int64_t timestamp_ns = 0;
  int cam_id = 0;
  Vec2dList corner_pos;
  std::vector<int> corner_id;
};

// A motion-capture pose of the marker body in the motion-capture frame.
struct MocapPoseData {
  std::int64_t timestamp_ns = 0;
  util::SE3 data;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

template <typename Scalar>
struct MocapCalibration;

// How the motion-capture system relates to the trajectory: the world (pattern) frame in the
// motion-capture frame, the marker body in the IMU frame, and the offset added to every
// motion-capture time stamp.
template <>
struct MocapCalibration<double> {
  util::SE3 T_moc_w;
  util::SE3 T_i_mark;
  std::int64_t mocap_time_offset_ns = 0;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace rigcal

#endif
