/*
 * Resizes, compacts and joins clouds while keeping their per-point matrices in step. Positions
 * define the size, normals must have as many columns, and view directions are either complete or
 * treated as absent.
 */
#include "slam/registration/internal/point_set.h"

namespace slam {

PointSet PointSet::withSize(Eigen::Index count) {
  PointSet cloud;
  cloud.positions.resize(3, count);
  cloud.normals = Eigen::Matrix3Xf::Zero(3, count);
  return cloud;
}

void PointSet::keepColumns(const std::vector<Eigen::Index>& kept) {
  // Decided before any resize, because size() follows the positions.
  const bool withViews = viewDirections.cols() == size();
  Eigen::Index target = 0;
  for (Eigen::Index source : kept) {
    // Compacting in place works because strictly ascending indices never read a column already
    // overwritten: for 0, 2, 5, column 2 moves to 1 and then 5 to 2.
    positions.col(target) = positions.col(source);
    normals.col(target) = normals.col(source);
    if (withViews) viewDirections.col(target) = viewDirections.col(source);
    ++target;
  }
  positions.conservativeResize(3, target);
  normals.conservativeResize(3, target);
  if (withViews) viewDirections.conservativeResize(3, target);
}

void PointSet::append(const PointSet& other) {
  if (empty()) {
    *this = other;
    return;
  }
  const Eigen::Index before = size();
  const bool withViews = viewDirections.cols() == before && other.viewDirections.cols() == other.size();
  positions.conservativeResize(3, before + other.size());
  positions.rightCols(other.size()) = other.positions;
  normals.conservativeResize(3, before + other.size());
  normals.rightCols(other.size()) = other.normals;
  if (withViews) {
    viewDirections.conservativeResize(3, before + other.size());
    viewDirections.rightCols(other.size()) = other.viewDirections;
  } else {
    // A partly filled matrix would break the one-per-point rule, so all view directions are
    // dropped.
    viewDirections.resize(3, 0);
  }
}

}  // namespace slam
