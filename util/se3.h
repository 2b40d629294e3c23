#ifndef QUORLIS_UTIL_SE3_H
#define QUORLIS_UTIL_SE3_H

// The rigid-motion group SE(3): a rotation (util::SO3, a unit quaternion x, y, z, w) followed by a
// translation, p' = R p + t. A transform named T_a_b maps coordinates of frame b into frame a, so
// T_a_b * T_b_c = T_a_c. Products and inverses renormalise the quaternion (util::SO3), and throw
// std::runtime_error naming the operation when it is too short to normalise.
//
// Tangent vectors are 6-vectors with the translation part first and the rotation part second.

#include <Eigen/Core>

#include "util/so3.h"
#include "util/transform.h"

namespace util {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

class SE3 {
 public:
  // The identity.
  SE3();
  SE3(const SO3& rotation, const Eigen::Vector3d& translation);
  // The rotation of q / |q| (throws as SO3 does) and the translation.
  SE3(const Eigen::Quaterniond& q, const Eigen::Vector3d& translation);

  // The same motion as a util::Transform (which keeps its quaternion as given); the quaternion is
  // normalised, throwing as SO3 does.
  static SE3 fromTransform(const Transform& transform);
  Transform toTransform() const;

  // (Rᵀ, −Rᵀ t), renormalised.
  SE3 inverse() const;
  // (R₁ R₂, t₁ + R₁ t₂), renormalised.
  SE3 operator*(const SE3& other) const;
  // R p + t.
  Eigen::Vector3d operator*(const Eigen::Vector3d& point) const;

  // [R t; 0 0 0 1], R as SO3::matrix().
  Eigen::Matrix4d matrix() const;
  // Adj(T) = [[R, [t]× R], [0, R]] in the translation-first order: T Exp(ξ) T⁻¹ = Exp(Adj(T) ξ).
  Matrix6d adjoint() const;

  const SO3& so3() const { return rotation_; }
  SO3& so3() { return rotation_; }
  const Eigen::Vector3d& translation() const { return translation_; }
  Eigen::Vector3d& translation() { return translation_; }
  const Eigen::Quaterniond& unitQuaternion() const { return rotation_.unitQuaternion(); }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  SO3 rotation_;
  Eigen::Vector3d translation_;
};

// The calibration optimisers' update of a transform by a 6-entry increment δ = (υ, ω):
// T · (Exp(ω), υ), the rotation part through the SO(3) exponential and υ taken as the translation
// itself. This is not T · Exp(δ) of the SE(3) exponential, whose translation is V(ω) υ; the two
// agree to first order only.
SE3 decoupledIncrement(const SE3& transform, const Vector6d& increment);

}  // namespace util

#endif
