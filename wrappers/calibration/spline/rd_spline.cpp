/*
 * Evaluates an order-5 uniform B-spline of 3-vectors, and its time derivatives, as a weighted sum
 * of five consecutive knots.
 */
#include "wrappers/calibration/spline/rd_spline.h"

#include "wrappers/calibration/spline/internal/spline_segment.h"

namespace rigcal {

using namespace spline_internal;

RdSpline<3, 5, double>::RdSpline(std::int64_t dt_ns, std::int64_t start_t_ns)
    : dt_ns_(dt_ns), start_t_ns_(start_t_ns) {
  fillInversePowers(dt_ns_, pow_inv_dt_);
}

// Each segment needs five knots, so six knots from time 0 at 10 ns spacing end at (6 − 4)·10 − 1 =
// 19. With four knots the result lies before the start.
std::int64_t RdSpline<3, 5, double>::maxTimeNs() const {
  return start_t_ns_ + (static_cast<std::int64_t>(knots_.size()) - (N - 1)) * dt_ns_ - 1;
}

template <int Derivative>
RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate(std::int64_t time_ns,
                                                              JacobianStruct* J) const {
  static_assert(Derivative >= 0 && Derivative < N, "derivative order of an order-5 spline");
  const Segment segment =
      locateSegment(time_ns, start_t_ns_, dt_ns_, knots_.size(), __PRETTY_FUNCTION__);
  // The basis is differentiated by u, so each derivative order brings in a factor 1/dt, in
  // seconds.
  const Vector5d weights =
      pow_inv_dt_[Derivative] * (plainBlendingMatrix() * powerBasis(Derivative, segment.u));
  VecD result = VecD::Zero();
  for (int i = 0; i < N; ++i) result += weights[i] * knots_[segment.s + i];
  if (J != nullptr) {
    J->start_idx = static_cast<std::size_t>(segment.s);
    // The value is linear in the knots, so each weight is itself the derivative by its knot, times
    // the identity.
    for (int i = 0; i < N; ++i) J->knot_jacobians[i] = weights[i];
  }
  return result;
}

// The template body lives in this source file, so callers can link just the orders instantiated
// here: 0, 1 and 2.
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<0>(std::int64_t,
                                                                          JacobianStruct*) const;
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<1>(std::int64_t,
                                                                          JacobianStruct*) const;
template RdSpline<3, 5, double>::VecD RdSpline<3, 5, double>::evaluate<2>(std::int64_t,
                                                                          JacobianStruct*) const;

}  // namespace rigcal
