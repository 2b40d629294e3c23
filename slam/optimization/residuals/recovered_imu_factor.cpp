/*
 * Evaluates the residual A y + b that ties two IMU states together and, on request, its
 * derivatives by the six stored blocks. The block evaluator passes a lambda to evaluateByKernel,
 * and the lambda forwards the block values and Jacobian pointers to the residual function. That
 * function builds y, writes the residual, then applies the chain rule, A times the derivative of
 * y, to the blocks whose pointer is set. Two column kernels serve the orientation blocks; they
 * address A by raw 15-row column slices, so A has to stay column-major.
 */
#include "slam/optimization/residuals/recovered_imu_factor.h"

#include "slam/optimization/residuals/internal/two_frame_factor.h"

namespace slam {
namespace {

constexpr int kRows = 15;
// The length is 2 + 7 * 3: two rows for the tilt and three for each of the seven other parts.
constexpr int kFactorSize = 23;

// Rows of the factor vector.
enum FactorRows {
  // These rows of y are also column numbers of A. Multiplied by kRows they give the start of a
  // column slice: POSITION_CHANGE starts at a.data() + 15 * 5 = 75.
  TILT = 0,
  ROTATION = 2,
  POSITION_CHANGE = 5,
  VELOCITY_CHANGE = 8,
  GYRO_BIAS_I = 11,
  ACC_BIAS_I = 14,
  GYRO_BIAS_J = 17,
  ACC_BIAS_J = 20,
};
// Offsets inside a velocity-and-biases block.
enum Values { VELOCITY = 0, GYRO_BIAS = 3, ACC_BIAS = 6 };

}  // namespace

// Writes one Jacobian column, not a residual. It assigns instead of adding, so the caller must add
// the rotation part afterwards.
template <class Scalar>
void imuFactorResidualKernel(Scalar* column, const Scalar* positionColumns,
                             const Scalar* velocityColumns, const Scalar* tiltColumns,
                             const Scalar* rotationDerivativeTransposed,
                             const Scalar positionChange[3], const Scalar velocityChange[3],
                             const Scalar* basisTransposed, const Scalar down[3]) {
  using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
  const Eigen::Map<const Eigen::Matrix<Scalar, 3, 3>> derivative(rotationDerivativeTransposed);
  const Vector3 position = derivative * Eigen::Map<const Vector3>(positionChange);
  const Vector3 velocity = derivative * Eigen::Map<const Vector3>(velocityChange);
  const Eigen::Matrix<Scalar, 2, 1> tilt =
      Eigen::Map<const Eigen::Matrix<Scalar, 2, 3>>(basisTransposed) *
      (derivative * Eigen::Map<const Vector3>(down));
  // The stride of 4 steps down one column of a row-major 15x4 array, touching column[0], column[4]
  // and so on up to column[56], and leaves the three other columns alone.
  Eigen::Map<Eigen::Matrix<Scalar, kRows, 1>, 0, Eigen::InnerStride<4>> out(column);
  out = Eigen::Map<const Eigen::Matrix<Scalar, kRows, 3>>(positionColumns) * position +
        Eigen::Map<const Eigen::Matrix<Scalar, kRows, 3>>(velocityColumns) * velocity +
        Eigen::Map<const Eigen::Matrix<Scalar, kRows, 2>>(tiltColumns) * tilt;
}

template <class Scalar>
void fillPointJacobianColumnImu(Scalar* out, int stride, const Scalar* columns, const Scalar v[3]) {
  const Scalar* x = columns;
  const Scalar* y = columns + kRows;
  const Scalar* z = columns + 2 * kRows;
  int row = 0;
  // The pairs start at rows 0, 2, ..., 12, so the loop ends with row = 14.
  for (; row + 1 < kRows; row += 2) {
    out[row * stride] = x[row] * v[0] + y[row] * v[1] + z[row] * v[2];
    out[(row + 1) * stride] = x[row + 1] * v[0] + y[row + 1] * v[1] + z[row + 1] * v[2];
  }
  // Handles the one row left over, row 14. This relies on kRows being odd; with an even count it
  // would access a row past the end.
  out[row * stride] = x[row] * v[0] + y[row] * v[1] + z[row] * v[2];
}

template <class Scalar>
void recoveredImuFactorResidual(const vek::NonLinearRecoveredImuFactor& factor,
                                const std::array<const double*, 6>& values, Scalar residual[15],
                                const std::array<Scalar*, 6>& jacobians) {
  using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
  using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;
  const StoredMatrix<Scalar, kRows, kFactorSize> a =
      storedMatrix<Scalar, kRows, kFactorSize>(factor.residualMatrix.data());
  const Eigen::Matrix<Scalar, 3, 2> basis =
      Eigen::Map<const Eigen::Matrix<double, 3, 2>>(factor.gravityBasis.data())
          .template cast<Scalar>();
  const auto dt = static_cast<Scalar>(factor.deltaTime);
  const double* stateI = values[2];
  const double* stateJ = values[5];

  const bool orientationJacobian = jacobians[1] || jacobians[4];
  const TwoFrameRotations<Scalar> rotations(values[1], values[4],
                                            quaternionAt<Scalar>(factor.referenceRotation.data()),
                                            orientationJacobian);
  const Vector3 velocityI = vectorAt<Scalar, 3>(stateI + VELOCITY);
  // p_j - p_i formed in double, then Δt v_i subtracted in Scalar.
  const Vector3 positionChange = differenceOf<Scalar>(values[3], values[0]) - dt * velocityI;
  const Vector3 velocityChange = vectorAt<Scalar, 3>(stateJ + VELOCITY) - velocityI;
  const Vector3 down = worldDown<Scalar>();

  Eigen::Matrix<Scalar, kFactorSize, 1> y;
  // Two values are enough for the tilt: turning frame i about the vertical leaves the down
  // direction seen from it unchanged, so heading does not enter here.
  y.template segment<2>(TILT) = basis.transpose() * rotations.intoFrameI(down);
  y.template segment<3>(ROTATION) = rotations.rho;
  y.template segment<3>(POSITION_CHANGE) = rotations.intoFrameI(positionChange);
  y.template segment<3>(VELOCITY_CHANGE) = rotations.intoFrameI(velocityChange);
  y.template segment<3>(GYRO_BIAS_I) = vectorAt<Scalar, 3>(stateI + GYRO_BIAS);
  y.template segment<3>(ACC_BIAS_I) = vectorAt<Scalar, 3>(stateI + ACC_BIAS);
  y.template segment<3>(GYRO_BIAS_J) = vectorAt<Scalar, 3>(stateJ + GYRO_BIAS);
  y.template segment<3>(ACC_BIAS_J) = vectorAt<Scalar, 3>(stateJ + ACC_BIAS);
  Eigen::Map<Eigen::Matrix<Scalar, kRows, 1>>{residual} =
      a * y + Eigen::Map<const Eigen::Matrix<double, kRows, 1>>(factor.offset.data())
                  .template cast<Scalar>();

  bool anyJacobian = false;
  for (const Scalar* jacobian : jacobians) anyJacobian = anyJacobian || jacobian;
  // The residual is complete at this point, so a cost-only call skips the rotation derivatives.
  if (!anyJacobian) return;

  const HomogeneousRotation<Scalar> rotationI(rotations.qi);
  const Matrix3 inverseRotation = rotationI.matrix.transpose();
  const auto positionColumns = a.template middleCols<3>(POSITION_CHANGE);
  const auto velocityColumns = a.template middleCols<3>(VELOCITY_CHANGE);
  const auto rotationColumns = a.template middleCols<3>(ROTATION);
  using Jacobian3 = Eigen::Map<ContextMatrix<Scalar, kRows, 3>>;
  using Jacobian4 = Eigen::Map<ContextMatrix<Scalar, kRows, 4>>;
  using Jacobian9 = Eigen::Map<ContextMatrix<Scalar, kRows, 9>>;

  // p_i enters y only through the position change, with derivative -R_iᵀ; hence the minus sign and
  // the three position columns of A.
  if (jacobians[0]) Jacobian3{jacobians[0]} = -positionColumns * inverseRotation;
  if (jacobians[1]) {
    const Eigen::Matrix<Scalar, 2, 3> basisTransposed = basis.transpose();
    for (int c = 0; c < 4; ++c) {
      // The transpose is stored in a named matrix because the kernel takes a raw pointer, which
      // must stay valid for the call.
      const Matrix3 derivativeTransposed = rotationI.derivative(c).transpose();
      imuFactorResidualKernel(jacobians[1] + c, a.data() + kRows * POSITION_CHANGE,
                              a.data() + kRows * VELOCITY_CHANGE, a.data() + kRows * TILT,
                              derivativeTransposed.data(), positionChange.data(),
                              velocityChange.data(), basisTransposed.data(), down.data());
    }
    // q_i also acts on the rotation rows of y. This has to follow the loop, which overwrites the
    // whole block.
    Jacobian4{jacobians[1]} += rotationColumns * rotations.rhoByOrientationI();
  }
  if (jacobians[2]) {
    Jacobian9 j(jacobians[2]);
    // v_i appears twice in y, as -Δt v_i in the position change and as -v_i in the velocity
    // change. With Δt = 0.1, R_i the identity and entries 3 (velocity) and 20 (position) in a row
    // of A, the derivative is -(3 + 0.1 * 20) = -5.
    j.template leftCols<3>() = -(velocityColumns + dt * positionColumns) * inverseRotation;
    // The biases enter y unchanged, so their derivatives are plain copies of columns of A: factor
    // columns 11 to 13 become block columns 3 to 5.
    j.template middleCols<3>(GYRO_BIAS) = a.template middleCols<3>(GYRO_BIAS_I);
    j.template middleCols<3>(ACC_BIAS) = a.template middleCols<3>(ACC_BIAS_I);
  }
  // Only the difference p_j - p_i is used, so this is the block of p_i with the opposite sign.
  if (jacobians[3]) Jacobian3{jacobians[3]} = positionColumns * inverseRotation;
  if (jacobians[4]) {
    const Eigen::Matrix<Scalar, 3, 4> byOrientation = rotations.rhoByOrientationJ();
    for (int c = 0; c < 4; ++c) {
      // q_j occurs in the rotation rows alone, so a single product gives the whole column and
      // nothing is added later.
      fillPointJacobianColumnImu(jacobians[4] + c, 4, a.data() + kRows * ROTATION,
                                 byOrientation.col(c).data());
    }
  }
  if (jacobians[5]) {
    Jacobian9 j(jacobians[5]);
    // Unlike v_i, v_j has no part in the position change, so there is no Δt term.
    j.template leftCols<3>() = velocityColumns * inverseRotation;
    j.template middleCols<3>(GYRO_BIAS) = a.template middleCols<3>(GYRO_BIAS_J);
    j.template middleCols<3>(ACC_BIAS) = a.template middleCols<3>(ACC_BIAS_J);
  }
}

template <class Scalar>
Scalar evaluateRecoveredImuFactorBlock(const vek::NonLinearRecoveredImuFactor& factor, int firstRow,
                                       const double* state, const VariableBlock* const* variables,
                                       EvaluationContext<Scalar>* context) {
  // The first number is the row count; the others are the block sizes in the order in which the
  // residual function indexes values and jacobians. The two orders must change together.
  return evaluateByKernel<Scalar, kRows, 3, 4, 9, 3, 4, 9>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 6>& values, Scalar* residual,
          const std::array<Scalar*, 6>& jacobians) {
        recoveredImuFactorResidual(factor, values, residual, jacobians);
      });
}

// The templates are defined in this source file, so other sources can link just the scalar types
// instantiated here.
#define QUORLIS_INSTANTIATE_RECOVERED_IMU_FACTOR(Scalar)                                        \
  template void recoveredImuFactorResidual(const vek::NonLinearRecoveredImuFactor&,             \
                                           const std::array<const double*, 6>&, Scalar*,        \
                                           const std::array<Scalar*, 6>&);                      \
  template void fillPointJacobianColumnImu(Scalar*, int, const Scalar*, const Scalar*);         \
  template void imuFactorResidualKernel(Scalar*, const Scalar*, const Scalar*, const Scalar*,   \
                                        const Scalar*, const Scalar*, const Scalar*,            \
                                        const Scalar*, const Scalar*);                          \
  template Scalar evaluateRecoveredImuFactorBlock(const vek::NonLinearRecoveredImuFactor&, int, \
                                                  const double*, const VariableBlock* const*,   \
                                                  EvaluationContext<Scalar>*);

QUORLIS_INSTANTIATE_RECOVERED_IMU_FACTOR(float)
QUORLIS_INSTANTIATE_RECOVERED_IMU_FACTOR(double)

#undef QUORLIS_INSTANTIATE_RECOVERED_IMU_FACTOR

}  // namespace slam
