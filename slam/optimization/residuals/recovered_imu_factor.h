#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_RECOVERED_IMU_FACTOR_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_RECOVERED_IMU_FACTOR_H

#include <array>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/imu_factor_records.h"

// The pre-integrated IMU factor between key frames i and j in recovered form: r = A y + b (15
// rows) over the 23-value factor vector of the two states (e = (0, 0, -1) down, R_i = R(q_i)):
//   y = (Mᵀ R_iᵀ e, ½ log(q_f* ⊗ q_i* ⊗ q_j), R_iᵀ (p_j - p_i - Δt v_i), R_iᵀ (v_j - v_i),
//        b_g,i, b_a,i, b_g,j, b_a,j).
// Blocks: position, orientation, velocity-and-biases of i, then of j. The cost is |r|², not
// halved.

namespace slam {

// The residual and, for each non-null output, the row-major 15 x (3, 4, 9, 3, 4, 9) Jacobian by
// the stored values of the six blocks, whose values are `values`.
template <class Scalar>
void recoveredImuFactorResidual(const vek::NonLinearRecoveredImuFactor& factor,
                                const std::array<const double*, 6>& values, Scalar residual[15],
                                const std::array<Scalar*, 6>& jacobians);

// Column c of the first part of the orientation-i Jacobian, written at `column` (the entry of
// row 0, column c of a row-major 15x4 array; 15 values at stride 4):
//   A(:, 5..7) D_cᵀ d_p + A(:, 8..10) D_cᵀ d_v + A(:, 0..1) Mᵀ D_cᵀ e,
// each product evaluated from the right. The A column blocks are 15-row column-major slices;
// D_cᵀ (∂R_iᵀ/∂q_c) is 3x3 and Mᵀ 2x3, both column-major.
template <class Scalar>
void imuFactorResidualKernel(Scalar* column, const Scalar* positionColumns,
                             const Scalar* velocityColumns, const Scalar* tiltColumns,
                             const Scalar* rotationDerivativeTransposed,
                             const Scalar positionChange[3], const Scalar velocityChange[3],
                             const Scalar* basisTransposed, const Scalar down[3]);

// One column of the product of a 15x3 column block of a factor matrix with a 3-vector v:
// out[r * stride] = Σ_k columns[15 k + r] v[k] for the 15 rows r, two rows per step. The block
// is three 15-row column-major slices starting at `columns`.
template <class Scalar>
void fillPointJacobianColumnImu(Scalar* out, int stride, const Scalar* columns, const Scalar v[3]);

template <class Scalar>
Scalar evaluateRecoveredImuFactorBlock(const vek::NonLinearRecoveredImuFactor& factor, int firstRow,
                                       const double* state, const VariableBlock* const* variables,
                                       EvaluationContext<Scalar>* context);

}  // namespace slam

#endif
