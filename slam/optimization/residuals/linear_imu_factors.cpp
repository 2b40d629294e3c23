/*
 * Evaluates the 15 residuals of two IMU factors as a constant plus a matrix times a stacked vector
 * x, then cuts the requested Jacobian blocks out of the same matrix. Both kernels first turn the
 * two orientations into rotation offsets from the factor's references, then stack x, write the
 * residuals and fill the blocks whose output pointer is set. Position, velocity and bias blocks
 * are copies or sums of matrix columns; an orientation block also goes through the derivative of
 * its offset. The order in which x is stacked must match the column order of the matrix.
 */
#include "slam/optimization/residuals/linear_imu_factors.h"

#include <Eigen/Core>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/recovered_imu_factor.h"

namespace slam {
namespace {

constexpr int kRows = 15;

using Vector3 = Eigen::Vector3d;
using Residual = Eigen::Matrix<double, kRows, 1>;
// Row-major view of a caller's buffer. The factor matrices are mapped column-major, so assigning
// through this view also reorders the elements.
template <int Cols>
using Jacobian = Eigen::Map<Eigen::Matrix<double, kRows, Cols, Eigen::RowMajor>>;

// Blocks of the parameter list.
enum Blocks { POSITION_A = 0, ORIENTATION_A, STATE_A, POSITION_B, ORIENTATION_B, STATE_B };
// Offsets inside a velocity-and-biases block.
enum Values { VELOCITY = 0, GYRO_BIAS = 3, ACC_BIAS = 6 };

// θ(q, reference) and, when asked for, its 3x4 derivative by the components of q.
struct RotationOffset {
  Vector3 value;
  // Filled only when the constructor is given withJacobian, and otherwise left uninitialized;
  // chain() reads it, so call chain() only under the same condition.
  Eigen::Matrix<double, 3, 4> jacobian;

  RotationOffset(const double* q, const std::array<double, 4>& reference, bool withJacobian) {
    relativeRotationLog(value.data(), q, reference.data(),
                        withJacobian ? jacobian.data() : nullptr);
  }

  // The 15x4 Jacobian (the three factor columns at `columns` times this derivative), row-major.
  void chain(double* out, const double* columns) const {
    // One output column per quaternion component: element (r, c) of the row-major 15x4 block is
    // out[4 * r + c], hence the start at out + c and the step of 4.
    for (int c = 0; c < 4; ++c)
      fillPointJacobianColumnImu(out + c, 4, columns, jacobian.col(c).data());
  }
};

Eigen::Map<const Vector3> vectorAt(const double* values) {
  return Eigen::Map<const Vector3>(values);
}

}  // namespace

void fullLinearImuFactorResidual(const vek::FullLinearImuFactor& factor,
                                 const std::array<const double*, 6>& values, double residual[15],
                                 const std::array<double*, 6>& jacobians) {
  using Matrix15 = Eigen::Matrix<double, kRows, kRows>;
  // Column-major, so column k starts at element 15 * k of the raw data; the orientation blocks
  // below rely on this.
  const Eigen::Map<const Matrix15> jacobianA(factor.jacobianA.data());
  const Eigen::Map<const Matrix15> jacobianB(factor.jacobianB.data());
  const RotationOffset offsetA(values[ORIENTATION_A], factor.referenceRotationA,
                               jacobians[ORIENTATION_A] != nullptr);
  const RotationOffset offsetB(values[ORIENTATION_B], factor.referenceRotationB,
                               jacobians[ORIENTATION_B] != nullptr);
  // Each half stacks position at 0..2, rotation offset at 3..5 and velocity-and-biases at 6..14,
  // which fixes the column ranges used for the Jacobians.
  Residual xa, xb;
  xa << vectorAt(values[POSITION_A]), offsetA.value,
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[STATE_A]);
  xb << vectorAt(values[POSITION_B]), offsetB.value,
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(values[STATE_B]);
  Eigen::Map<Residual>{residual} =
      Eigen::Map<const Residual>(factor.offset.data()) + jacobianA * xa + jacobianB * xb;

  if (jacobians[POSITION_A]) Jacobian<3>{jacobians[POSITION_A]} = jacobianA.leftCols<3>();
  // The rotation columns are 3..5, so the three factor columns start at element 3 * 15 = 45.
  if (jacobians[ORIENTATION_A])
    offsetA.chain(jacobians[ORIENTATION_A], jacobianA.data() + 3 * kRows);
  // The last nine columns, 15 - 9 = 6 onwards, already have the order of the stored block and need
  // no rearranging.
  if (jacobians[STATE_A]) Jacobian<9>{jacobians[STATE_A]} = jacobianA.rightCols<9>();
  if (jacobians[POSITION_B]) Jacobian<3>{jacobians[POSITION_B]} = jacobianB.leftCols<3>();
  if (jacobians[ORIENTATION_B])
    offsetB.chain(jacobians[ORIENTATION_B], jacobianB.data() + 3 * kRows);
  if (jacobians[STATE_B]) Jacobian<9>{jacobians[STATE_B]} = jacobianB.rightCols<9>();
}

// Positions enter x only through their difference, so moving both key frames by the same vector
// leaves the residuals unchanged.
void normalizedLinearImuFactorResidual(const vek::NormalizedLinearImuFactor& factor,
                                       const std::array<const double*, 6>& values,
                                       double residual[15],
                                       const std::array<double*, 6>& jacobians) {
  // Columns of the factor matrix.
  enum Columns {
    ROTATION_A = 0,
    GYRO_BIAS_A = 3,
    ACC_BIAS_A = 6,
    ROTATION_B = 9,
    GYRO_BIAS_B = 12,
    ACC_BIAS_B = 15,
    POSITION_CHANGE = 18,
    VELOCITY_CHANGE = 21,
  };
  const Eigen::Map<const Eigen::Matrix<double, kRows, 24>> m(factor.residualMatrix.data());
  const double dt = factor.deltaTime;
  const RotationOffset offsetA(values[ORIENTATION_A], factor.referenceRotationA,
                               jacobians[ORIENTATION_A] != nullptr);
  const RotationOffset offsetB(values[ORIENTATION_B], factor.referenceRotationB,
                               jacobians[ORIENTATION_B] != nullptr);
  const double* stateA = values[STATE_A];
  const double* stateB = values[STATE_B];
  const Vector3 velocityA = vectorAt(stateA + VELOCITY);

  // Eight groups of three, in the order of Columns. Changing one without the other would pair
  // values with the wrong matrix columns.
  Eigen::Matrix<double, 24, 1> x;
  x << offsetA.value, vectorAt(stateA + GYRO_BIAS), vectorAt(stateA + ACC_BIAS), offsetB.value,
      vectorAt(stateB + GYRO_BIAS), vectorAt(stateB + ACC_BIAS),
      vectorAt(values[POSITION_B]) - vectorAt(values[POSITION_A]) - dt * velocityA,
      vectorAt(stateB + VELOCITY) - velocityA;
  Eigen::Map<Residual>{residual} = Eigen::Map<const Residual>(factor.offset.data()) + m * x;

  const auto positionColumns = m.middleCols<3>(POSITION_CHANGE);
  const auto velocityColumns = m.middleCols<3>(VELOCITY_CHANGE);
  // Position a enters the position change with a minus sign, so its block is the negated columns
  // that position b gets unchanged.
  if (jacobians[POSITION_A]) Jacobian<3>{jacobians[POSITION_A]} = -positionColumns;
  if (jacobians[ORIENTATION_A])
    offsetA.chain(jacobians[ORIENTATION_A], m.data() + ROTATION_A * kRows);
  if (jacobians[STATE_A]) {
    Jacobian<9> j(jacobians[STATE_A]);
    // Velocity a appears in two groups of x, as -dt * v_a and as -v_a, so both contributions add
    // up. With dt = 0.1 the block is -(0.1 * positionColumns + velocityColumns).
    j.leftCols<3>() = -(dt * positionColumns + velocityColumns);
    j.middleCols<3>(GYRO_BIAS) = m.middleCols<3>(GYRO_BIAS_A);
    j.middleCols<3>(ACC_BIAS) = m.middleCols<3>(ACC_BIAS_A);
  }
  if (jacobians[POSITION_B]) Jacobian<3>{jacobians[POSITION_B]} = positionColumns;
  if (jacobians[ORIENTATION_B])
    offsetB.chain(jacobians[ORIENTATION_B], m.data() + ROTATION_B * kRows);
  // Reorders matrix columns into the stored order of the block: 21..23 go to velocity at 0, 12..14
  // to gyro bias at 3 and 15..17 to accelerometer bias at 6.
  if (jacobians[STATE_B]) {
    Jacobian<9> j(jacobians[STATE_B]);
    j.leftCols<3>() = velocityColumns;
    j.middleCols<3>(GYRO_BIAS) = m.middleCols<3>(GYRO_BIAS_B);
    j.middleCols<3>(ACC_BIAS) = m.middleCols<3>(ACC_BIAS_B);
  }
}

}  // namespace slam
