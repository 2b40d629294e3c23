#ifndef QUORLIS_SLAM_OPTIMIZATION_INERTIAL_INTERNAL_RECOVERED_COORDINATE_CHANGE_H
#define QUORLIS_SLAM_OPTIMIZATION_INERTIAL_INTERNAL_RECOVERED_COORDINATE_CHANGE_H

#include <array>

#include <Eigen/Core>

namespace slam {

// The states at which a normalized linear factor is carried into recovered coordinates.
struct RecoveredLinearizationPoint {
  const double* orientationA;  // q_a (x, y, z, w)
  const double* orientationB;  // q_b
  // The source factor's reference orientations.
  const std::array<double, 4>* referenceA;
  const std::array<double, 4>* referenceB;
  // The rows g1, g2 of the gravity basis.
  Eigen::Vector3d basis[2];
  // Δp = p_b - p_a - Δt v_a and Δv = v_b - v_a, world frame.
  Eigen::Vector3d positionChange;
  Eigen::Vector3d velocityChange;
};

// K (11x12): the derivative of the recovered pose coordinates y = (g1·γ(q_a), g2·γ(q_a),
// vec(q_ref* ⊗ q_a* ⊗ q_b), Γ(q_a)ᵀ Δp, Γ(q_a)ᵀ Δv), q_ref = q_a* ⊗ q_b and Γ the homogeneous
// rotation matrix, by the normalized model's rotation offsets of a and b (through the increments
// at the references), Δp and Δv.
Eigen::Matrix<double, 11, 12> recoveredCoordinateChange(const RecoveredLinearizationPoint& point);

}  // namespace slam

#endif
