#ifndef QUORLIS_UTIL_SO3_H
#define QUORLIS_UTIL_SO3_H

// The rotation group SO(3) as a unit quaternion, for code that works with rotations as group
// elements: products, inverses, the exponential and logarithm maps. Stored x, y, z, w (Eigen's
// quaternion layout, w the scalar part). Every operation that makes a new element renormalises its
// quaternion, so rounding never accumulates into a non-unit quaternion; a quaternion too short to
// normalise (norm below 1e-10) throws std::runtime_error naming the operation.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

class SO3 {
 public:
  // Norms below this cannot be normalised reliably: the direction of such a quaternion is noise.
  static constexpr double kMinQuaternionNorm = 1e-10;

  // The identity.
  SO3();
  // The rotation of q / |q|. Throws when |q| < kMinQuaternionNorm or |q| is not finite.
  explicit SO3(const Eigen::Quaterniond& q);

  // The rotation of an orthonormal matrix with determinant +1. Throws std::runtime_error when
  // |RᵀR − I| (Frobenius) exceeds 1e-10 or the determinant is not positive: a matrix that is not
  // a rotation is refused rather than silently projected onto one.
  static SO3 fromRotationMatrix(const Eigen::Matrix3d& rotation);

  // Exp(ω): the rotation by |ω| radians about ω / |ω|; exactly the identity for ω = 0.
  static SO3 exp(const Eigen::Vector3d& omega);
  // Log(R): the rotation vector of angle in [0, π]; at exactly π either of the two opposite
  // vectors may come back.
  Eigen::Vector3d log() const;

  // [v]×, with [v]× w = v × w.
  static Eigen::Matrix3d hat(const Eigen::Vector3d& v);

  SO3 inverse() const;
  // Composition (this first applied last), renormalised.
  SO3 operator*(const SO3& other) const;
  // R v.
  Eigen::Vector3d operator*(const Eigen::Vector3d& v) const;

  // The rotation matrix, rows (1 − 2(y² + z²), 2(xy − zw), 2(xz + yw)),
  // (2(xy + zw), 1 − 2(x² + z²), 2(yz − xw)), (2(xz − yw), 2(yz + xw), 1 − 2(x² + y²)).
  Eigen::Matrix3d matrix() const;
  const Eigen::Quaterniond& unitQuaternion() const { return q_; }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  SO3(const Eigen::Quaterniond& q, const char* operation);

  Eigen::Quaterniond q_;
};

// q / |q|, throwing std::runtime_error "Quorlis error: <operation>: ..." when the norm is below
// SO3::kMinQuaternionNorm or not finite.
Eigen::Quaterniond normalizedQuaternion(const Eigen::Quaterniond& q, const char* operation);

}  // namespace util

#endif
