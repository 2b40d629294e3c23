#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_INTERNAL_TWO_FRAME_FACTOR_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_INTERNAL_TWO_FRAME_FACTOR_H

// Pieces shared by the factors that are affine in a vector of quantities of two key-frame states
// i and j seen from frame i: the residual rotation against a reference, vectors taken into frame
// i, and the derivatives of these by the stored quaternion components.

#include <array>

#include <Eigen/Core>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/internal/block_evaluation.h"

namespace slam {

// The orientations of i and j and ρ = ½ log(q_ref* ⊗ q_i* ⊗ q_j).
template <class Scalar>
struct TwoFrameRotations {
  using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
  using Matrix4 = Eigen::Matrix<Scalar, 4, 4>;

  std::array<Scalar, 4> qi;
  std::array<Scalar, 4> qj;
  std::array<Scalar, 4> qiConjugate;
  Vector3 rho;
  // ∂ρ / ∂(q_i* ⊗ q_j), filled only when asked for.
  Eigen::Matrix<Scalar, 3, 4> rhoJacobian;

  TwoFrameRotations(const double* orientationI, const double* orientationJ,
                    const std::array<Scalar, 4>& reference, bool withJacobian)
      : qi(quaternionAt<Scalar>(orientationI)),
        qj(quaternionAt<Scalar>(orientationJ)),
        qiConjugate(conjugateOf(qi)) {
    Scalar relative[4];
    quaternionProduct(relative, qiConjugate.data(), qj.data());
    relativeRotationLog(rho.data(), relative, reference.data(),
                        withJacobian ? rhoJacobian.data() : nullptr);
  }

  // R(q_i)ᵀ v, by the rotation formula.
  Vector3 intoFrameI(const Vector3& v) const {
    Vector3 out;
    rotateByQuaternion(out.data(), qiConjugate.data(), v.data());
    return out;
  }

  // ∂ρ / ∂q_i: through q_i* ⊗ q_j = Q(q_j) C q_i.
  Eigen::Matrix<Scalar, 3, 4> rhoByOrientationI() const {
    Matrix4 right;
    quaternionRightProductMatrix(right.data(), qj.data());
    Matrix4 conjugation = Matrix4::Identity();
    conjugation.diagonal().template head<3>().setConstant(Scalar(-1));
    return rhoJacobian * right * conjugation;
  }

  // ∂ρ / ∂q_j: through q_i* ⊗ q_j = L(q_i*) q_j.
  Eigen::Matrix<Scalar, 3, 4> rhoByOrientationJ() const {
    Matrix4 left;
    quaternionLeftProductMatrix(left.data(), qiConjugate.data());
    return rhoJacobian * left;
  }
};

// R(q) by the homogeneous formula and its derivatives by the four stored components.
template <class Scalar>
struct HomogeneousRotation {
  using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;

  Matrix3 matrix;
  Scalar derivatives[36];

  explicit HomogeneousRotation(const std::array<Scalar, 4>& q) {
    quaternionToRotationMatrixWithJacobian(matrix.data(), q.data(), derivatives);
  }

  // ∂R/∂q_c, c = 0..3 for x, y, z, w.
  Eigen::Map<const Matrix3> derivative(int c) const {
    return Eigen::Map<const Matrix3>(derivatives + 9 * c);
  }
};

// The world's down direction (the world z axis points up).
template <class Scalar>
Eigen::Matrix<Scalar, 3, 1> worldDown() {
  return {Scalar(0), Scalar(0), Scalar(-1)};
}

}  // namespace slam

#endif
