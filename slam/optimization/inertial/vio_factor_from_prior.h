#ifndef QUORLIS_SLAM_OPTIMIZATION_INERTIAL_VIO_FACTOR_FROM_PRIOR_H
#define QUORLIS_SLAM_OPTIMIZATION_INERTIAL_VIO_FACTOR_FROM_PRIOR_H

#include <Eigen/Core>

#include "slam/optimization/core/imu_factor_records.h"
#include "util/transform.h"

namespace slam {

// Turns a quadratic model ½ δᵀ Λ δ - ηᵀ δ over the tangent coordinates of two key frames into a
// VIO factor between them, expressed in the 26 coordinates x of the VIO factor residual, which do
// not change when both key frames are shifted or turned about the vertical:
//   x = (g1·g_a, g2·g_a, R_aᵀ (p_b - p_a), R_aᵀ (v_b - v_a), R_aᵀ v_a, θ(q_a* ⊗ q_b, q_ref),
//        b_g,a, b_a,a, b_g,b, b_a,b),  g_a = R_aᵀ (0, 0, -1).
// The tangent coordinates are key frame b's 15 (position, rotation increment as q ⊗ (d, 1),
// velocity, gyroscope bias, accelerometer bias), then a's. With δ = A⁺ (x - x0), A = ∂x/∂δ at the
// given states, |c + M x|² equals the doubled model up to a constant.
//
// `information` is Λ (30x30), `vector` η (30); other sizes throw std::invalid_argument. Returns
// false, leaving `out` as it was, when Λ is not positive definite on the 26 directions the factor
// keeps (its Cholesky factorisation fails or is not finite).
bool makeVioFactor(const util::Transform& poseA, const double stateA[9],
                   const util::Transform& poseB, const double stateB[9],
                   const Eigen::MatrixXd& information, const Eigen::VectorXd& vector,
                   VioFactorData& out);

}  // namespace slam

#endif
