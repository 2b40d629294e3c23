/*
 * Computes robust costs and the factors that rescale a residual block, so that a plain
 * least-squares solver minimizes the robust cost. Each loss works out its value and, on request,
 * two derivatives, which fromDerivatives turns into scalings.
 */
#include "slam/optimization/losses.h"

#include <cmath>
#include <limits>

namespace slam {
namespace {

// 1 + 2 s rho2 / rho1, in the loss's own precision.
template <class Scalar>
Scalar correctionRadicand(Scalar s, Scalar rho1, Scalar rho2) {
  return Scalar(1) + Scalar(2) * s * rho2 / rho1;
}

template <class Scalar>
LossValue<Scalar> squaredLoss(bool withDerivatives, Scalar s) {
  const Scalar rho = s / Scalar(2);
  return withDerivatives ? LossValue<Scalar>::fromDerivatives(rho, s, Scalar(1), Scalar(0))
                         : LossValue<Scalar>::fromValue(rho);
}

template <class Scalar>
LossValue<Scalar> huberLoss(bool withDerivatives, Scalar s, Scalar c) {
  if (s < c * c) return squaredLoss(withDerivatives, s);
  const Scalar r = std::sqrt(s);
  // For c = 1, s = 4: r = 2 and rho = 1.5, where the squared loss gives 2. At s = c² both give c²
  // / 2, so the cost has no jump.
  const Scalar rho = Scalar(0.5) * (Scalar(2) * c) * (r - c / Scalar(2));
  if (!withDerivatives) return LossValue<Scalar>::fromValue(rho);
  // rho1 and rho2 are derivatives of 2 rho with respect to s, which is why the squared loss passes
  // 1 and 0.
  const Scalar rho1 = c / r;
  const Scalar rho2 = -c / (Scalar(2) * r * s);
  return LossValue<Scalar>::fromDerivatives(rho, s, rho1, rho2);
}

}  // namespace

template <class Scalar>
LossValue<Scalar> LossValue<Scalar>::fromValue(Scalar rho) {
  const Scalar unset = std::numeric_limits<Scalar>::quiet_NaN();
  return {rho, unset, static_cast<Scalar>(1e-100), unset};
}

template <class Scalar>
LossValue<Scalar> LossValue<Scalar>::fromDerivatives(Scalar rho, Scalar s, Scalar rho1,
                                                     Scalar rho2) {
  const Scalar sqrtRho1 = std::sqrt(rho1);
  // Squared and Huber losses with positive c end here, as their rho2 is never positive: the
  // Jacobian is only scaled. The test on s also guards the division by s below.
  if (s == Scalar(0) || rho2 <= Scalar(0)) return {rho, sqrtRho1, sqrtRho1, Scalar(0)};
  // alpha is the smaller root of ½α² - α - (rho2 / rho1) s = 0; it and the two quotients are
  // formed in double precision in both forms.
  const double alpha = 1.0 - std::sqrt(static_cast<double>(correctionRadicand(s, rho1, rho2)));
  const Scalar residualScaling = static_cast<Scalar>(sqrtRho1 / (1.0 - alpha));
  const Scalar alphaSqNorm = static_cast<Scalar>(alpha / s);
  return {rho, residualScaling, sqrtRho1, alphaSqNorm};
}

template struct LossValue<float>;
template struct LossValue<double>;

LossValue<float> squaredLossFloat(bool withDerivatives, float s) {
  return squaredLoss(withDerivatives, s);
}
LossValue<double> squaredLossDouble(bool withDerivatives, double s) {
  return squaredLoss(withDerivatives, s);
}
LossValue<float> huberLossFloat(bool withDerivatives, float s, float c) {
  return huberLoss(withDerivatives, s, c);
}
LossValue<double> huberLossDouble(bool withDerivatives, double s, double c) {
  return huberLoss(withDerivatives, s, c);
}

}  // namespace slam
