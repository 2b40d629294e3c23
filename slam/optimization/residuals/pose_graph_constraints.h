#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_POSE_GRAPH_CONSTRAINTS_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_POSE_GRAPH_CONSTRAINTS_H

#include <array>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/problem_adapter.h"

// Relative-pose constraints between two poses a and b (each a position and an orientation),
// measured as the pose of a in the frame of b:
//   e_t = R(q_m)ᵀ (R(q_b)ᵀ (p_a - p_b) - t_m),  e_r = 2 vec(q_m* ⊗ q_b* ⊗ q_a),  r = W (e_t, e_r).
// The rotation error is twice the vector part of the error quaternion: no logarithm and no sign
// choice. The cost is |r|², not halved; no robust loss applies. The robust kind scales the six
// rows by a switch value s and adds the row (1 - s) c.

namespace slam {

// The residual and, for each non-null output, the row-major 6 x (3, 4, 3, 4) Jacobian by the
// stored values of p_a, q_a, p_b, q_b, derived from the homogeneous rotation formula (exact for
// unit quaternions). `values` are the four variables' values. Returns true.
template <class Scalar>
bool poseGraphResidual(const std::array<double, 3>& translation,
                       const std::array<double, 4>& rotation, const std::array<float, 36>& weight,
                       const std::array<const double*, 4>& values, Scalar residual[6],
                       const std::array<Scalar*, 4>& jacobians);

template <class Scalar>
Scalar evaluatePoseGraphConstraint(const ProblemAdapter::ResidualBlock::PoseGraphConstraint& record,
                                   int firstRow, const double* state,
                                   const VariableBlock* const* variables,
                                   EvaluationContext<Scalar>* context);

// The seven rows (s r_plain, (1 - s) c) and, for each non-null output, the row-major
// 7 x (3, 4, 3, 4, 1) Jacobian by p_a, q_a, p_b, q_b and s. s is used as it is: neither clamped
// to [0, 1] nor checked.
template <class Scalar>
void robustPoseGraphResidual(const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint& record,
                             const std::array<const double*, 5>& values, Scalar residual[7],
                             const std::array<Scalar*, 5>& jacobians);

template <class Scalar>
Scalar evaluateRobustPoseGraphConstraint(
    const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint& record, int firstRow,
    const double* state, const VariableBlock* const* variables, EvaluationContext<Scalar>* context);

}  // namespace slam

#endif
