#ifndef QUORLIS_TESTS_SUPPORT_RIGID_ALIGNMENT_H
#define QUORLIS_TESTS_SUPPORT_RIGID_ALIGNMENT_H

// Trajectory accuracy as the tests and tools report it: estimated positions against the true
// ones of the same times, after the rigid motion that best aligns the two (the estimate's world
// frame is its own).

#include <cmath>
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

// Column by column, `estimated` minus `truth` after the rotation about the vertical (z) axis and
// the translation that best align `estimated` onto `truth` in the least-squares sense: for
// estimates whose vertical is gravity's but whose heading and origin are their own. Needs as many
// columns in each, at least two.
inline Eigen::Matrix3Xd yawAlignmentResiduals(const Eigen::Matrix3Xd& estimated,
                                              const Eigen::Matrix3Xd& truth) {
  const Eigen::Vector3d estimatedMean = estimated.rowwise().mean();
  const Eigen::Vector3d truthMean = truth.rowwise().mean();
  const Eigen::Matrix3Xd e = estimated.colwise() - estimatedMean;
  const Eigen::Matrix3Xd g = truth.colwise() - truthMean;
  // Maximises the sum of g · Rz(yaw) e over the horizontal components.
  const double cosine = (g.row(0).cwiseProduct(e.row(0)) + g.row(1).cwiseProduct(e.row(1))).sum();
  const double sine = (g.row(1).cwiseProduct(e.row(0)) - g.row(0).cwiseProduct(e.row(1))).sum();
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(std::atan2(sine, cosine), Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return rotation * e - g;
}

}  // namespace test_support

#endif
