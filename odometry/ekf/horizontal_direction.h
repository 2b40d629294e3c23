#ifndef QUORLIS_ODOMETRY_EKF_HORIZONTAL_DIRECTION_H
#define QUORLIS_ODOMETRY_EKF_HORIZONTAL_DIRECTION_H

#include <Eigen/Core>

namespace odometry {

// The horizontal direction in the world of the body vector v under orientation q (w, x, y, z; R(q)
// maps world into body coordinates, not normalised): u = d / |d| with d the first two entries of
// R(q)ᵀ v. False, writing nothing, when |d| < 0.01 (an absolute length in v's own units).
//
// With `jacobian`, also du/dx: 2 rows and max(biasColumn + 3, quaternionColumn + 4) columns, zero
// but for the four quaternion columns from `quaternionColumn` on and, when biasColumn >= 0, three
// columns for a bias that is subtracted from v.
bool horizontalDirection(const Eigen::Vector3d& v, const Eigen::Vector4d& q, Eigen::Vector2d& u,
                         int quaternionColumn, Eigen::MatrixXd* jacobian, int biasColumn);

}  // namespace odometry

#endif
