#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_CALIBRATION_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_CALIBRATION_H

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include <Eigen/Core>

#include "util/se3.h"
#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/models/any_camera_model.h"

namespace rigcal {

// A camera's vignetting curve as a uniform spline over time: knot values, the knot spacing and
// start in nanoseconds, and the powers 0 to 3 of the inverse knot spacing in seconds. Carried and
// copied by the tool, never evaluated.
struct VignetteSpline {
  VignetteSpline(std::int64_t spacing_ns, std::int64_t start_ns);

  std::deque<double> knots;
  std::int64_t spacing_ns;
  std::int64_t start_ns;
  std::array<double, 4> inverse_spacing_powers;
};

template <typename Scalar>
struct Calibration;

// Everything the calibration tool estimates or carries through. A copy is deep: nothing is
// shared between copies. Rigid transforms are named T_a_b and map frame b into frame a.
template <>
struct Calibration<double> {
  // Per camera: camera into IMU (body) coordinates.
  AlignedVector<util::SE3> T_i_c;
  // Output frame into IMU frame, as calibration.json's "imuToOutput" gives it.
  util::SE3 T_i_o;
  // Per camera, same index as T_i_c.
  AlignedVector<AnyCameraModel> camera_models;
  // Per camera: width and height in pixels.
  AlignedVector<Eigen::Vector2i> image_sizes;
  // Per camera when the base calibration has vignetting; may be empty.
  std::vector<VignetteSpline> vignette_splines;
  // Offset of the camera clock relative to the IMU clock.
  std::int64_t camera_time_offset_ns = 0;
  // Entries 0..2: additive bias (x, y, z); 3..8: the scale terms of the camera-IMU phase.
  Eigen::Matrix<double, 9, 1> accelerometer_calibration_bias = Eigen::Matrix<double, 9, 1>::Zero();
  // Entries 0..2: additive bias (x, y, z); 3..11: the scale terms of the camera-IMU phase.
  Eigen::Matrix<double, 12, 1> gyroscope_calibration_bias = Eigen::Matrix<double, 12, 1>::Zero();
  // IMU sample rate.
  double update_rate_hz = 200.0;
  // Standard deviations per axis.
  Eigen::Vector3d gyroscope_noise_std = Eigen::Vector3d::Constant(0.000282);
  Eigen::Vector3d accelerometer_noise_std = Eigen::Vector3d::Constant(0.016);
  Eigen::Vector3d gyroscope_bias_std = Eigen::Vector3d::Constant(0.0001);
  Eigen::Vector3d accelerometer_bias_std = Eigen::Vector3d::Constant(0.001);

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace rigcal

#endif
