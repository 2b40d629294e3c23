#ifndef QUORLIS_WRAPPERS_CALIBRATION_SPLINE_RD_SPLINE_H
#define QUORLIS_WRAPPERS_CALIBRATION_SPLINE_RD_SPLINE_H

// A uniform B-spline of order 5 (degree 4) in R³ over a time axis of signed nanoseconds: the
// position half of the camera-IMU trajectory. Segment s covers [start + s dt, start + (s + 1) dt)
// and blends knots s..s+4, so n knots define the spline on [start, start + (n − 4) dt − 1].
// The value is linear in the knots; its Jacobian is one weight per knot.

#include <array>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "wrappers/calibration/core/eigen_containers.h"

namespace rigcal {

template <int DIM, int N, typename Scalar>
class RdSpline;

template <>
class RdSpline<3, 5, double> {
 public:
  static constexpr int N = 5;
  using VecD = Eigen::Vector3d;

  // The knots that shaped one evaluation: d(result)/d(knot start_idx + i) = knot_jacobians[i] I.
  struct JacobianStruct {
    std::size_t start_idx = 0;
    std::array<double, N> knot_jacobians{};
  };

  // Knot interval and start time in nanoseconds; no knots.
  explicit RdSpline(std::int64_t dt_ns, std::int64_t start_t_ns = 0);

  // The value (Derivative 0), the first (per second) or the second time derivative (per second²)
  // at time_ns, and on request the weights of the five knots. A time outside the spline's range
  // stops the process (the values go to standard error first).
  template <int Derivative>
  VecD evaluate(std::int64_t time_ns, JacobianStruct* J = nullptr) const;

  // First and last valid evaluation times.
  std::int64_t minTimeNs() const { return start_t_ns_; }
  std::int64_t maxTimeNs() const;
  std::int64_t getDtNs() const { return dt_ns_; }
  void setStartTimeNs(std::int64_t start_t_ns) { start_t_ns_ = start_t_ns; }

  AlignedDeque<VecD>& getKnots() { return knots_; }
  const AlignedDeque<VecD>& getKnots() const { return knots_; }

 private:
  AlignedDeque<VecD> knots_;
  std::int64_t dt_ns_;
  std::int64_t start_t_ns_;
  // (1e9 / dt_ns_)^k, k = 0..4.
  double pow_inv_dt_[N];
};

}  // namespace rigcal

#endif
