#ifndef QUORLIS_WRAPPERS_CALIBRATION_SPLINE_SE3_SPLINE_H
#define QUORLIS_WRAPPERS_CALIBRATION_SPLINE_SE3_SPLINE_H

// The continuous-time IMU trajectory of the camera-IMU phase: a position spline and a rotation
// spline of order 5, kept in step (same start time, knot interval and knot count), so that their
// knots i together form pose knot i. It yields the IMU-to-world pose, the body velocities and the
// residuals of accelerometer and gyroscope samples with their Jacobians.
//
// A pose knot's six parameters are the position knot (3) and a left increment of the rotation
// knot (3). Broken invariants (the two members out of step) stop the process after writing the
// two values to standard error.

#include <array>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "util/se3.h"
#include "wrappers/calibration/spline/imu_bias.h"
#include "wrappers/calibration/spline/rd_spline.h"
#include "wrappers/calibration/spline/so3_spline.h"

namespace rigcal {

template <int N, typename Scalar>
class Se3Spline;

template <>
class Se3Spline<5, double> {
 public:
  static constexpr int N = 5;
  using PosSpline = RdSpline<3, 5, double>;
  using RotSpline = So3Spline<5, double>;
  using Vec3 = Eigen::Vector3d;
  using Vec6 = Eigen::Matrix<double, 6, 1>;
  using Mat3 = Eigen::Matrix3d;
  using Mat6 = Eigen::Matrix<double, 6, 6>;
  using Mat36 = Eigen::Matrix<double, 3, 6>;
  using Mat39 = Eigen::Matrix<double, 3, 9>;
  using Mat312 = Eigen::Matrix<double, 3, 12>;

  // Accelerometer residual by pose knot: columns 0..2 position knot, 3..5 rotation increment.
  struct AccelPosSO3JacobianStruct {
    std::size_t start_idx = 0;
    std::array<Mat36, N> knot_jacobians;
  };
  // Right increment of the pose (translation in the body frame, then rotation) by pose knot.
  struct PoseJacobianStruct {
    std::size_t start_idx = 0;
    std::array<Mat6, N> knot_jacobians;
  };

  explicit Se3Spline(std::int64_t dt_ns, std::int64_t start_t_ns = 0);

  // The common range of the two members.
  std::int64_t minTimeNs() const;
  std::int64_t maxTimeNs() const;
  std::int64_t getDtNs() const { return dt_ns_; }
  // Moves both members to a new start time.
  void setStartTimeNs(std::int64_t start_t_ns);

  // Exactly n knots in both members, all equal to `pose`.
  void setKnots(const util::SE3& pose, int n);

  // T_w_i at time_ns, with the knot Jacobians of its right increment on request.
  util::SE3 pose(std::int64_t time_ns, PoseJacobianStruct* J = nullptr) const;
  // (Rᵀ ṗ, ω): linear and angular velocity in the body frame, per second.
  void velocityBody(std::int64_t time_ns, Vec6& out) const;

  // Rᵀ (p̈ + g) − ((I + S) a_m − b) of one accelerometer sample; J_knot is required, J_bias (by
  // the nine record entries) and J_g (by g) are optional.
  Vec3 accelResidual(std::int64_t time_ns, const Vec3& accel, const CalibAccelBias& accel_bias,
                     const Vec3& g, AccelPosSO3JacobianStruct* J_knot, Mat39* J_bias = nullptr,
                     Mat3* J_g = nullptr) const;
  // ω_body − ((I + M) ω_m − b) of one gyroscope sample, with the rotation knots' Jacobians in
  // J_knot and the twelve record entries' in J_bias when given.
  Vec3 gyroResidual(std::int64_t time_ns, const Vec3& gyro, const CalibGyroBias& gyro_bias,
                    RotSpline::JacobianStruct* J_knot, Mat312* J_bias = nullptr) const;

  PosSpline& posSpline() { return pos_spline_; }
  const PosSpline& posSpline() const { return pos_spline_; }
  RotSpline& so3Spline() { return so3_spline_; }
  const RotSpline& so3Spline() const { return so3_spline_; }

 private:
  PosSpline pos_spline_;
  RotSpline so3_spline_;
  std::int64_t dt_ns_;
};

}  // namespace rigcal

#endif
