/*
 * Computes the 15 weighted residual values that tie two key-frame states through one inertial
 * sample, and their derivatives by six variable blocks. evaluateImuFactorBlock passes
 * imuFactorResidual as the kernel to evaluateByKernel, which looks up the current values, provides
 * Jacobian buffers for free variables and hands the results to the context. The kernel forms the
 * whole residual first, because the Jacobians reuse its scales, quaternions and log derivative.
 * Nothing is kept between calls.
 */
#include "slam/optimization/residuals/imu_factor.h"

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

constexpr int kRows = 15;

// Row offsets of the residual's triples and value offsets inside a velocity-and-biases block.
enum Rows {
  POSITION_ROWS = 0,
  VELOCITY_ROWS = 3,
  ROTATION_ROWS = 6,
  ACC_BIAS_ROWS = 9,
  GYRO_BIAS_ROWS = 12
};
// The stored block puts the gyroscope bias before the accelerometer bias, while the residual rows
// put them the other way round. Row offsets and value offsets are therefore not interchangeable.
enum Values { VELOCITY = 0, GYRO_BIAS = 3, ACC_BIAS = 6 };

// b - a for 3 values, each rounded to Scalar first.
template <class Scalar>
Vector3<Scalar> roundedDifference(const double* b, const double* a) {
  return vectorAt<Scalar, 3>(b) - vectorAt<Scalar, 3>(a);
}

}  // namespace

template <class Scalar>
void imuFactorResidual(const ProblemAdapter::ResidualBlock::ImuFactor& record,
                       const NoiseWeights& weights, const std::array<const double*, 6>& values,
                       Scalar residualValues[15], const std::array<Scalar*, 6>& jacobians) {
  // The interval and both bias noises become divisors below, so they must be nonzero for the
  // residual to stay finite.
  const auto dt = static_cast<Scalar>(record.deltaTime);
  const auto gravity = static_cast<Scalar>(weights.gravity);
  const auto positionWeight = static_cast<Scalar>(weights.imuNoiseWeightMax);
  const auto velocityWeight = static_cast<Scalar>(weights.imuNoiseWeightA);
  const auto rotationWeight = static_cast<Scalar>(weights.imuNoiseWeightB);
  const auto accBiasNoise = static_cast<Scalar>(weights.imuDriftA);
  const auto gyroBiasNoise = static_cast<Scalar>(weights.imuDriftB);
  const Vector3<Scalar> angularVelocity =
      Eigen::Map<const Eigen::Vector3f>(record.angularVelocity.data()).template cast<Scalar>();
  const Vector3<Scalar> acceleration =
      Eigen::Map<const Eigen::Vector3f>(record.acceleration.data()).template cast<Scalar>();

  // Entries 0 to 2 of values and jacobians belong to frame i and entries 3 to 5 to frame j, each
  // as position, orientation, velocity and biases.
  const double* stateI = values[2];
  const double* stateJ = values[5];
  const std::array<Scalar, 4> qi = quaternionAt<Scalar>(values[1]);
  const std::array<Scalar, 4> qj = quaternionAt<Scalar>(values[4]);
  const std::array<Scalar, 4> qiConjugate = conjugateOf(qi);
  const Vector3<Scalar> velocityI = vectorAt<Scalar, 3>(stateI + VELOCITY);
  const Vector3<Scalar> gyroBiasI = vectorAt<Scalar, 3>(stateI + GYRO_BIAS);
  const Vector3<Scalar> accBiasI = vectorAt<Scalar, 3>(stateI + ACC_BIAS);
  Eigen::Map<Eigen::Matrix<Scalar, kRows, 1>> residual(residualValues);

  const Scalar positionScale = positionWeight / dt;
  // Positions are subtracted in double before rounding, which matters in single precision far from
  // the origin. For 100000.01 and 100000.00 this gives about 0.01, whereas rounding first would
  // give 0.0078125, the float spacing there.
  residual.template segment<3>(POSITION_ROWS) =
      positionScale * (differenceOf<Scalar>(values[3], values[0]) - dt * velocityI);

  const Vector3<Scalar> specificForce = acceleration - accBiasI;
  Vector3<Scalar> worldForce;
  rotateByQuaternion(worldForce.data(), qj.data(), specificForce.data());
  // A level, unbiased sensor at rest reads (0, 0, g), so this leaves zero, which agrees with an
  // unchanged velocity.
  worldForce[2] -= gravity;
  residual.template segment<3>(VELOCITY_ROWS) =
      velocityWeight *
      (roundedDifference<Scalar>(stateJ + VELOCITY, stateI + VELOCITY) * (Scalar(1) / dt) -
       worldForce);

  Scalar relative[4];
  quaternionProduct(relative, qiConjugate.data(), qj.data());
  Vector3<Scalar> angle;
  Scalar logJacobian[12];
  // Only the two orientation blocks use the log derivative. Otherwise logJacobian stays
  // uninitialized and must not be read outside those branches.
  const bool orientationJacobian = jacobians[1] || jacobians[4];
  quaternionLog(angle.data(), relative, orientationJacobian ? logJacobian : nullptr);
  // Division by dt turns the angle error into a rate error. With dt = 0.1, an angle of 0.03 and a
  // corrected rate of 0.2, it is (0.03 - 0.02) / 0.1 = 0.1 before weighting.
  residual.template segment<3>(ROTATION_ROWS) =
      (angle - dt * (angularVelocity - gyroBiasI)) * (Scalar(1) / dt) * rotationWeight;

  residual.template segment<3>(ACC_BIAS_ROWS) =
      roundedDifference<Scalar>(stateJ + ACC_BIAS, stateI + ACC_BIAS) * (Scalar(1) / accBiasNoise);
  residual.template segment<3>(GYRO_BIAS_ROWS) =
      roundedDifference<Scalar>(stateJ + GYRO_BIAS, stateI + GYRO_BIAS) *
      (Scalar(1) / gyroBiasNoise);

  using Jacobian3 = Eigen::Map<ContextMatrix<Scalar, kRows, 3>>;
  using Jacobian4 = Eigen::Map<ContextMatrix<Scalar, kRows, 4>>;
  using Jacobian9 = Eigen::Map<ContextMatrix<Scalar, kRows, 9>>;
  const Matrix3<Scalar> identity = Matrix3<Scalar>::Identity();
  const Eigen::Map<const Eigen::Matrix<Scalar, 3, 4>> logDerivative(logJacobian);
  const Scalar rotationScale = rotationWeight / dt;
  // Conjugation as a matrix, diag(-1, -1, -1, 1): the stored order is x, y, z, w, so only the last
  // component keeps its sign.
  Matrix4<Scalar> conjugation = Matrix4<Scalar>::Identity();
  conjugation.diagonal().template head<3>().setConstant(Scalar(-1));

  if (jacobians[0]) {
    Jacobian3 j(jacobians[0]);
    // evaluateByKernel supplies uninitialized storage, so every block is cleared before its
    // nonzero rows are written.
    j.setZero();
    j.template middleRows<3>(POSITION_ROWS) = -positionScale * identity;
  }
  if (jacobians[1]) {
    Jacobian4 j(jacobians[1]);
    j.setZero();
    Matrix4<Scalar> right;
    quaternionRightProductMatrix(right.data(), qj.data());
    // Chain rule from right to left: conjugate q_i, multiply by q_j on the right, then take the
    // log. The result has 4 columns, one per stored component; the reduction to 3 tangent columns
    // happens later in addVariableJacobian.
    j.template middleRows<3>(ROTATION_ROWS) = rotationScale * logDerivative * right * conjugation;
  }
  if (jacobians[2]) {
    Jacobian9 j(jacobians[2]);
    j.setZero();
    Matrix3<Scalar> rotationJ;
    quaternionToRotationMatrix(rotationJ.data(), qj.data());
    // The interval cancels here: (positionWeight / dt) * -dt is -positionWeight.
    j.template block<3, 3>(POSITION_ROWS, VELOCITY) = -positionWeight * identity;
    j.template block<3, 3>(VELOCITY_ROWS, VELOCITY) = -(velocityWeight / dt) * identity;
    // Positive because the bias is subtracted from the acceleration and the rotated result is
    // subtracted again. The gyroscope bias entry below is positive for the same reason, and its dt
    // cancels too.
    j.template block<3, 3>(VELOCITY_ROWS, ACC_BIAS) = velocityWeight * rotationJ;
    j.template block<3, 3>(ROTATION_ROWS, GYRO_BIAS) = rotationWeight * identity;
    j.template block<3, 3>(ACC_BIAS_ROWS, ACC_BIAS) = -(Scalar(1) / accBiasNoise) * identity;
    j.template block<3, 3>(GYRO_BIAS_ROWS, GYRO_BIAS) = -(Scalar(1) / gyroBiasNoise) * identity;
  }
  if (jacobians[3]) {
    Jacobian3 j(jacobians[3]);
    j.setZero();
    j.template middleRows<3>(POSITION_ROWS) = positionScale * identity;
  }
  if (jacobians[4]) {
    Jacobian4 j(jacobians[4]);
    j.setZero();
    Scalar rotationJ[9];
    Scalar derivatives[36];
    quaternionToRotationMatrixWithJacobian(rotationJ, qj.data(), derivatives);
    // derivatives holds four column-major 3x3 matrices, one per quaternion component, so the one
    // for z (c = 2) starts at element 18. Each multiplies the bias-corrected acceleration; gravity
    // is constant and drops out.
    for (int c = 0; c < 4; ++c) {
      j.template block<3, 1>(VELOCITY_ROWS, c) =
          -velocityWeight *
          (Eigen::Map<const Matrix3<Scalar>>(derivatives + 9 * c) * specificForce);
    }
    // q_j enters the relative rotation directly as the right factor, so no conjugation matrix is
    // needed here.
    Matrix4<Scalar> left;
    quaternionLeftProductMatrix(left.data(), qiConjugate.data());
    j.template middleRows<3>(ROTATION_ROWS) = rotationScale * logDerivative * left;
  }
  // The sample is corrected with the biases of i alone, so the biases of j appear only in the bias
  // difference rows, and the position and rotation rows stay zero.
  if (jacobians[5]) {
    Jacobian9 j(jacobians[5]);
    j.setZero();
    j.template block<3, 3>(VELOCITY_ROWS, VELOCITY) = (velocityWeight / dt) * identity;
    j.template block<3, 3>(ACC_BIAS_ROWS, ACC_BIAS) = (Scalar(1) / accBiasNoise) * identity;
    j.template block<3, 3>(GYRO_BIAS_ROWS, GYRO_BIAS) = (Scalar(1) / gyroBiasNoise) * identity;
  }
}

template <class Scalar>
Scalar evaluateImuFactorBlock(const ProblemAdapter::ResidualBlock::ImuFactor& record,
                              const NoiseWeights& weights, int firstRow, const double* state,
                              const VariableBlock* const* variables,
                              EvaluationContext<Scalar>* context) {
  // The sizes must follow the order of the variables array, since they fix both the buffer offsets
  // and the column counts: 15 rows times 32 columns in total.
  return evaluateByKernel<Scalar, kRows, 3, 4, 9, 3, 4, 9>(
      variables, firstRow, state, context,
      [&](const std::array<const double*, 6>& values, Scalar* residual,
          const std::array<Scalar*, 6>& jacobians) {
        imuFactorResidual(record, weights, values, residual, jacobians);
      });
}

// Both templates are defined in this source file, so each scalar type used elsewhere needs an
// instantiation through this macro.
#define QUORLIS_INSTANTIATE_IMU_FACTOR(Scalar)                                              \
  template void imuFactorResidual(const ProblemAdapter::ResidualBlock::ImuFactor&,          \
                                  const NoiseWeights&, const std::array<const double*, 6>&, \
                                  Scalar*, const std::array<Scalar*, 6>&);                  \
  template Scalar evaluateImuFactorBlock(const ProblemAdapter::ResidualBlock::ImuFactor&,   \
                                         const NoiseWeights&, int, const double*,           \
                                         const VariableBlock* const*, EvaluationContext<Scalar>*);

QUORLIS_INSTANTIATE_IMU_FACTOR(float)
QUORLIS_INSTANTIATE_IMU_FACTOR(double)

#undef QUORLIS_INSTANTIATE_IMU_FACTOR

}  // namespace slam
