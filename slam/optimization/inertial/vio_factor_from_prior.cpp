/*
 * Turns a Gaussian prior on the tangent states of two key frames, given as a 30x30 information
 * matrix and a vector, into a square-root factor over 26 coordinates relative to key frame a.
 * makeVioFactor evaluates these coordinates at the given states, builds their derivative A,
 * carries the prior over with the pseudo-inverse of A and takes a Cholesky factor of the result. A
 * wrongly sized input throws, while a numerical failure returns false before anything is written
 * to the output.
 */
#include "slam/optimization/inertial/vio_factor_from_prior.h"

#include <stdexcept>

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/inertial/imu_factor_conversions.h"
#include "util/errors.h"

namespace slam {
namespace {

// The four values fewer are the directions the coordinates cannot see: a common shift of both key
// frames (three) and a common turn about the vertical (one).
constexpr int kSize = 26;
constexpr int kTangentSize = 30;

// Rows of x.
enum Coordinates {
  TILT = 0,
  POSITION_CHANGE = 2,
  VELOCITY_CHANGE = 5,
  VELOCITY_A = 8,
  ROTATION = 11,
  GYRO_BIAS_A = 14,
  ACC_BIAS_A = 17,
  GYRO_BIAS_B = 20,
  ACC_BIAS_B = 23,
};
// Columns of the tangent coordinates: key frame b, then a, each with these offsets.
enum KeyFrames { KEY_FRAME_B = 0, KEY_FRAME_A = 15 };
// Added to a key frame's offset: the gyroscope bias of a starts at column 15 + 9 = 24.
enum Tangent { POSITION = 0, ROTATION_INCREMENT = 3, VELOCITY = 6, GYRO_BIAS = 9, ACC_BIAS = 12 };

using Vector3 = Eigen::Vector3d;
using Matrix3 = Eigen::Matrix3d;
using Coordinate = Eigen::Matrix<double, kSize, 1>;

// The matrix M with M w = v × w.
Matrix3 crossMatrix(const Vector3& v) {
  Matrix3 out;
  out << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return out;
}

Vector3 rotated(const double* q, const Vector3& v) {
  Vector3 out;
  rotateByQuaternion(out.data(), q, v.data());
  return out;
}

}  // namespace

bool makeVioFactor(const util::Transform& poseA, const double stateA[9],
                   const util::Transform& poseB, const double stateB[9],
                   const Eigen::MatrixXd& information, const Eigen::VectorXd& vector,
                   VioFactorData& out) {
  if (information.rows() != kTangentSize || information.cols() != kTangentSize ||
      vector.size() != kTangentSize) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: a VIO factor needs a 30x30 information matrix and 30 values, got %dx%d "
        "and %d",
        static_cast<int>(information.rows()), static_cast<int>(information.cols()),
        static_cast<int>(vector.size())));
  }
  const double* qa = poseA.rotation.coeffs().data();
  const double* qb = poseB.rotation.coeffs().data();
  // The conjugate is the inverse only for unit quaternions, so both poses must hold normalised
  // rotations.
  const Eigen::Vector4d qaConjugate(-qa[0], -qa[1], -qa[2], qa[3]);
  Eigen::Vector4d reference;
  quaternionProduct(reference.data(), qaConjugate.data(), qb);
  // The world's down direction seen from a, which a turn about the vertical does not change.
  const Vector3 down = rotated(qaConjugate.data(), Vector3(0, 0, -1));
  Eigen::Matrix<double, 2, 3> basis;
  {
    Vector3 g1, g2;
    gravityTangentBasis(down.data(), g1.data(), g2.data());
    basis << g1.transpose(), g2.transpose();
  }

  const Eigen::Map<const Vector3> velocityA(stateA);
  const Eigen::Map<const Vector3> velocityB(stateB);
  // No time span enters here: the motion due to a's velocity is not subtracted, and that velocity
  // has rows of its own.
  const Vector3 positionChange = rotated(qaConjugate.data(), poseB.translation - poseA.translation);
  const Vector3 velocityChange = rotated(qaConjugate.data(), velocityB - velocityA);
  const Vector3 velocityInA = rotated(qaConjugate.data(), velocityA);
  // The tilt and rotation coordinates are zero at the given states.
  Coordinate x0;
  x0 << 0, 0, positionChange, velocityChange, velocityInA, Vector3::Zero(),
      Eigen::Map<const Eigen::Matrix<double, 6, 1>>(stateA + 3),
      Eigen::Map<const Eigen::Matrix<double, 6, 1>>(stateB + 3);

  // A = ∂x/∂(tangent coordinates) at the given states.
  Matrix3 rotationA, relativeRotation;
  quaternionToRotationMatrix(rotationA.data(), qa);
  quaternionToRotationMatrix(relativeRotation.data(), reference.data());
  const Matrix3 inverseA = rotationA.transpose();
  Eigen::Matrix<double, kSize, kTangentSize> a = Eigen::Matrix<double, kSize, kTangentSize>::Zero();
  constexpr int kRotationA = KEY_FRAME_A + ROTATION_INCREMENT;
  // An increment d turns a by about 2d, so a world vector seen from a as w changes by 2 w × d. For
  // w = (0, 0, -1) and d = (0.01, 0, 0) the change is (0, -0.02, 0), and the basis keeps its two
  // tangent components.
  a.block<2, 3>(TILT, kRotationA) = basis * 2 * crossMatrix(down);
  a.block<3, 3>(POSITION_CHANGE, KEY_FRAME_B + POSITION) = inverseA;
  a.block<3, 3>(POSITION_CHANGE, KEY_FRAME_A + POSITION) = -inverseA;
  a.block<3, 3>(POSITION_CHANGE, kRotationA) = 2 * crossMatrix(positionChange);
  a.block<3, 3>(VELOCITY_CHANGE, KEY_FRAME_B + VELOCITY) = inverseA;
  a.block<3, 3>(VELOCITY_CHANGE, KEY_FRAME_A + VELOCITY) = -inverseA;
  a.block<3, 3>(VELOCITY_CHANGE, kRotationA) = 2 * crossMatrix(velocityChange);
  a.block<3, 3>(VELOCITY_A, KEY_FRAME_A + VELOCITY) = inverseA;
  a.block<3, 3>(VELOCITY_A, kRotationA) = 2 * crossMatrix(velocityInA);
  // The row is the vector part of a quaternion, so increments enter without the factor 2. An
  // increment of a has to pass through the relative rotation, which gives the negated transpose
  // below.
  a.block<3, 3>(ROTATION, KEY_FRAME_B + ROTATION_INCREMENT).setIdentity();
  a.block<3, 3>(ROTATION, kRotationA) = -relativeRotation.transpose();
  a.block<3, 3>(GYRO_BIAS_A, KEY_FRAME_A + GYRO_BIAS).setIdentity();
  a.block<3, 3>(ACC_BIAS_A, KEY_FRAME_A + ACC_BIAS).setIdentity();
  a.block<3, 3>(GYRO_BIAS_B, KEY_FRAME_B + GYRO_BIAS).setIdentity();
  a.block<3, 3>(ACC_BIAS_B, KEY_FRAME_B + ACC_BIAS).setIdentity();

  // A⁺ᵀ = R⁻¹ Q₁ᵀ from Aᵀ = Q R (A has full row rank).
  const Eigen::HouseholderQR<Eigen::Matrix<double, kTangentSize, kSize>> factorization(
      a.transpose());
  // Multiplying by a 30x26 identity keeps just the first 26 columns of Q, which span the rows of
  // A.
  const Eigen::Matrix<double, kTangentSize, kSize> q1 =
      factorization.householderQ() * Eigen::Matrix<double, kTangentSize, kSize>::Identity();
  const Eigen::Matrix<double, kSize, kTangentSize> inverseTransposed =
      factorization.matrixQR().topLeftCorner<kSize, kSize>().triangularView<Eigen::Upper>().solve(
          q1.transpose());

  const Eigen::Matrix<double, kTangentSize, kTangentSize> lambda = information;
  // The pseudo-inverse takes the smallest tangent change for a given coordinate change, so what
  // the prior says along the four unseen directions is dropped.
  const Eigen::Matrix<double, kSize, kSize> h =
      inverseTransposed * lambda * inverseTransposed.transpose();
  const Eigen::LLT<Eigen::Matrix<double, kSize, kSize>> cholesky(h);
  // Fails when the projected information is not positive definite, as when the prior leaves a
  // coordinate unconstrained.
  if (cholesky.info() != Eigen::Success) return false;
  const Eigen::Matrix<double, kSize, kSize> lower = cholesky.matrixL();
  if (!lower.allFinite()) return false;
  const Coordinate projected = inverseTransposed * vector;
  // Makes Lᵀ x + offset zero at x0 + h⁻¹ projected, the minimum of the prior. In one dimension
  // with h = 4, projected = 2 and x0 = 3, L is 2, the offset is -6 - 1 = -7 and the zero lies at
  // 3.5.
  const Coordinate offset =
      -lower.transpose() * x0 - lower.triangularView<Eigen::Lower>().solve(projected);

  for (int i = 0; i < 4; ++i) out.referenceRotation[i] = reference[i];
  // Transposed so that g1 fills the first three stored values and g2 the last three.
  Eigen::Map<Eigen::Matrix<double, 3, 2>>(out.gravityBasis.data()) = basis.transpose();
  Eigen::Map<Eigen::Matrix<double, kSize, kSize>>(out.sqrtInformation.data()) = lower.transpose();
  Eigen::Map<Coordinate>(out.offset.data()) = offset;
  return true;
}

}  // namespace slam
