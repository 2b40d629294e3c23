#ifndef QUORLIS_SLAM_OPTIMIZATION_LOSSES_H
#define QUORLIS_SLAM_OPTIMIZATION_LOSSES_H

namespace slam {

// The robust loss of one residual block with squared norm s, and how an evaluator hands the block
// to an evaluation context: the cost is rho, the residual r becomes residualScaling r, and every
// Jacobian block J becomes sqrtRho1 (J - alphaSqNorm r (rᵀJ)).
template <class Scalar>
struct LossValue {
  // The cost contribution: the robustified half squared norm.
  Scalar rho;
  Scalar residualScaling;
  Scalar sqrtRho1;
  Scalar alphaSqNorm;

  // Without derivatives: only rho, and sqrtRho1 = 1e-100 (0 in single precision); the other two
  // are NaN and must not be read.
  static LossValue fromValue(Scalar rho);
  // With the first and second derivatives rho1 and rho2 of the robust function at s.
  static LossValue fromDerivatives(Scalar rho, Scalar s, Scalar rho1, Scalar rho2);
};

extern template struct LossValue<float>;
extern template struct LossValue<double>;

// rho = s / 2.
LossValue<float> squaredLossFloat(bool withDerivatives, float s);
LossValue<double> squaredLossDouble(bool withDerivatives, double s);

// Huber loss with threshold c in residual units: s / 2 inside s < c², c sqrt(s) - c² / 2 from
// the boundary on.
LossValue<float> huberLossFloat(bool withDerivatives, float s, float c);
LossValue<double> huberLossDouble(bool withDerivatives, double s, double c);

}  // namespace slam

#endif
