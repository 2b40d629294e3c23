#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_REPROJECTION_RESIDUALS_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_REPROJECTION_RESIDUALS_H

#include <array>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/losses.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"

// Camera observations of map points, the only residual kinds with a robust loss. A world point p
// seen from a body pose (t_b, q_b) through a body-to-camera transform (t_c, q_c) has camera
// coordinates x = R(q_c) R(q_b)ᵀ (p - t_b) + t_c; the camera looks along +z.
//
// The evaluators return the robust cost rho(|r|²) (½|r|² with the trivial loss): the Huber loss
// with the weights' robustLossThreshold c when c > 0, else the trivial loss. With a context they
// hand over the scaled residual and the loss-corrected Jacobian blocks.

namespace slam {

// r = W (x₀/z - m₀, x₁/z - m₁), x first moved by the rolling-shutter correction
// x += u (ω × x + v) when `motion` is given and the time offset u is not 0. For each non-null
// output the row-major 2 x (3, 4, 3, 3, 4) Jacobian by the stored values of t_b, q_b, p, t_c, q_c.
// The t_c and q_c blocks leave the correction out (the ones the problem relies on); q_b's
// rotation comes from the homogeneous formula when its Jacobian is asked for. No test on z.
template <class Scalar>
void reprojectionErrorResidual(const ProblemAdapter::ResidualBlock::ReprojectionError& record,
                               const std::array<const double*, 5>& values, Scalar residual[2],
                               const std::array<Scalar*, 5>& jacobians);

// g = A x with A the record's rayRotation and the fixed body-to-camera transform; with h = g₂ and
// ι = 1/g₂, or h = ε and ι = 1/ε when g₂ <= ε (ε = 0.001 in single precision, NaN included):
// r = W (g₀/h, g₁/h, ι - ι_m). The row-major 3 x (3, 4, 3) Jacobians of t_b, q_b, p are those of
// the unclamped expressions at the actual g₂ (at ε where g₂ is exactly 0).
template <class Scalar>
void reprojectionErrorWithDepthResidual(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth& record,
    const std::array<const double*, 3>& values, Scalar residual[3],
    const std::array<Scalar*, 3>& jacobians);

template <class Scalar>
Scalar evaluateReprojectionError(const ProblemAdapter::ResidualBlock::ReprojectionError& record,
                                 int firstRow, const double* state,
                                 const VariableBlock* const* variables, const NoiseWeights& weights,
                                 EvaluationContext<Scalar>* context);

template <class Scalar>
Scalar evaluateReprojectionErrorWithDepth(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth& record, int firstRow,
    const double* state, const VariableBlock* const* variables, const NoiseWeights& weights,
    EvaluationContext<Scalar>* context);

// Hands one Rows x Cols Jacobian block (row-major, by the variable's stored values) to the
// context: through the variable's parameterization Jacobian for a rotation, then corrected for
// the loss with the raw residual r: J' = sqrtRho1 (J - alphaSqNorm r rᵀJ).
template <class Scalar, int Rows, int Cols>
void addCorrectedJacobianBlock(EvaluationContext<Scalar>& context, const LossValue<Scalar>& loss,
                               const Scalar* residual, const VariableBlock& variable,
                               const Scalar* jacobian);

}  // namespace slam

#endif
