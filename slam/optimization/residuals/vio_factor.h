#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_VIO_FACTOR_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_VIO_FACTOR_H

#include <array>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/problem_adapter.h"

// The condensed information of a marginalization between key frames i and j: r = A y + b (26
// rows) over the factor vector of the two states (e = (0, 0, -1) down, R_i = R(q_i)):
//   y = (Mᵀ R_iᵀ e, R_iᵀ (p_j - p_i), R_iᵀ (v_j - v_i), R_iᵀ v_i, ½ log(q_ref* ⊗ q_i* ⊗ q_j),
//        b_g,i, b_a,i, b_g,j, b_a,j).
// Blocks: position, orientation, velocity-and-biases of i, then of j. The cost is |r|², not
// halved.

namespace slam {

// The residual and, for each non-null output, the row-major 26 x (3, 4, 9, 3, 4, 9) Jacobian by
// the stored values of the six blocks, whose values are `values`.
template <class Scalar>
void vioFactorResidualKernel(const ProblemAdapter::ResidualBlock::VioFactor& record,
                             const std::array<const double*, 6>& values, Scalar residual[26],
                             const std::array<Scalar*, 6>& jacobians);

template <class Scalar>
Scalar evaluateVioFactorBlock(const ProblemAdapter::ResidualBlock::VioFactor& record, int firstRow,
                              const double* state, const VariableBlock* const* variables,
                              EvaluationContext<Scalar>* context);

}  // namespace slam

#endif
