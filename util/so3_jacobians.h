#ifndef QUORLIS_UTIL_SO3_JACOBIANS_H
#define QUORLIS_UTIL_SO3_JACOBIANS_H

// The Jacobians of the SO(3) exponential (util::SO3::exp) and their inverses, for rotation
// vectors φ with θ = |φ| and K = [φ]×:
//   left:          J_l(φ) = I + (1 − cos θ)/θ² K + (θ − sin θ)/θ³ K²,  Exp(φ + δ) ≈ Exp(J_l δ) Exp(φ)
//   right:         J_r(φ) = J_l(−φ),                                 Exp(φ + δ) ≈ Exp(φ) Exp(J_r δ)
//   left inverse:  J_l⁻¹(φ) = I − K/2 + f(θ) K²
//   right inverse: J_r⁻¹(φ) = I + K/2 + f(θ) K²,  f(θ) = 1/θ² − (1 + cos θ)/(2 θ sin θ).
// For θ² ≤ 1e-10 the closed forms are replaced by their series (I ± K/2 + K²/6, I ∓ K/2 + K²/12),
// and f is held at 1/π² within 1e-5 of π, where its closed form loses all digits. The inverses are
// defined for θ ≤ π only: a larger angle (beyond rounding, π + 1e-10) is a programming error that
// stops the process through util::abortOnAssertion. Every element of `J` is written; it may be a
// block of a larger matrix.

#include <Eigen/Core>

namespace util {

void leftJacobianSO3(const Eigen::Vector3d& phi, Eigen::Ref<Eigen::Matrix3d> J);
void rightJacobianSO3(const Eigen::Vector3d& phi, Eigen::Ref<Eigen::Matrix3d> J);
void leftJacobianInvSO3(const Eigen::Vector3d& phi, Eigen::Ref<Eigen::Matrix3d> J);
void rightJacobianInvSO3(const Eigen::Vector3d& phi, Eigen::Ref<Eigen::Matrix3d> J);

}  // namespace util

#endif
