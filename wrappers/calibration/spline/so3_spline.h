#ifndef QUORLIS_WRAPPERS_CALIBRATION_SPLINE_SO3_SPLINE_H
#define QUORLIS_WRAPPERS_CALIBRATION_SPLINE_SO3_SPLINE_H

// A cumulative uniform B-spline of order 5 on SO(3) over a time axis of signed nanoseconds: the
// rotation half of the camera-IMU trajectory. Segment s starts at knot s and blends the four
// relative rotations between knots s..s+4: R(t) = p₀ Π_i Exp(c_i(u) Log(p_i⁻¹ p_{i+1})). Its
// range is that of the position spline with the same knot count (rigcal::RdSpline).
//
// Knots change by left increments, R ← Exp(ε) R; the Jacobians map the left increments of the
// five knots to the left increment of the rotation, or to the change of the body angular
// velocity.

#include <array>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "util/so3.h"
#include "wrappers/calibration/core/eigen_containers.h"

namespace rigcal {

template <int N, typename Scalar>
class So3Spline;

template <>
class So3Spline<5, double> {
 public:
  static constexpr int N = 5;
  using SO3 = util::SO3;
  using Vec3 = Eigen::Vector3d;
  using Mat3 = Eigen::Matrix3d;

  struct JacobianStruct {
    std::size_t start_idx = 0;
    std::array<Mat3, N> knot_jacobians;
  };

  // Knot interval and start time in nanoseconds; no knots.
  explicit So3Spline(std::int64_t dt_ns, std::int64_t start_t_ns = 0);

  // The rotation (body to world) at time_ns, with the knot Jacobians on request. A time outside
  // the range stops the process as rigcal::RdSpline does.
  SO3 evaluate(std::int64_t time_ns, JacobianStruct* J = nullptr) const;

  // The angular velocity in the body frame (rad/s): dR/dt = R [ω]×.
  Vec3 velocityBody(std::int64_t time_ns) const;
  // The same, with the Jacobians of ω with respect to the knots when J is not null.
  Vec3 velocityBody(std::int64_t time_ns, JacobianStruct* J) const;

  std::int64_t minTimeNs() const { return start_t_ns_; }
  std::int64_t maxTimeNs() const;
  std::int64_t getDtNs() const { return dt_ns_; }
  void setStartTimeNs(std::int64_t start_t_ns) { start_t_ns_ = start_t_ns; }

  AlignedDeque<SO3>& getKnots() { return knots_; }
  const AlignedDeque<SO3>& getKnots() const { return knots_; }

 private:
  AlignedDeque<SO3> knots_;
  std::int64_t dt_ns_;
  std::int64_t start_t_ns_;
  // (1e9 / dt_ns_)^k, k = 0..3.
  double pow_inv_dt_[N - 1];
};

}  // namespace rigcal

#endif
