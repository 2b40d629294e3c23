#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_IMU_FACTOR_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_IMU_FACTOR_H

#include <array>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"

namespace slam {

// One IMU sample (ω, a) held constant between key frames i and j, Δt apart; 15 rows weighted by
// the noise weights (w_p, w_v, w_r the position, velocity and rotation weights, σ_a, σ_g the bias
// noises, g the gravity magnitude, ẑ up):
//   (w_p/Δt) (p_j - p_i - Δt v_i)
//   w_v ((v_j - v_i)/Δt - R(q_j)(a - b_a,i) + g ẑ)
//   (w_r/Δt) (log(q_i* ⊗ q_j) - Δt (ω - b_g,i))
//   (b_a,j - b_a,i)/σ_a,  (b_g,j - b_g,i)/σ_g.
// The acceleration is rotated with the orientation of j and the biases of i correct both
// measurements. Blocks: position, orientation, velocity-and-biases of i, then of j. The cost is
// |r|², not halved.

// The residual and, for each non-null output, the row-major 15 x (3, 4, 9, 3, 4, 9) Jacobian by
// the stored values of the six blocks, whose values are `values`.
template <class Scalar>
void imuFactorResidual(const ProblemAdapter::ResidualBlock::ImuFactor& record,
                       const NoiseWeights& weights, const std::array<const double*, 6>& values,
                       Scalar residual[15], const std::array<Scalar*, 6>& jacobians);

template <class Scalar>
Scalar evaluateImuFactorBlock(const ProblemAdapter::ResidualBlock::ImuFactor& record,
                              const NoiseWeights& weights, int firstRow, const double* state,
                              const VariableBlock* const* variables,
                              EvaluationContext<Scalar>* context);

}  // namespace slam

#endif
