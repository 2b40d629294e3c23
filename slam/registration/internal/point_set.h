#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_POINT_SET_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_POINT_SET_H

#include <vector>

#include <Eigen/Core>

namespace slam {

// The cloud the registration layer works on: one column per point, single precision.
struct PointSet {
  Eigen::Matrix3Xf positions;
  // One per point; (0, 0, 0) where no normal is known.
  Eigen::Matrix3Xf normals;
  // Empty, or one per point: the direction from the point towards the sensor that saw it.
  Eigen::Matrix3Xf viewDirections;

  Eigen::Index size() const { return positions.cols(); }
  bool empty() const { return positions.cols() == 0; }
  // `count` points with zero normals and no view directions.
  static PointSet withSize(Eigen::Index count);
  // Keeps the listed columns (ascending), in their order.
  void keepColumns(const std::vector<Eigen::Index>& kept);
  // Appends the other cloud's points; view directions survive only when both clouds carry them.
  void append(const PointSet& other);
};

}  // namespace slam

#endif
