#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_LINEAR_IMU_FACTORS_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_LINEAR_IMU_FACTORS_H

#include <array>

#include "slam/optimization/core/imu_factor_records.h"

// The two IMU factor models that are linear in rotation offsets from reference orientations, as
// residual kernels over the six parameter blocks of key frames a and b: position (3),
// orientation (4, x, y, z, w) and velocity-and-biases (9) of a, then of b. Each writes the 15
// residuals r = c + M x and, for each non-null output, the row-major 15 x (3, 4, 9, 3, 4, 9)
// Jacobian by the stored values of that block (an orientation by its four components).

namespace slam {

// x = (p_a, θ(q_a, q_ref,a), s_a, p_b, θ(q_b, q_ref,b), s_b).
void fullLinearImuFactorResidual(const vek::FullLinearImuFactor& factor,
                                 const std::array<const double*, 6>& values, double residual[15],
                                 const std::array<double*, 6>& jacobians);

// x = (θ(q_a, q_ref,a), b_g,a, b_a,a, θ(q_b, q_ref,b), b_g,b, b_a,b, p_b - p_a - Δt v_a,
//      v_b - v_a), with the factor's own Δt.
void normalizedLinearImuFactorResidual(const vek::NormalizedLinearImuFactor& factor,
                                       const std::array<const double*, 6>& values,
                                       double residual[15],
                                       const std::array<double*, 6>& jacobians);

}  // namespace slam

#endif
