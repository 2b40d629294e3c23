/*
 * Computes residuals and Jacobians for two priors on a single pose: one on the full pose, with six
 * rows, and one on the absolute position of a point offset from the pose, with three. Each kernel
 * forms its error, multiplies it by the weight matrix and fills only the Jacobian blocks whose
 * pointer is set. The evaluate functions pass the kernels to evaluateByKernel, which is given the
 * row count and the block sizes 3 and 4. In both priors the first variable is the position and the
 * second the orientation.
 */
#include "slam/optimization/residuals/pose_priors.h"

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/internal/block_evaluation.h"

namespace slam {
namespace {

template <class Scalar>
using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
template <class Scalar>
using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;

}  // namespace

// Has the form of a relative-pose constraint whose second pose is the identity: the error is
// (R(q_m)ᵀ (p - t_m), 2 vec(q_m* ⊗ q)), with q_m and t_m the prior's rotation and translation.
template <class Scalar>
void posePriorResidual(const ProblemAdapter::ResidualBlock::PosePrior& record,
                       const std::array<const double*, 2>& values, Scalar residual[6],
                       const std::array<Scalar*, 2>& jacobians) {
  const Vector3<Scalar> offset = differenceOf<Scalar>(values[0], record.translation.data());
  const std::array<Scalar, 4> q = quaternionAt<Scalar>(values[1]);
  const std::array<Scalar, 4> priorConjugate =
      conjugateOf(quaternionAt<Scalar>(record.rotation.data()));
  Eigen::Matrix<Scalar, 6, 1> error;
  // Expresses the position error in the axes of the prior orientation, so the first three weight
  // columns refer to those axes and not to the world's.
  rotateByQuaternion(error.data(), priorConjugate.data(), offset.data());
  Scalar errorQuaternion[4];
  quaternionProduct(errorQuaternion, priorConjugate.data(), q.data());
  // About the error angle in radians when small, and at most 2 for unit quaternions, reached at
  // half a turn.
  for (int i = 0; i < 3; ++i) error[3 + i] = Scalar(2) * errorQuaternion[i];
  // The weight is stored in float, column by column, and is not assumed to be symmetric or
  // block-diagonal.
  const Eigen::Matrix<Scalar, 6, 6> w =
      Eigen::Map<const Eigen::Matrix<float, 6, 6>>(record.weight.data()).template cast<Scalar>();
  Eigen::Map<Eigen::Matrix<Scalar, 6, 1>>{residual} = w * error;

  if (jacobians[0]) {
    // The rotation error does not depend on the position, so the lower rows are zero here; the
    // weight may still fill them if it couples the two parts.
    Eigen::Matrix<Scalar, 6, 3> raw = Eigen::Matrix<Scalar, 6, 3>::Zero();
    Matrix3<Scalar> priorTransposed;
    quaternionToRotationMatrix(priorTransposed.data(), priorConjugate.data());
    raw.topRows(3) = priorTransposed;
    Eigen::Map<ContextMatrix<Scalar, 6, 3>>{jacobians[0]} = w * raw;
  }
  if (jacobians[1]) {
    Eigen::Matrix<Scalar, 4, 4> left;
    quaternionLeftProductMatrix(left.data(), priorConjugate.data());
    Eigen::Matrix<Scalar, 6, 4> raw = Eigen::Matrix<Scalar, 6, 4>::Zero();
    // q is the right factor of the error quaternion, so its derivative is the left-product matrix
    // of q_m*, the same for any q. The first three rows are the vector part.
    raw.bottomRows(3) = Scalar(2) * left.topRows(3);
    Eigen::Map<ContextMatrix<Scalar, 6, 4>>{jacobians[1]} = w * raw;
  }
}

template <class Scalar>
Scalar evaluatePosePrior(const ProblemAdapter::ResidualBlock::PosePrior& record, int firstRow,
                         const double* state, const VariableBlock* const* variables,
                         EvaluationContext<Scalar>* context) {
  return evaluateByKernel<Scalar, 6, 3, 4>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 2>& values, Scalar* residual,
          const std::array<Scalar*, 2>& jacobians) {
        posePriorResidual(record, values, residual, jacobians);
      });
}

// The error is p + R(q) offset - position: the offset is given in the body frame, and the record's
// position is where that point should lie.
template <class Scalar>
void absolutePositionPriorResidual(
    const ProblemAdapter::ResidualBlock::AbsolutePositionPrior& record,
    const std::array<const double*, 2>& values, Scalar residual[3],
    const std::array<Scalar*, 2>& jacobians) {
  const std::array<Scalar, 4> q = quaternionAt<Scalar>(values[1]);
  const Vector3<Scalar> offset =
      Eigen::Map<const Eigen::Vector3f>(record.offset.data()).template cast<Scalar>();
  Vector3<Scalar> rotated;
  rotateByQuaternion(rotated.data(), q.data(), offset.data());
  // Each component formed in double and rounded once.
  Vector3<Scalar> error;
  for (int i = 0; i < 3; ++i) {
    // Matters for large coordinates: 4000000.1 - 4000000 keeps about 0.1 in double, while in float
    // 4000000.1 would already have become 4000000. Only the rotated offset comes in at the output
    // precision.
    error[i] =
        static_cast<Scalar>(static_cast<double>(rotated[i]) + values[0][i] - record.position[i]);
  }
  const Matrix3<Scalar> w =
      Eigen::Map<const Eigen::Matrix3f>(record.weight.data()).template cast<Scalar>();
  Eigen::Map<Vector3<Scalar>>{residual} = w * error;

  // The error moves one to one with the position, so the block is the weight itself.
  if (jacobians[0]) Eigen::Map<ContextMatrix<Scalar, 3, 3>>{jacobians[0]} = w;
  if (jacobians[1]) {
    Scalar rotation[9];
    Scalar derivatives[36];
    quaternionToRotationMatrixWithJacobian(rotation, q.data(), derivatives);
    Eigen::Matrix<Scalar, 3, 4> raw;
    for (int k = 0; k < 4; ++k) {
      // Column k is the derivative of R(q) by component k, applied to the offset. It is not
      // transposed, since the offset is rotated by q and not by its conjugate. With a zero offset
      // the whole block is zero and the prior says nothing about the orientation.
      raw.col(k) = Eigen::Map<const Matrix3<Scalar>>(derivatives + 9 * k) * offset;
    }
    Eigen::Map<ContextMatrix<Scalar, 3, 4>>{jacobians[1]} = w * raw;
  }
}

// The list must hold the position first and then the orientation, matching the sizes 3 and 4 that
// follow the row count of 3.
template <class Scalar>
Scalar evaluateAbsolutePositionPrior(
    const ProblemAdapter::ResidualBlock::AbsolutePositionPrior& record, int firstRow,
    const double* state, const VariableBlock* const* variables,
    EvaluationContext<Scalar>* context) {
  return evaluateByKernel<Scalar, 3, 3, 4>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 2>& values, Scalar* residual,
          const std::array<Scalar*, 2>& jacobians) {
        absolutePositionPriorResidual(record, values, residual, jacobians);
      });
}

// The template bodies are visible only in this source file, so each function used elsewhere has to
// be instantiated here for both scalar types.
#define QUORLIS_INSTANTIATE_POSE_PRIORS(Scalar)                                           \
  template void posePriorResidual(const ProblemAdapter::ResidualBlock::PosePrior&,        \
                                  const std::array<const double*, 2>&, Scalar*,           \
                                  const std::array<Scalar*, 2>&);                         \
  template void absolutePositionPriorResidual(                                            \
      const ProblemAdapter::ResidualBlock::AbsolutePositionPrior&,                        \
      const std::array<const double*, 2>&, Scalar*, const std::array<Scalar*, 2>&);       \
  template Scalar evaluatePosePrior(const ProblemAdapter::ResidualBlock::PosePrior&, int, \
                                    const double*, const VariableBlock* const*,           \
                                    EvaluationContext<Scalar>*);                          \
  template Scalar evaluateAbsolutePositionPrior(                                          \
      const ProblemAdapter::ResidualBlock::AbsolutePositionPrior&, int, const double*,    \
      const VariableBlock* const*, EvaluationContext<Scalar>*);

QUORLIS_INSTANTIATE_POSE_PRIORS(float)
QUORLIS_INSTANTIATE_POSE_PRIORS(double)

#undef QUORLIS_INSTANTIATE_POSE_PRIORS

}  // namespace slam
