#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_POSE_PRIORS_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_POSE_PRIORS_H

#include <array>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/problem_adapter.h"

// Priors that anchor one pose (a position p and an orientation q). Costs are |r|², not halved;
// no robust loss applies. The kernels write the residual and, for each non-null output, the
// row-major Jacobian by the stored values of p (3 columns) and q (4 columns), whose values are
// `values`.

namespace slam {

// r = W (R(q_m)ᵀ (p - t_m), 2 vec(q_m* ⊗ q)): the pose error in the frame of the prior pose.
template <class Scalar>
void posePriorResidual(const ProblemAdapter::ResidualBlock::PosePrior& record,
                       const std::array<const double*, 2>& values, Scalar residual[6],
                       const std::array<Scalar*, 2>& jacobians);

template <class Scalar>
Scalar evaluatePosePrior(const ProblemAdapter::ResidualBlock::PosePrior& record, int firstRow,
                         const double* state, const VariableBlock* const* variables,
                         EvaluationContext<Scalar>* context);

// r = W (p + R(q) v - t_m): the world position of the offset point v fixed to the pose.
template <class Scalar>
void absolutePositionPriorResidual(
    const ProblemAdapter::ResidualBlock::AbsolutePositionPrior& record,
    const std::array<const double*, 2>& values, Scalar residual[3],
    const std::array<Scalar*, 2>& jacobians);

template <class Scalar>
Scalar evaluateAbsolutePositionPrior(
    const ProblemAdapter::ResidualBlock::AbsolutePositionPrior& record, int firstRow,
    const double* state, const VariableBlock* const* variables, EvaluationContext<Scalar>* context);

}  // namespace slam

#endif
