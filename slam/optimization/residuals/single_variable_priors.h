#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_SINGLE_VARIABLE_PRIORS_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_SINGLE_VARIABLE_PRIORS_H

#include <array>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"

// Evaluators of the residual kinds that act on one variable. Each takes the stored record, the
// block's first residual row, the packed state, the block's variable (a fixed variable is read
// from the caller's storage) and the noise weights, feeds the context when one is given, and
// returns the cost |r|² (not halved). Jacobian blocks have the variable's tangent size of columns.
// The single-precision forms round differences of values formed in double; the double forms
// widen the records' single-precision fields.

namespace slam {

// r = W (x - mean).
template <class Scalar>
Scalar evaluateVector3Prior(const ProblemAdapter::Vector3Prior& record, int firstRow,
                            const double* state, const VariableBlock& variable,
                            const NoiseWeights& weights, EvaluationContext<Scalar>* context);

// r = W (x - mean), component by component also for an orientation.
template <class Scalar>
Scalar evaluateVector4Prior(const ProblemAdapter::Vector4Prior& record, int firstRow,
                            const double* state, const VariableBlock& variable,
                            const NoiseWeights& weights, EvaluationContext<Scalar>* context);

// r = W Bᵀ R(q)ᵀ d: the world direction d seen from the orientation, projected on the two axes.
// Also with a fixed variable the context is told of the residual. The kernel writes the residual
// and, when asked for, the row-major 2x4 Jacobian by the stored values of q.
template <class Scalar>
void gravityPriorResidual(const ProblemAdapter::ResidualBlock::GravityPrior& record,
                          const std::array<const double*, 1>& values, Scalar residual[2],
                          const std::array<Scalar*, 1>& jacobians);

template <class Scalar>
Scalar evaluateGravityPrior(const ProblemAdapter::ResidualBlock::GravityPrior& record, int firstRow,
                            const double* state, const VariableBlock& variable,
                            const NoiseWeights& weights, EvaluationContext<Scalar>* context);

// r = auxWeightScaled z(q ⊗ reference*): about half the rotation angle from the reference about
// the world vertical. Also with a fixed variable the context is told of the residual. The kernel
// writes the residual and, when asked for, the 1x4 Jacobian by the stored values of q.
template <class Scalar>
void gaugeFixResidual(const ProblemAdapter::ResidualBlock::GaugeFixConstraint& record,
                      const NoiseWeights& weights, const std::array<const double*, 1>& values,
                      Scalar residual[1], const std::array<Scalar*, 1>& jacobians);

template <class Scalar>
Scalar evaluateGaugeFixConstraint(const ProblemAdapter::ResidualBlock::GaugeFixConstraint& record,
                                  int firstRow, const double* state, const VariableBlock& variable,
                                  const NoiseWeights& weights, EvaluationContext<Scalar>* context);

// r = D x with the velocity-and-biases (or velocity-only) prior weight D: a zero mean.
template <class Scalar>
Scalar evaluateVelocityAndBiasesPrior(const ProblemAdapter::VelocityAndBiasesPrior& record,
                                      int firstRow, const double* state,
                                      const VariableBlock& variable, const NoiseWeights& weights,
                                      EvaluationContext<Scalar>* context);

}  // namespace slam

#endif
