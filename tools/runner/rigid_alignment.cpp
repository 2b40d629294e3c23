#include "tools/runner/rigid_alignment.h"

#include <cmath>
#include <cstddef>

#include <Eigen/Geometry>

namespace tools {

Eigen::Matrix3Xd pointColumns(const std::vector<Eigen::Vector3d>& points) {
  Eigen::Matrix3Xd columns(3, static_cast<Eigen::Index>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    columns.col(static_cast<Eigen::Index>(i)) = points[i];
  }
  return columns;
}

Eigen::Matrix4d rigidAlignment(const Eigen::Matrix3Xd& estimated, const Eigen::Matrix3Xd& truth) {
  return Eigen::umeyama(estimated, truth, false);
}

Eigen::Matrix3Xd rigidAlignmentResiduals(const Eigen::Matrix3Xd& estimated,
                                         const Eigen::Matrix3Xd& truth) {
  const Eigen::Matrix4d alignment = rigidAlignment(estimated, truth);
  const Eigen::Matrix3Xd aligned =
      (alignment.topLeftCorner<3, 3>() * estimated).colwise() + alignment.topRightCorner<3, 1>();
  return aligned - truth;
}

Eigen::Matrix3Xd yawAlignmentResiduals(const Eigen::Matrix3Xd& estimated,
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

}  // namespace tools
