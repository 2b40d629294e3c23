/*
 * Rewrites a 15-row linear IMU factor in fewer coordinates: first from the 30 of two key frames to
 * 24, with positions and velocities replaced by their differences, then to 23 that ignore a common
 * turn about the vertical. Each step multiplies the old Jacobian by a pseudo-inverse, in closed
 * form first and by QR second, then sets the constant so that matrix times coordinates plus
 * constant gives the residual handed in. The column enums tie the steps together: pose columns are
 * gathered in K_ order and leave in R_ order. Nothing is kept between calls.
 */
#include "slam/optimization/inertial/imu_factor_conversions.h"

#include <cmath>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/inertial/internal/recovered_coordinate_change.h"

// Pairs with the extern template declaration in the header, which stops other units from
// instantiating the class themselves; the 12x11 size is that of Kᵀ below.
template class Eigen::HouseholderQR<Eigen::Matrix<double, 12, 11>>;

namespace slam {
namespace {

constexpr int kRows = 15;

using Vector3 = Eigen::Vector3d;
using Matrix3 = Eigen::Matrix3d;
using Matrix4 = Eigen::Matrix4d;
using Residual = Eigen::Matrix<double, kRows, 1>;

// Offsets inside a velocity-and-biases record.
enum Values { VELOCITY = 0, GYRO_BIAS = 3, ACC_BIAS = 6 };
// Columns of a key frame's 15 coordinates in a full linear factor.
enum FullColumns {
  F_POSITION = 0,
  F_ROTATION = 3,
  F_VELOCITY = 6,
  F_GYRO_BIAS = 9,
  F_ACC_BIAS = 12
};
// Columns of the normalized linear model.
enum NormalizedColumns {
  N_ROTATION_A = 0,
  N_GYRO_BIAS_A = 3,
  N_ACC_BIAS_A = 6,
  N_ROTATION_B = 9,
  N_GYRO_BIAS_B = 12,
  N_ACC_BIAS_B = 15,
  N_POSITION_CHANGE = 18,
  N_VELOCITY_CHANGE = 21,
};
// Columns of the nonlinear recovered model; its first 11 are the pose coordinates y.
enum RecoveredColumns {
  // Tilt has only two columns, so later groups do not start at multiples of three: 2 + 3 + 3 + 3 =
  // 11 pose coordinates, then four biases of 3 make 23.
  R_TILT = 0,
  R_ROTATION = 2,
  R_POSITION_CHANGE = 5,
  R_VELOCITY_CHANGE = 8,
  R_GYRO_BIAS_A = 11,
  R_ACC_BIAS_A = 14,
  R_GYRO_BIAS_B = 17,
  R_ACC_BIAS_B = 20,
};
constexpr int kPoseCoordinates = 11;
// Columns of the coordinate change K: rotation offsets of a and b, Δp, Δv of the normalized model.
enum SourcePoseColumns {
  K_ROTATION_A = 0,
  K_ROTATION_B = 3,
  K_POSITION_CHANGE = 6,
  K_VELOCITY_CHANGE = 9
};

Eigen::Map<const Vector3> vectorAt(const double* values) {
  return Eigen::Map<const Vector3>(values);
}

// Eigen stores the coefficients as x, y, z, w, the order conjugate() relies on. The pointer
// reaches into the pose and is valid only as long as the pose is.
const double* quaternionOf(const util::Transform& pose) { return pose.rotation.coeffs().data(); }

Eigen::Vector4d conjugate(const double* q) { return {-q[0], -q[1], -q[2], q[3]}; }

// Δp = p_b - p_a - Δt v_a and Δv = v_b - v_a, world frame.
template <class Factor>
void differences(const ImuFactorConversionInput<Factor>& input, Vector3& positionChange,
                 Vector3& velocityChange) {
  const double dt = input.timeSpan;
  const Vector3 velocityA = vectorAt(input.stateA + VELOCITY);
  // No gravity term is taken out. Along one axis, Δt = 0.5, p_a = 1, p_b = 3 and v_a = 2 give Δp =
  // 3 - 1 - 1 = 1.
  positionChange = input.poseB->translation - input.poseA->translation - dt * velocityA;
  velocityChange = vectorAt(input.stateB + VELOCITY) - velocityA;
}

// Derivative of the four quaternion coordinates by the three rotation offsets at q; multiplied on
// the right of a Jacobian by q, it gives the Jacobian by the offsets.
Eigen::Matrix<double, 4, 3> plusJacobian(const std::array<double, 4>& q) {
  Eigen::Matrix<double, 4, 3> out;
  quaternionPlusJacobian(out.data(), q.data());
  return out;
}

}  // namespace

// Builds K, the derivative of y by the source's pose coordinates. y stacks the tilt (basis vectors
// dotted with R_aᵀ down), the vector part of q_ref* ⊗ q_a* ⊗ q_b, R_aᵀ Δp and R_aᵀ Δv. q_ref is
// recomputed here from the two orientations exactly as the caller does, so both must keep the same
// formula.
Eigen::Matrix<double, 11, 12> recoveredCoordinateChange(const RecoveredLinearizationPoint& point) {
  const double* qa = point.orientationA;
  const double* qb = point.orientationB;
  const Eigen::Vector4d qaConjugate = conjugate(qa);
  Eigen::Vector4d reference;
  quaternionProduct(reference.data(), qaConjugate.data(), qb);
  const Eigen::Vector4d referenceConjugate = conjugate(reference.data());
  const Vector3 down(0, 0, -1);

  // ∂y/∂q_a with q_a as four free coordinates.
  Matrix3 rotation;
  // Four column-major 3x3 matrices, one derivative of R per coordinate of q_a, hence the stride of
  // 9 in the loop.
  double rotationDerivatives[36];
  quaternionToRotationMatrixWithJacobian(rotation.data(), qa, rotationDerivatives);
  Matrix4 left, right;
  quaternionLeftProductMatrix(left.data(), referenceConjugate.data());
  quaternionRightProductMatrix(right.data(), qb);
  // Conjugation is linear in the coordinates of q_a, so its derivative is just this diagonal; the
  // fixed quaternions on either side become a left and a right product matrix.
  const Eigen::Vector4d conjugation(-1, -1, -1, 1);
  const Eigen::Matrix<double, 3, 4> relativeByA =
      (left * right * conjugation.asDiagonal()).topRows<3>();
  Eigen::Matrix<double, kPoseCoordinates, 4> byOrientationA;
  for (int k = 0; k < 4; ++k) {
    const Eigen::Map<const Matrix3> derivative(rotationDerivatives + 9 * k);
    const Vector3 downDerivative = derivative.transpose() * down;
    // q_a moves all 11 coordinates, since each is expressed in frame a. The order of the entries
    // has to follow the R_ columns.
    byOrientationA.col(k) << point.basis[0].dot(downDerivative), point.basis[1].dot(downDerivative),
        relativeByA.col(k), derivative.transpose() * point.positionChange,
        derivative.transpose() * point.velocityChange;
  }
  // ∂y/∂q_b: only the relative rotation, through L(q_ref* ⊗ q_a*).
  Eigen::Vector4d relativeA;
  quaternionProduct(relativeA.data(), referenceConjugate.data(), qaConjugate.data());
  Matrix4 relativeLeft;
  quaternionLeftProductMatrix(relativeLeft.data(), relativeA.data());

  Eigen::Matrix<double, kPoseCoordinates, 12> change =
      Eigen::Matrix<double, kPoseCoordinates, 12>::Zero();
  // The chain is taken at the source's references, not at q_a and q_b, because the source's
  // rotation columns are derivatives by offsets from those references.
  change.middleCols<3>(K_ROTATION_A) = byOrientationA * plusJacobian(*point.referenceA);
  change.block<3, 3>(R_ROTATION, K_ROTATION_B) =
      relativeLeft.topRows<3>() * plusJacobian(*point.referenceB);
  // R_aᵀ Δp is linear in Δp, so its derivative is R_aᵀ itself, and likewise for Δv. Blocks left
  // unwritten are true zeros: Δp and Δv affect neither tilt nor relative rotation.
  change.block<3, 3>(R_POSITION_CHANGE, K_POSITION_CHANGE) = rotation.transpose();
  change.block<3, 3>(R_VELOCITY_CHANGE, K_VELOCITY_CHANGE) = rotation.transpose();
  return change;
}

void toNormalizedLinearImuFactor(const ImuFactorConversionInput<vek::FullLinearImuFactor>& input,
                                 vek::NormalizedLinearImuFactor& out) {
  using Matrix15 = Eigen::Matrix<double, kRows, kRows>;
  const vek::FullLinearImuFactor& source = *input.factor;
  const Eigen::Map<const Matrix15> ja(source.jacobianA.data());
  const Eigen::Map<const Matrix15> jb(source.jacobianB.data());
  out.referenceRotationA = source.referenceRotationA;
  out.referenceRotationB = source.referenceRotationB;
  Eigen::Map<Eigen::Matrix<double, kRows, 24>> m(out.residualMatrix.data());
  // Rotations and biases are the same coordinates in both models, so their columns carry over;
  // only the 12 position and velocity columns are folded into 6.
  m.middleCols<3>(N_ROTATION_A) = ja.middleCols<3>(F_ROTATION);
  m.middleCols<3>(N_GYRO_BIAS_A) = ja.middleCols<3>(F_GYRO_BIAS);
  m.middleCols<3>(N_ACC_BIAS_A) = ja.middleCols<3>(F_ACC_BIAS);
  m.middleCols<3>(N_ROTATION_B) = jb.middleCols<3>(F_ROTATION);
  m.middleCols<3>(N_GYRO_BIAS_B) = jb.middleCols<3>(F_GYRO_BIAS);
  m.middleCols<3>(N_ACC_BIAS_B) = jb.middleCols<3>(F_ACC_BIAS);

  // Per axis, (p_a, p_b, v_a, v_b) enter the differences through C = [(-1, 1, -Δt, 0),
  // (0, 0, -1, 1)] (columns); its pseudo-inverse in closed form, rows for Δp and Δv.
  const double dt = input.timeSpan;
  // 4 + Δt² is the determinant of C Cᵀ, so the division stays finite even for Δt = 0. With Δt = 1,
  // scale is 0.2, positionRow is (-0.4, 0.4, -0.2, -0.2) and velocityRow (0.2, -0.2, -0.4, 0.6);
  // putting positionRow through C gives Δp = 0.4 + 0.4 + 0.2 = 1 and Δv = 0.2 - 0.2 = 0.
  const double scale = 1.0 / (4.0 + dt * dt);
  const double positionRow[4] = {-2 * scale, 2 * scale, -dt * scale, -dt * scale};
  const double velocityRow[4] = {dt * scale, -dt * scale, -2 * scale, (2 + dt * dt) * scale};
  for (int k = 0; k < 3; ++k) {
    m.col(N_POSITION_CHANGE + k) =
        positionRow[0] * ja.col(F_POSITION + k) + positionRow[1] * jb.col(F_POSITION + k) +
        positionRow[2] * ja.col(F_VELOCITY + k) + positionRow[3] * jb.col(F_VELOCITY + k);
    m.col(N_VELOCITY_CHANGE + k) =
        velocityRow[0] * ja.col(F_POSITION + k) + velocityRow[1] * jb.col(F_POSITION + k) +
        velocityRow[2] * ja.col(F_VELOCITY + k) + velocityRow[3] * jb.col(F_VELOCITY + k);
  }

  Vector3 positionChange, velocityChange;
  differences(input, positionChange, velocityChange);
  // Rotation offsets enter as zero, so the residual handed in has to belong to the source's
  // reference orientations. The entries follow the N_ columns.
  Eigen::Matrix<double, 24, 1> x0;
  x0 << Vector3::Zero(), vectorAt(input.stateA + GYRO_BIAS), vectorAt(input.stateA + ACC_BIAS),
      Vector3::Zero(), vectorAt(input.stateB + GYRO_BIAS), vectorAt(input.stateB + ACC_BIAS),
      positionChange, velocityChange;
  Eigen::Map<Residual>(out.offset.data()) = Eigen::Map<const Residual>(input.residual) - m * x0;
  out.deltaTime = input.timeSpan;
}

void toNonLinearRecoveredImuFactor(
    const ImuFactorConversionInput<vek::NormalizedLinearImuFactor>& input,
    vek::NonLinearRecoveredImuFactor& out) {
  const vek::NormalizedLinearImuFactor& source = *input.factor;
  const double* qa = quaternionOf(*input.poseA);
  const double* qb = quaternionOf(*input.poseB);
  const Eigen::Vector4d qaConjugate = conjugate(qa);

  Eigen::Vector4d reference;
  quaternionProduct(reference.data(), qaConjugate.data(), qb);
  const Vector3 down(0, 0, -1);
  Vector3 downInA;
  rotateByQuaternion(downInA.data(), qaConjugate.data(), down.data());
  Vector3 g1, g2;
  // Both directions are perpendicular to downInA, which makes the tilt zero at the given q_a; y0
  // below depends on that.
  gravityTangentBasis(downInA.data(), g1.data(), g2.data());

  Vector3 positionChange, velocityChange;
  differences(input, positionChange, velocityChange);

  // K has more columns than rows because turning both frames, Δp and Δv together about the
  // vertical leaves y unchanged. Its transpose is therefore the tall matrix to factorise, and the
  // result is transposed back when it is applied.
  const Eigen::Matrix<double, kPoseCoordinates, 12> change =
      recoveredCoordinateChange({qa,
                                 qb,
                                 &source.referenceRotationA,
                                 &source.referenceRotationB,
                                 {g1, g2},
                                 positionChange,
                                 velocityChange});

  // The minimum-norm right inverse of K, from the QR factorisation of Kᵀ.
  const Eigen::HouseholderQR<Eigen::Matrix<double, 12, kPoseCoordinates>> factorization(
      change.transpose());
  Eigen::Matrix<double, kPoseCoordinates, 12> inverseTransposed;
  qrPseudoInverse(factorization, inverseTransposed);

  const Eigen::Map<const Eigen::Matrix<double, kRows, 24>> n(source.residualMatrix.data());
  // The pose groups are scattered in the source matrix. They must be collected in K_ order, or
  // columns would meet the wrong rows of the inverse.
  Eigen::Matrix<double, kRows, 12> poseColumns;
  poseColumns << n.middleCols<3>(N_ROTATION_A), n.middleCols<3>(N_ROTATION_B),
      n.middleCols<3>(N_POSITION_CHANGE), n.middleCols<3>(N_VELOCITY_CHANGE);
  Eigen::Map<Eigen::Matrix<double, kRows, 23>> m(out.residualMatrix.data());
  m.leftCols<kPoseCoordinates>() = poseColumns * inverseTransposed.transpose();
  // Gyroscope and accelerometer bias are neighbours in both layouts, so six columns move at once,
  // untouched by K.
  m.middleCols<6>(R_GYRO_BIAS_A) = n.middleCols<6>(N_GYRO_BIAS_A);
  m.middleCols<6>(R_GYRO_BIAS_B) = n.middleCols<6>(N_GYRO_BIAS_B);

  // At the given states the tilt and relative-rotation coordinates are zero.
  Vector3 positionInA, velocityInA;
  rotateByQuaternion(positionInA.data(), qaConjugate.data(), positionChange.data());
  rotateByQuaternion(velocityInA.data(), qaConjugate.data(), velocityChange.data());
  // The changes are rotated into frame a first, because the R_ columns multiply R_aᵀ Δp and R_aᵀ
  // Δv, not the world-frame differences.
  Eigen::Matrix<double, 23, 1> y0;
  y0 << Eigen::Matrix<double, 5, 1>::Zero(), positionInA, velocityInA,
      vectorAt(input.stateA + GYRO_BIAS), vectorAt(input.stateA + ACC_BIAS),
      vectorAt(input.stateB + GYRO_BIAS), vectorAt(input.stateB + ACC_BIAS);
  Eigen::Map<Residual>(out.offset.data()) = Eigen::Map<const Residual>(input.residual) - m * y0;

  // The matrix only has meaning together with this reference and basis, so they are stored with
  // it.
  for (int i = 0; i < 4; ++i) out.referenceRotation[i] = reference[i];
  for (int i = 0; i < 3; ++i) {
    out.gravityBasis[i] = g1[i];
    out.gravityBasis[3 + i] = g2[i];
  }
  out.deltaTime = input.timeSpan;
}

void fullLinearToNonLinearRecovered(const ImuFactorConversionInput<vek::FullLinearImuFactor>& input,
                                    vek::NonLinearRecoveredImuFactor& out) {
  vek::NormalizedLinearImuFactor normalized;
  toNormalizedLinearImuFactor(input, normalized);
  // The first step made the normalized factor return this same residual at these states, so it can
  // be handed on unchanged.
  const ImuFactorConversionInput<vek::NormalizedLinearImuFactor> next{
      &normalized,  input.poseA,    input.poseB,   input.stateA,
      input.stateB, input.timeSpan, input.residual};
  toNonLinearRecoveredImuFactor(next, out);
}

void qrPseudoInverse(const Eigen::HouseholderQR<Eigen::Matrix<double, 12, 11>>& factorization,
                     Eigen::Matrix<double, 11, 12>& out) {
  // Qᵀ = H₁₀ ⋯ H₀, applied to the identity; then R X = (its first 11 rows).
  Eigen::Matrix<double, 12, 12> transposedQ = Eigen::Matrix<double, 12, 12>::Identity();
  // Q exists only as a sequence of reflections; applying its adjoint to the identity writes Qᵀ
  // out. The twelfth row, orthogonal to the columns of A, is not used.
  transposedQ.applyOnTheLeft(factorization.householderQ().adjoint());
  // Below its diagonal matrixQR() holds the reflection vectors, so only the upper triangle may be
  // read as R.
  out = factorization.matrixQR().topLeftCorner<11, 11>().triangularView<Eigen::Upper>().solve(
      transposedQ.topRows<11>());
}

void gravityTangentBasis(const double g[3], double u[3], double w[3]) {
  const Vector3 direction(g[0], g[1], g[2]);
  const Vector3 magnitude = direction.cwiseAbs();
  int axis = 2;
  // Axis 2 remains only when z is strictly smallest. For g = (0, 0, -1), x and y tie and axis 0
  // wins, giving u = (0, -1, 0) and w = (-1, 0, 0).
  if (magnitude.x() <= magnitude.y() && magnitude.x() <= magnitude.z()) {
    axis = 0;
  } else if (magnitude.y() <= magnitude.x() && magnitude.y() <= magnitude.z()) {
    axis = 1;
  }
  Vector3 first = direction.cross(Vector3::Unit(axis));
  // This equals |g|² - g_k², at least two thirds of |g|² for the smallest component, so it
  // vanishes only with g itself; u and w are then both zero. Otherwise w has the length of g.
  const double squaredLength = first.squaredNorm();
  if (squaredLength > 0) first /= std::sqrt(squaredLength);
  const Vector3 second = direction.cross(first);
  for (int i = 0; i < 3; ++i) {
    u[i] = first[i];
    w[i] = second[i];
  }
}

}  // namespace slam
