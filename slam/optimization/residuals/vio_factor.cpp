/*
 * Evaluates a 26-row linear factor r = A y + b, where y is built from two key-frame states, with
 * Jacobians derived by hand. The kernel fills y by rotating world vectors into frame i, multiplies
 * by the stored square-root matrix, adds the offset, and stops there when no Jacobian is
 * requested. Otherwise it applies the chain rule to column slices of A, which is why the row
 * offsets of y double as column offsets of A. The block evaluator passes this kernel to
 * evaluateByKernel together with the block widths.
 */
#include "slam/optimization/residuals/vio_factor.h"

#include "slam/optimization/residuals/internal/two_frame_factor.h"

namespace slam {
namespace {

// Length of y and of the residual: 2 tilt rows plus eight groups of 3, so 2 + 8 * 3 = 26.
constexpr int kRows = 26;

// Rows of the factor vector.
enum FactorRows {
  // A start is the previous start plus the previous width. The first four groups, rows 0 to 10,
  // must stay contiguous and ahead of ROTATION, because the Jacobian by orientation i takes them
  // as one slice of 11 columns of A.
  TILT = 0,
  POSITION_CHANGE = 2,
  VELOCITY_CHANGE = 5,
  VELOCITY_I = 8,
  ROTATION = 11,
  GYRO_BIAS_I = 14,
  ACC_BIAS_I = 17,
  GYRO_BIAS_J = 20,
  ACC_BIAS_J = 23,
};
// Offsets inside a velocity-and-biases block.
enum Values { VELOCITY = 0, GYRO_BIAS = 3, ACC_BIAS = 6 };

}  // namespace

template <class Scalar>
void vioFactorResidualKernel(const ProblemAdapter::ResidualBlock::VioFactor& record,
                             const std::array<const double*, 6>& values, Scalar residual[26],
                             const std::array<Scalar*, 6>& jacobians) {
  using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
  using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;
  const StoredMatrix<Scalar, kRows, kRows> a =
      storedMatrix<Scalar, kRows, kRows>(record.sqrtInformation.data());
  const Eigen::Matrix<Scalar, 3, 2> basis =
      Eigen::Map<const Eigen::Matrix<double, 3, 2>>(record.gravityBasis.data())
          .template cast<Scalar>();
  const double* stateI = values[2];
  const double* stateJ = values[5];

  // The derivatives of rho are read only in the two orientation branches below, so they are
  // requested only for those outputs.
  const bool orientationJacobian = jacobians[1] || jacobians[4];
  const TwoFrameRotations<Scalar> rotations(values[1], values[4],
                                            quaternionAt<Scalar>(record.referenceRotation.data()),
                                            orientationJacobian);
  const Vector3 positionChange = differenceOf<Scalar>(values[3], values[0]);
  const Vector3 velocityI = vectorAt<Scalar, 3>(stateI + VELOCITY);
  const Vector3 velocityChange = vectorAt<Scalar, 3>(stateJ + VELOCITY) - velocityI;
  const Vector3 down = worldDown<Scalar>();

  Eigen::Matrix<Scalar, kRows, 1> y;
  y.template segment<2>(TILT) = basis.transpose() * rotations.intoFrameI(down);
  y.template segment<3>(POSITION_CHANGE) = rotations.intoFrameI(positionChange);
  y.template segment<3>(VELOCITY_CHANGE) = rotations.intoFrameI(velocityChange);
  y.template segment<3>(VELOCITY_I) = rotations.intoFrameI(velocityI);
  y.template segment<3>(ROTATION) = rotations.rho;
  y.template segment<3>(GYRO_BIAS_I) = vectorAt<Scalar, 3>(stateI + GYRO_BIAS);
  y.template segment<3>(ACC_BIAS_I) = vectorAt<Scalar, 3>(stateI + ACC_BIAS);
  y.template segment<3>(GYRO_BIAS_J) = vectorAt<Scalar, 3>(stateJ + GYRO_BIAS);
  y.template segment<3>(ACC_BIAS_J) = vectorAt<Scalar, 3>(stateJ + ACC_BIAS);
  // Written before the early return, so a call with null Jacobian outputs still gets its residual.
  Eigen::Map<Eigen::Matrix<Scalar, kRows, 1>>{residual} =
      a * y + Eigen::Map<const Eigen::Matrix<double, kRows, 1>>(record.offset.data())
                  .template cast<Scalar>();

  bool anyJacobian = false;
  for (const Scalar* jacobian : jacobians) anyJacobian = anyJacobian || jacobian;
  if (!anyJacobian) return;

  const HomogeneousRotation<Scalar> rotationI(rotations.qi);
  const Matrix3 inverseRotation = rotationI.matrix.transpose();
  const auto positionColumns = a.template middleCols<3>(POSITION_CHANGE);
  const auto velocityChangeColumns = a.template middleCols<3>(VELOCITY_CHANGE);
  const auto velocityColumns = a.template middleCols<3>(VELOCITY_I);
  const auto rotationColumns = a.template middleCols<3>(ROTATION);
  using Jacobian3 = Eigen::Map<ContextMatrix<Scalar, kRows, 3>>;
  using Jacobian4 = Eigen::Map<ContextMatrix<Scalar, kRows, 4>>;
  using Jacobian9 = Eigen::Map<ContextMatrix<Scalar, kRows, 9>>;

  if (jacobians[0]) Jacobian3{jacobians[0]} = -positionColumns * inverseRotation;
  if (jacobians[1]) {
    // ∂y/∂q_i column by column: the rotated vectors through D_cᵀ, the rotation rows through ρ.
    Eigen::Matrix<Scalar, 11, 4> rotated;
    // Component c of q_i changes R_iᵀ v by (∂R/∂q_c)ᵀ v. Stacking tilt, position change, velocity
    // change and velocity gives 2 + 3 + 3 + 3 = 11 rows, in the order of FactorRows.
    for (int c = 0; c < 4; ++c) {
      const Matrix3 derivativeTransposed = rotationI.derivative(c).transpose();
      rotated.col(c) << basis.transpose() * (derivativeTransposed * down),
          derivativeTransposed * positionChange, derivativeTransposed * velocityChange,
          derivativeTransposed * velocityI;
    }
    Jacobian4{jacobians[1]} =
        a.template leftCols<11>() * rotated + rotationColumns * rotations.rhoByOrientationI();
  }
  if (jacobians[2]) {
    Jacobian9 j(jacobians[2]);
    // v_i enters y twice, negatively in the velocity change and positively on its own, hence the
    // difference of the two column groups.
    j.template leftCols<3>() = (velocityColumns - velocityChangeColumns) * inverseRotation;
    // The biases appear in y unchanged, so their derivative is the identity and the columns of A
    // are already the Jacobian.
    j.template middleCols<3>(GYRO_BIAS) = a.template middleCols<3>(GYRO_BIAS_I);
    j.template middleCols<3>(ACC_BIAS) = a.template middleCols<3>(ACC_BIAS_I);
  }
  if (jacobians[3]) Jacobian3{jacobians[3]} = positionColumns * inverseRotation;
  // q_j occurs in y only through rho; the rotated vectors depend on q_i alone.
  if (jacobians[4]) Jacobian4{jacobians[4]} = rotationColumns * rotations.rhoByOrientationJ();
  if (jacobians[5]) {
    Jacobian9 j(jacobians[5]);
    j.template leftCols<3>() = velocityChangeColumns * inverseRotation;
    j.template middleCols<3>(GYRO_BIAS) = a.template middleCols<3>(GYRO_BIAS_J);
    j.template middleCols<3>(ACC_BIAS) = a.template middleCols<3>(ACC_BIAS_J);
  }
}

template <class Scalar>
Scalar evaluateVioFactorBlock(const ProblemAdapter::ResidualBlock::VioFactor& record, int firstRow,
                              const double* state, const VariableBlock* const* variables,
                              EvaluationContext<Scalar>* context) {
  // The widths must keep the order in which the kernel indexes values and jacobians: position,
  // orientation and velocity-and-biases of i, then of j.
  return evaluateByKernel<Scalar, kRows, 3, 4, 9, 3, 4, 9>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 6>& values, Scalar* residual,
          const std::array<Scalar*, 6>& jacobians) {
        vioFactorResidualKernel(record, values, residual, jacobians);
      });
}

#define QUORLIS_INSTANTIATE_VIO_FACTOR(Scalar)                                                 \
  template void vioFactorResidualKernel(const ProblemAdapter::ResidualBlock::VioFactor&,       \
                                        const std::array<const double*, 6>&, Scalar*,          \
                                        const std::array<Scalar*, 6>&);                        \
  template Scalar evaluateVioFactorBlock(const ProblemAdapter::ResidualBlock::VioFactor&, int, \
                                         const double*, const VariableBlock* const*,           \
                                         EvaluationContext<Scalar>*);

// The templates are defined in a source file, so other translation units can link only against the
// scalar types instantiated here.
QUORLIS_INSTANTIATE_VIO_FACTOR(float)
QUORLIS_INSTANTIATE_VIO_FACTOR(double)

#undef QUORLIS_INSTANTIATE_VIO_FACTOR

}  // namespace slam
