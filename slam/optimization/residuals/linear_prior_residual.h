#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_LINEAR_PRIOR_RESIDUAL_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_LINEAR_PRIOR_RESIDUAL_H

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/linear_prior.h"

namespace slam {

// The prior over `count` variables in list order, linear in their differences Δ from the
// linearization point: x - x̄ for a vector, ½ log(x̄* ⊗ x) for an orientation (half-angle units,
// as the solver's increments). Fixed variables contribute their Δ but no Jacobian.
//
// Square-root form: r = r₀ + M Δ, handed over as one-row residuals starting at `firstRow`; the
// cost is |r|². Information form (H, b, its variables all free): exactly H and b at Δ = 0; away
// from it, as the square-root equivalent with J = ∂Δ/∂δ, the information JᵀHJ and the
// right-hand side Jᵀ(b - HΔ), for the cost ΔᵀHΔ - 2bᵀΔ. Any other kind fails with "x:878".
template <class Scalar>
Scalar evaluateLinearPrior(const LinearPrior& prior, int firstRow, const double* state,
                           const VariableBlock* const* variables, int count,
                           EvaluationContext<Scalar>* context);

}  // namespace slam

#endif
