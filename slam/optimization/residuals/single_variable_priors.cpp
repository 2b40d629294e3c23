/*
 * Computes weighted residuals on one variable, their Jacobians by its stored values, and the
 * squared norm as cost. The vector and velocity-and-biases priors are linear, so they form weight
 * times difference directly and pass the weight itself on as the Jacobian through handToContext.
 * The gravity and gauge-fix terms depend on a quaternion, stored as x, y, z, w; their kernels
 * write the residual and, if asked, its four derivative columns, and run through evaluateByKernel.
 */
#include "slam/optimization/residuals/single_variable_priors.h"

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/internal/block_evaluation.h"

namespace slam {
namespace {

template <class Scalar, int Rows>
using Vector = Eigen::Matrix<Scalar, Rows, 1>;
template <class Scalar, int Rows, int Cols>
using Matrix = Eigen::Matrix<Scalar, Rows, Cols>;

// A column-major single-precision matrix of a record, in the evaluator's precision.
template <class Scalar, int Rows, int Cols, std::size_t Size>
Matrix<Scalar, Rows, Cols> recordMatrix(const std::array<float, Size>& values) {
  static_assert(Rows * Cols == Size, "record matrix size");
  // Entries run down the columns: for the 3x2 axes of a gravity prior, values 0 to 2 are the first
  // axis and 3 to 5 the second.
  return Eigen::Map<const Eigen::Matrix<float, Rows, Cols>>(values.data()).template cast<Scalar>();
}

// x - mean, formed in double and then rounded.
template <class Scalar, int Size>
Vector<Scalar, Size> difference(const double* x, const double* mean) {
  Vector<Scalar, Size> result;
  // Rounding each operand first would lose small offsets: floats near 1000 are about 6e-5 apart,
  // so x = 1000.00001 against a mean of 1000 would give 0, while this order keeps 1e-5.
  for (int i = 0; i < Size; ++i) result[i] = static_cast<Scalar>(x[i] - mean[i]);
  return result;
}

// Tells the context of one residual block with the raw Jacobian by the variable's stored values
// (times its 4x3 parameterization Jacobian for a rotation); a fixed variable gets no block.
template <class Scalar, int Rows, int Ambient>
void handToContext(EvaluationContext<Scalar>& context, const Vector<Scalar, Rows>& residual,
                   const Matrix<Scalar, Rows, Ambient>& rawJacobian, const VariableBlock& variable,
                   int firstRow) {
  handResidual(context, residual.data(), Rows, firstRow, [&] {
    if (variable.isFixed()) return;
    // The copy reorders the column-major Jacobian into the row-major layout of ContextMatrix; the
    // data of rawJacobian itself would be read transposed, which matters for a weight that is not
    // symmetric.
    const ContextMatrix<Scalar, Rows, Ambient> block = rawJacobian;
    addVariableJacobian<Scalar, Rows>(context, block.data(), Ambient, variable);
  });
}

// The residual is linear in the variable, so the weight is its raw Jacobian at every state. With a
// weight of 2I and x - mean = (1, 0, 0), the residual is (2, 0, 0) and the cost 4.
template <class Scalar, int Size, class Record>
Scalar evaluateVectorPrior(const Record& record, int firstRow, const double* state,
                           const VariableBlock& variable, EvaluationContext<Scalar>* context) {
  const Matrix<Scalar, Size, Size> weight = recordMatrix<Scalar, Size, Size>(record.weight);
  const Vector<Scalar, Size> residual =
      weight * difference<Scalar, Size>(variable.values(state), record.mean.data());
  // A fixed variable still yields its cost, but the context hears nothing of it, not even the
  // residual; the gravity and gauge-fix kinds differ here.
  if (context && !variable.isFixed()) {
    handToContext<Scalar, Size, Size>(*context, residual, weight, variable, firstRow);
  }
  return residual.squaredNorm();
}

}  // namespace

template <class Scalar>
Scalar evaluateVector3Prior(const ProblemAdapter::Vector3Prior& record, int firstRow,
                            const double* state, const VariableBlock& variable, const NoiseWeights&,
                            EvaluationContext<Scalar>* context) {
  return evaluateVectorPrior<Scalar, 3>(record, firstRow, state, variable, context);
}

// Signs count for an orientation: with an identity weight, x = (0, 0, 0, -1) against a mean of (0,
// 0, 0, 1) costs 4, although both are the same rotation.
template <class Scalar>
Scalar evaluateVector4Prior(const ProblemAdapter::Vector4Prior& record, int firstRow,
                            const double* state, const VariableBlock& variable, const NoiseWeights&,
                            EvaluationContext<Scalar>* context) {
  return evaluateVectorPrior<Scalar, 4>(record, firstRow, state, variable, context);
}

template <class Scalar>
void gravityPriorResidual(const ProblemAdapter::ResidualBlock::GravityPrior& record,
                          const std::array<const double*, 1>& values, Scalar residual[2],
                          const std::array<Scalar*, 1>& jacobians) {
  const std::array<Scalar, 4> q = quaternionAt<Scalar>(values[0]);
  // For a unit quaternion the conjugate is the inverse, so rotating by it applies R(q)ᵀ.
  const Scalar conjugate[4] = {-q[0], -q[1], -q[2], q[3]};
  const Vector<Scalar, 3> direction = recordMatrix<Scalar, 3, 1>(record.direction);
  const Matrix<Scalar, 3, 2> axes = recordMatrix<Scalar, 3, 2>(record.axes);
  const Matrix<Scalar, 2, 2> weight = recordMatrix<Scalar, 2, 2>(record.weight);

  // The world direction in the frame of q.
  Vector<Scalar, 3> seen;
  rotateByQuaternion(seen.data(), conjugate, direction.data());
  // Only the components along the two axes count: with unit x and y axes and an identity weight,
  // seen = (0.1, 0, 0.995) gives (0.1, 0).
  Eigen::Map<Vector<Scalar, 2>>{residual} = weight * (axes.transpose() * seen);

  if (!jacobians[0]) return;
  Scalar rotation[9];
  Scalar rotationJacobian[36];
  quaternionToRotationMatrixWithJacobian(rotation, q.data(), rotationJacobian);
  const Matrix<Scalar, 2, 3> projection = weight * axes.transpose();
  Eigen::Map<ContextMatrix<Scalar, 2, 4>> jacobian(jacobians[0]);
  for (int k = 0; k < 4; ++k) {
    // The 36 values are four 3x3 blocks ∂R/∂q_k, so k = 3 starts at 27 and is the derivative by w.
    // The transpose matches the R(q)ᵀ of the residual; the world direction is constant and adds no
    // term.
    const Eigen::Map<const Matrix<Scalar, 3, 3>> derivative(rotationJacobian + 9 * k);
    jacobian.col(k) = projection * (derivative.transpose() * direction);
  }
}

template <class Scalar>
Scalar evaluateGravityPrior(const ProblemAdapter::ResidualBlock::GravityPrior& record, int firstRow,
                            const double* state, const VariableBlock& variable, const NoiseWeights&,
                            EvaluationContext<Scalar>* context) {
  const VariableBlock* variables[1] = {&variable};
  return evaluateByKernel<Scalar, 2, 4>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 1>& values, Scalar* residual,
          const std::array<Scalar*, 1>& jacobians) {
        gravityPriorResidual(record, values, residual, jacobians);
      });
}

template <class Scalar>
void gaugeFixResidual(const ProblemAdapter::ResidualBlock::GaugeFixConstraint& record,
                      const NoiseWeights& weights, const std::array<const double*, 1>& values,
                      Scalar residual[1], const std::array<Scalar*, 1>& jacobians) {
  const std::array<Scalar, 4> q = quaternionAt<Scalar>(values[0]);
  const Scalar reference[4] = {
      -static_cast<Scalar>(record.reference[0]), -static_cast<Scalar>(record.reference[1]),
      -static_cast<Scalar>(record.reference[2]), static_cast<Scalar>(record.reference[3])};
  const auto weight = static_cast<Scalar>(weights.auxWeightScaled);
  // z of q ⊗ reference*, by the product formula.
  const Scalar deltaZ =
      q[3] * reference[2] + q[2] * reference[3] + q[0] * reference[1] - q[1] * reference[0];
  // Zero when q equals a unit reference. From an identity reference, a turn of 0.2 rad about z
  // gives deltaZ = sin(0.1) ≈ 0.0998, while a turn about x or y alone leaves it at 0. Using -q for
  // q flips the sign, which the squared cost does not see.
  residual[0] = weight * deltaZ;

  if (!jacobians[0]) return;
  // q ⊗ reference* = M(reference*) q.
  Scalar right[16];
  quaternionRightProductMatrix(right, reference);
  // Entry 4k + 2 is the z row of column k in the column-major 4x4 matrix. Entries 2, 6, 10 and 14
  // thus hold the factors of q[0] to q[3] in deltaZ: reference[1], -reference[0], reference[3] and
  // reference[2].
  for (int k = 0; k < 4; ++k) jacobians[0][k] = weight * right[4 * k + 2];
}

template <class Scalar>
Scalar evaluateGaugeFixConstraint(const ProblemAdapter::ResidualBlock::GaugeFixConstraint& record,
                                  int firstRow, const double* state, const VariableBlock& variable,
                                  const NoiseWeights& weights, EvaluationContext<Scalar>* context) {
  const VariableBlock* variables[1] = {&variable};
  return evaluateByKernel<Scalar, 1, 4>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 1>& values, Scalar* residual,
          const std::array<Scalar*, 1>& jacobians) {
        gaugeFixResidual(record, weights, values, residual, jacobians);
      });
}

template <class Scalar>
Scalar evaluateVelocityAndBiasesPrior(const ProblemAdapter::VelocityAndBiasesPrior& record,
                                      int firstRow, const double* state,
                                      const VariableBlock& variable, const NoiseWeights& weights,
                                      EvaluationContext<Scalar>* context) {
  float weightValues[81];
  // The record only picks between the two weights; their 9 x 9 = 81 values come from the noise
  // weights and are built anew on each call.
  if (record.velocityOnly != 0) {
    velocityOnlyPriorWeight(weightValues, weights);
  } else {
    velocityAndBiasesPriorWeight(weightValues, weights);
  }
  const Matrix<Scalar, 9, 9> weight =
      Eigen::Map<const Eigen::Matrix<float, 9, 9>>(weightValues).template cast<Scalar>();
  // The record refers to its mean by pointer, so the nine doubles must still be there at
  // evaluation. A null pointer stands for a zero mean and makes the residual the weighted stored
  // values.
  constexpr double kZeroMean[9] = {};
  const Vector<Scalar, 9> residual =
      weight * difference<Scalar, 9>(variable.values(state),
                                     record.mean != nullptr ? record.mean : kZeroMean);
  if (context && !variable.isFixed()) {
    handToContext<Scalar, 9, 9>(*context, residual, weight, variable, firstRow);
  }
  return residual.squaredNorm();
}

// The template bodies exist only in this translation unit, so callers elsewhere link against the
// instances listed here. A new evaluator or scalar type needs its own entry, or its use fails at
// link time.
#define QUORLIS_INSTANTIATE_SINGLE_VARIABLE_PRIORS(Scalar)                                       \
  template Scalar evaluateVector3Prior(const ProblemAdapter::Vector3Prior&, int, const double*,  \
                                       const VariableBlock&, const NoiseWeights&,                \
                                       EvaluationContext<Scalar>*);                              \
  template Scalar evaluateVector4Prior(const ProblemAdapter::Vector4Prior&, int, const double*,  \
                                       const VariableBlock&, const NoiseWeights&,                \
                                       EvaluationContext<Scalar>*);                              \
  template void gravityPriorResidual(const ProblemAdapter::ResidualBlock::GravityPrior&,         \
                                     const std::array<const double*, 1>&, Scalar*,               \
                                     const std::array<Scalar*, 1>&);                             \
  template void gaugeFixResidual(const ProblemAdapter::ResidualBlock::GaugeFixConstraint&,       \
                                 const NoiseWeights&, const std::array<const double*, 1>&,       \
                                 Scalar*, const std::array<Scalar*, 1>&);                        \
  template Scalar evaluateGravityPrior(const ProblemAdapter::ResidualBlock::GravityPrior&, int,  \
                                       const double*, const VariableBlock&, const NoiseWeights&, \
                                       EvaluationContext<Scalar>*);                              \
  template Scalar evaluateGaugeFixConstraint(                                                    \
      const ProblemAdapter::ResidualBlock::GaugeFixConstraint&, int, const double*,              \
      const VariableBlock&, const NoiseWeights&, EvaluationContext<Scalar>*);                    \
  template Scalar evaluateVelocityAndBiasesPrior(const ProblemAdapter::VelocityAndBiasesPrior&,  \
                                                 int, const double*, const VariableBlock&,       \
                                                 const NoiseWeights&, EvaluationContext<Scalar>*);

QUORLIS_INSTANTIATE_SINGLE_VARIABLE_PRIORS(float)
QUORLIS_INSTANTIATE_SINGLE_VARIABLE_PRIORS(double)

#undef QUORLIS_INSTANTIATE_SINGLE_VARIABLE_PRIORS

}  // namespace slam
