/*
 * Rotates a body vector into the world, normalises its horizontal part and, on request, chains the
 * derivatives through that normalisation.
 */
#include "odometry/ekf/horizontal_direction.h"

#include <algorithm>
#include <array>

#include "util/rotation.h"

namespace odometry {

bool horizontalDirection(const Eigen::Vector3d& v, const Eigen::Vector4d& q, Eigen::Vector2d& u,
                         int quaternionColumn, Eigen::MatrixXd* jacobian, int biasColumn) {
  Eigen::Matrix3d rotation;
  std::array<Eigen::Matrix3d, 4> derivatives;
  util::rotationMatrixAndDerivatives(q, rotation, derivatives);
  const Eigen::Vector2d d = (rotation.transpose() * v).head<2>();
  const double length = d.norm();
  if (length < 0.01) return false;
  u = d / length;
  if (jacobian == nullptr) return true;
  // Derivative of the normalisation d / |d|.
  const Eigen::Matrix2d normalization = (Eigen::Matrix2d::Identity() - u * u.transpose()) / length;
  // With biasColumn = -1 and quaternionColumn = 6 this gives max(2, 10) = 10 columns.
  jacobian->setZero(2, std::max(biasColumn + 3, quaternionColumn + 4));
  for (int i = 0; i < 4; ++i) {
    // Only change across u survives: d = (2, 0) gives normalization diag(0, 0.5).
    jacobian->col(quaternionColumn + i) =
        normalization * (derivatives[i].transpose() * v).head<2>();
  }
  if (biasColumn >= 0) {
    for (int j = 0; j < 3; ++j) {
      // Row j of R is column j of Rᵀ; the minus comes from subtracting the bias.
      jacobian->col(biasColumn + j) =
          -normalization * Eigen::Vector2d(rotation(j, 0), rotation(j, 1));
    }
  }
  return true;
}

}  // namespace odometry
