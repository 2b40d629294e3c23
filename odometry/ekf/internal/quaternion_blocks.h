#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_QUATERNION_BLOCKS_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_QUATERNION_BLOCKS_H

// Quaternion algebra on the filter's (w, x, y, z) 4-vectors.

#include <Eigen/Core>

namespace odometry {

// The Hamilton product a ⊗ b.
inline Eigen::Vector4d quaternionProduct(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  return Eigen::Vector4d(a(0) * b(0) - a(1) * b(1) - a(2) * b(2) - a(3) * b(3),
                         a(0) * b(1) + a(1) * b(0) + a(2) * b(3) - a(3) * b(2),
                         a(0) * b(2) - a(1) * b(3) + a(2) * b(0) + a(3) * b(1),
                         a(0) * b(3) + a(1) * b(2) - a(2) * b(1) + a(3) * b(0));
}

inline Eigen::Vector4d quaternionConjugate(const Eigen::Vector4d& q) {
  return Eigen::Vector4d(q(0), -q(1), -q(2), -q(3));
}

// L(q) with L(q) r = q ⊗ r.
inline Eigen::Matrix4d quaternionLeftMultiplication(const Eigen::Vector4d& q) {
  Eigen::Matrix4d m;
  m << q(0), -q(1), -q(2), -q(3),  //
      q(1), q(0), -q(3), q(2),     //
      q(2), q(3), q(0), -q(1),     //
      q(3), -q(2), q(1), q(0);
  return m;
}

// N(q) with N(q) r = r ⊗ q.
inline Eigen::Matrix4d quaternionRightMultiplication(const Eigen::Vector4d& q) {
  Eigen::Matrix4d m;
  m << q(0), -q(1), -q(2), -q(3),  //
      q(1), q(0), q(3), -q(2),     //
      q(2), -q(3), q(0), q(1),     //
      q(3), q(2), -q(1), q(0);
  return m;
}

}  // namespace odometry

#endif
