#ifndef QUORLIS_SLAM_OPTIMIZATION_LINEAR_PRIOR_H
#define QUORLIS_SLAM_OPTIMIZATION_LINEAR_PRIOR_H

#include <cstdint>

#include <Eigen/Core>

namespace slam {

// A Gaussian prior over an ordered list of variables, linear in their tangent coordinates around
// the values at which it was made. Variable k of the list owns its tangent size of columns after
// those of the variables before it, and its ambient size of entries of linearizationPoint.
struct LinearPrior {
  // Values of `kind`; any other value is refused where the prior is evaluated.
  static constexpr std::int32_t kInformationForm = 0;
  static constexpr std::int32_t kSquareRootForm = 1;

  std::int32_t kind = kInformationForm;
  // Information form: H (n x n). Square-root form: M (m x n), the residual's Jacobian.
  Eigen::MatrixXd matrix;
  // Information form: b (n), the reduced right-hand side, the negative gradient of half the
  // squared residuals. Square-root form: r₀ (m), the residual at the linearization point.
  Eigen::VectorXd vector;
  // The variables' values at linearization, ambient sizes in list order.
  Eigen::VectorXd linearizationPoint;

  // Turns an information-form prior (H, b) into the square-root form (Lᵀ, -L⁻¹b) with H = L Lᵀ,
  // whose cost |r₀ + M Δ|² is ΔᵀHΔ - 2bᵀΔ + |r₀|². Returns false when the prior is not in
  // information form or its sizes disagree (record untouched), or when H has no Cholesky
  // factor, or an entry of the result is NaN or exceeds 1e20 in magnitude (record partly
  // converted, kind unchanged). The linearization point is not touched.
  bool toSquareRootForm();
};

}  // namespace slam

#endif
