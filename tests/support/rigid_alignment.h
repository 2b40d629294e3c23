#ifndef QUORLIS_TESTS_SUPPORT_RIGID_ALIGNMENT_H
#define QUORLIS_TESTS_SUPPORT_RIGID_ALIGNMENT_H

// Trajectory accuracy as the tests and tools report it: estimated positions against the true
// ones of the same times, after the rigid motion that best aligns the two (the estimate's world
// frame is its own).

#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace test_support {

// The points as the columns of a matrix, in order.
inline Eigen::Matrix3Xd pointColumns(const std::vector<Eigen::Vector3d>& points) {
  Eigen::Matrix3Xd columns(3, static_cast<Eigen::Index>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    columns.col(static_cast<Eigen::Index>(i)) = points[i];
  }
  return columns;
}

// Column by column, `estimated` minus `truth` after the rotation and translation (no scale) that
// best align `estimated` onto `truth` in the least-squares sense. Needs as many columns in each,
// at least three.
inline Eigen::Matrix3Xd rigidAlignmentResiduals(const Eigen::Matrix3Xd& estimated,
                                                const Eigen::Matrix3Xd& truth) {
  const Eigen::Matrix4d alignment = Eigen::umeyama(estimated, truth, false);
  const Eigen::Matrix3Xd aligned =
      (alignment.topLeftCorner<3, 3>() * estimated).colwise() + alignment.topRightCorner<3, 1>();
  return aligned - truth;
}

}  // namespace test_support

#endif
