/*
 * Computes the residuals and Jacobians of relative-pose constraints between two poses, in a plain
 * six-row kind and a robust seven-row kind with a switch value. The plain kernel forms the
 * translation and rotation errors, multiplies them by the weight matrix, and derives each
 * requested block from the same formulas. The robust kernel calls the plain one into local
 * storage, scales the result by the switch value and appends one row. The two evaluate functions
 * plug these kernels into evaluateByKernel, which is given the row count and the block sizes.
 */
#include "slam/optimization/residuals/pose_graph_constraints.h"

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/internal/block_evaluation.h"

namespace slam {
namespace {

template <class Scalar>
using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
template <class Scalar>
using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;
template <class Scalar>
using Matrix4 = Eigen::Matrix<Scalar, 4, 4>;

// The rows of a plain constraint and the parameter blocks it shares with the robust kind.
constexpr int kPlainRows = 6;
constexpr int kRobustRows = 7;
// Stored sizes of p_a, q_a, p_b and q_b, 14 columns in total. The robust kind adds the switch
// value as a fifth block of size 1.
constexpr int kPoseBlockSizes[4] = {3, 4, 3, 4};

// Matrix L(q) with L(q) p = q ⊗ p. It turns a quaternion product into a linear map of its right
// factor, which is then the derivative by that factor.
template <class Scalar>
Matrix4<Scalar> leftProduct(const Scalar q[4]) {
  Matrix4<Scalar> out;
  quaternionLeftProductMatrix(out.data(), q);
  return out;
}

// The counterpart for the left factor: R(q) p = p ⊗ q.
template <class Scalar>
Matrix4<Scalar> rightProduct(const Scalar q[4]) {
  Matrix4<Scalar> out;
  quaternionRightProductMatrix(out.data(), q);
  return out;
}

// The derivative of the conjugate by the quaternion.
template <class Scalar>
Matrix4<Scalar> conjugation() {
  // Components are ordered x, y, z, w, so conjugating negates the first three and keeps the last.
  return Eigen::Matrix<Scalar, 4, 1>(-1, -1, -1, 1).asDiagonal();
}

}  // namespace

template <class Scalar>
bool poseGraphResidual(const std::array<double, 3>& translation,
                       const std::array<double, 4>& rotation, const std::array<float, 36>& weight,
                       const std::array<const double*, 4>& values, Scalar residual[6],
                       const std::array<Scalar*, 4>& jacobians) {
  const Vector3<Scalar> d = differenceOf<Scalar>(values[0], values[2]);
  const std::array<Scalar, 4> qa = quaternionAt<Scalar>(values[1]);
  const std::array<Scalar, 4> qb = quaternionAt<Scalar>(values[3]);
  const std::array<Scalar, 4> qbConjugate = conjugateOf(qb);
  const std::array<Scalar, 4> qmConjugate = conjugateOf(quaternionAt<Scalar>(rotation.data()));
  const Vector3<Scalar> measured = vectorAt<Scalar, 3>(translation.data());

  // Translation error in the frame of the measured relative pose.
  Vector3<Scalar> inB;
  rotateByQuaternion(inB.data(), qbConjugate.data(), d.data());
  const Vector3<Scalar> offset = inB - measured;
  Eigen::Matrix<Scalar, 6, 1> error;
  // Writes the first three of the six error entries; the rotation error fills the other three.
  rotateByQuaternion(error.data(), qmConjugate.data(), offset.data());
  // Rotation error: twice the vector part of q_m* ⊗ (q_b* ⊗ q_a).
  Scalar relative[4];
  quaternionProduct(relative, qbConjugate.data(), qa.data());
  Scalar errorQuaternion[4];
  quaternionProduct(errorQuaternion, qmConjugate.data(), relative);
  // For an error angle φ this has length 2 |sin(φ/2)|, close to φ when small: 0.2 rad gives about
  // 0.1997. It peaks at 2 for φ = π and shrinks beyond that, so larger errors do not always cost
  // more.
  for (int i = 0; i < 3; ++i) error[3 + i] = Scalar(2) * errorQuaternion[i];

  // The weights are read column by column: entry (r, c) is weight[r + 6 * c]. The matrix
  // multiplies the error before squaring, so it acts as a square root of the information, and it
  // may mix translation and rotation rows.
  const Eigen::Matrix<Scalar, 6, 6> w =
      Eigen::Map<const Eigen::Matrix<float, 6, 6>>(weight.data()).template cast<Scalar>();
  Eigen::Map<Eigen::Matrix<Scalar, 6, 1>>{residual} = w * error;

  // The positions enter only as p_a - p_b and only in the translation error, so both blocks share
  // one matrix up to sign and its lower three rows stay zero until weighted.
  if (jacobians[0] || jacobians[2]) {
    Matrix3<Scalar> measuredTransposed, bTransposed;
    quaternionToRotationMatrix(measuredTransposed.data(), qmConjugate.data());
    quaternionToRotationMatrix(bTransposed.data(), qbConjugate.data());
    Eigen::Matrix<Scalar, 6, 3> raw = Eigen::Matrix<Scalar, 6, 3>::Zero();
    raw.topRows(3) = measuredTransposed * bTransposed;
    if (jacobians[0]) Eigen::Map<ContextMatrix<Scalar, 6, 3>>{jacobians[0]} = w * raw;
    if (jacobians[2]) Eigen::Map<ContextMatrix<Scalar, 6, 3>>{jacobians[2]} = -(w * raw);
  }
  // Regrouped as (q_m* ⊗ q_b*) ⊗ q_a, the rotation error is linear in q_a, so the derivative is
  // the left-product matrix of the combined quaternion. The translation error does not depend on
  // q_a, hence the zero upper rows.
  if (jacobians[1]) {
    Scalar combined[4];
    quaternionProduct(combined, qmConjugate.data(), qbConjugate.data());
    Eigen::Matrix<Scalar, 6, 4> raw = Eigen::Matrix<Scalar, 6, 4>::Zero();
    raw.bottomRows(3) = Scalar(2) * leftProduct(combined).topRows(3);
    Eigen::Map<ContextMatrix<Scalar, 6, 4>>{jacobians[1]} = w * raw;
  }
  // q_b enters both errors, so all six rows are filled and no zero initialization is needed.
  if (jacobians[3]) {
    Scalar rotationB[9];
    Scalar derivatives[36];
    quaternionToRotationMatrixWithJacobian(rotationB, qb.data(), derivatives);
    Matrix3<Scalar> measuredTransposed;
    quaternionToRotationMatrix(measuredTransposed.data(), qmConjugate.data());
    Eigen::Matrix<Scalar, 3, 4> rotated;
    // The derivatives are four column-major 3x3 matrices of R(q_b), one per component; z, with k =
    // 2, starts at element 18. Each is transposed because the error uses R(q_b)ᵀ.
    for (int k = 0; k < 4; ++k) {
      rotated.col(k) = Eigen::Map<const Matrix3<Scalar>>(derivatives + 9 * k).transpose() * d;
    }
    Eigen::Matrix<Scalar, 6, 4> raw;
    raw.topRows(3) = measuredTransposed * rotated;
    // Read from right to left: conjugate q_b, multiply by q_a on the right, then by q_m* on the
    // left. The top three rows pick the vector part.
    raw.bottomRows(3) = Scalar(2) * (leftProduct(qmConjugate.data()) * rightProduct(qa.data()) *
                                     conjugation<Scalar>())
                                        .topRows(3);
    Eigen::Map<ContextMatrix<Scalar, 6, 4>>{jacobians[3]} = w * raw;
  }
  return true;
}

// The variables must be listed as p_a, q_a, p_b, q_b, because the block sizes and the kernel's
// indices go by position.
template <class Scalar>
Scalar evaluatePoseGraphConstraint(const ProblemAdapter::ResidualBlock::PoseGraphConstraint& record,
                                   int firstRow, const double* state,
                                   const VariableBlock* const* variables,
                                   EvaluationContext<Scalar>* context) {
  return evaluateByKernel<Scalar, kPlainRows, 3, 4, 3, 4>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 4>& values, Scalar* residual,
          const std::array<Scalar*, 4>& jacobians) {
        poseGraphResidual(record.translation, record.rotation, record.weight, values, residual,
                          jacobians);
      });
}

template <class Scalar>
void robustPoseGraphResidual(const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint& record,
                             const std::array<const double*, 5>& values, Scalar residual[7],
                             const std::array<Scalar*, 5>& jacobians) {
  // The plain residual and Jacobians, then scaled into the seven-row outputs.
  Scalar plain[kPlainRows];
  Scalar plainStorage[kPlainRows * 14];
  // Starts as null pointers, so a block the caller did not ask for is not computed by the plain
  // kernel either.
  std::array<Scalar*, 4> plainJacobians{};
  Scalar* next = plainStorage;
  for (int k = 0; k < 4; ++k) {
    if (jacobians[k]) plainJacobians[k] = next;
    // Advances even for a skipped block, so the slots stay fixed at offsets 0, 18, 42 and 60 of
    // the 84 scalars.
    next += kPlainRows * kPoseBlockSizes[k];
  }
  poseGraphResidual<Scalar>(record.translation, record.rotation, record.weight,
                            {values[0], values[1], values[2], values[3]}, plain, plainJacobians);

  const auto s = static_cast<Scalar>(values[4][0]);
  for (int i = 0; i < kPlainRows; ++i) residual[i] = s * plain[i];
  // Formed in double from the rounded s, then rounded once.
  residual[kPlainRows] = static_cast<Scalar>((1.0 - static_cast<double>(s)) *
                                             static_cast<double>(record.switchWeight));
  for (int k = 0; k < 4; ++k) {
    if (!jacobians[k]) continue;
    const int size = kPoseBlockSizes[k];
    // Both buffers are row-major with the same width, so the six plain rows are simply the leading
    // entries. For a quaternion block these are entries 0..23, and entries 24..27 form the last
    // row, which is zero because (1 - s) c does not depend on the poses.
    for (int i = 0; i < kPlainRows * size; ++i) jacobians[k][i] = s * plainJacobians[k][i];
    for (int j = 0; j < size; ++j) jacobians[k][kPlainRows * size + j] = Scalar(0);
  }
  // The derivative by s is the unscaled plain residual and -c. At s = 0 the pose blocks vanish,
  // but this column does not depend on s, so the switch value can still be moved away from zero.
  if (jacobians[4]) {
    for (int i = 0; i < kPlainRows; ++i) jacobians[4][i] = plain[i];
    jacobians[4][kPlainRows] = -static_cast<Scalar>(record.switchWeight);
  }
}

// Expects the switch value as the fifth variable, after the four pose variables in the plain
// order.
template <class Scalar>
Scalar evaluateRobustPoseGraphConstraint(
    const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint& record, int firstRow,
    const double* state, const VariableBlock* const* variables,
    EvaluationContext<Scalar>* context) {
  return evaluateByKernel<Scalar, kRobustRows, 3, 4, 3, 4, 1>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 5>& values, Scalar* residual,
          const std::array<Scalar*, 5>& jacobians) {
        robustPoseGraphResidual(record, values, residual, jacobians);
      });
}

// Lists the templates that other source files may link against. A new public template here needs
// an entry, or its callers fail to link.
#define QUORLIS_INSTANTIATE_POSE_GRAPH_CONSTRAINTS(Scalar)                                      \
  template bool poseGraphResidual(                                                              \
      const std::array<double, 3>&, const std::array<double, 4>&, const std::array<float, 36>&, \
      const std::array<const double*, 4>&, Scalar*, const std::array<Scalar*, 4>&);             \
  template Scalar evaluatePoseGraphConstraint(                                                  \
      const ProblemAdapter::ResidualBlock::PoseGraphConstraint&, int, const double*,            \
      const VariableBlock* const*, EvaluationContext<Scalar>*);                                 \
  template void robustPoseGraphResidual(                                                        \
      const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint&,                          \
      const std::array<const double*, 5>&, Scalar*, const std::array<Scalar*, 5>&);             \
  template Scalar evaluateRobustPoseGraphConstraint(                                            \
      const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint&, int, const double*,      \
      const VariableBlock* const*, EvaluationContext<Scalar>*);

QUORLIS_INSTANTIATE_POSE_GRAPH_CONSTRAINTS(float)
QUORLIS_INSTANTIATE_POSE_GRAPH_CONSTRAINTS(double)

#undef QUORLIS_INSTANTIATE_POSE_GRAPH_CONSTRAINTS

}  // namespace slam
