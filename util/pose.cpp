#include <Eigen/Core>
#include <Eigen/Geometry>

#include "quorlis/types.h"

namespace quorlis {

Matrix4d Pose::asMatrix() const {
  const double w = orientation.w, x = orientation.x, y = orientation.y, z = orientation.z;
  // The homogeneous form: a quaternion of norm n gives n² times the rotation.
  return Matrix4d{{
      {w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y), position.x},
      {2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x), position.y},
      {2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z, position.z},
      {0.0, 0.0, 0.0, 1.0},
  }};
}

Pose Pose::fromMatrix(double time, const Matrix4d& matrix) {
  Eigen::Matrix3d block;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) block(r, c) = matrix[r][c];
  }
  // Neither orthonormalised nor normalised.
  const Eigen::Quaterniond q(block);
  return Pose{time, Vector3d{matrix[0][3], matrix[1][3], matrix[2][3]},
              Quaternion{q.x(), q.y(), q.z(), q.w()}};
}

}  // namespace quorlis
