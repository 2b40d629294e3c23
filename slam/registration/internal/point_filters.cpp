/*
 * Prepares clouds for registration by thinning them and by estimating and orienting normals. Each
 * filter copies its input and returns the changed copy, so filters can be chained. Thinning
 * selects one point per octree leaf; normals come from the covariance of a point's neighbourhood,
 * found through PointIndex. SurfaceNormalFilter leaves the sign of a normal open, and
 * OrientNormalsFilter settles it only if view directions were set before. SpectralFilter does
 * estimation, orientation and thinning in one pass.
 */
#include "slam/registration/internal/point_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <Eigen/Eigenvalues>

#include "slam/registration/internal/nearest_neighbours.h"

namespace slam {
namespace {

// Octree depth limit: 21 levels per axis fit a 63-bit leaf key.
constexpr int kMaxDepth = 21;

// Of each occupied cell of an octree over the cloud's bounding cube, with cells no larger than
// `leafSize`, the index of the first point in cloud order, ascending.
std::vector<Eigen::Index> firstPointPerLeaf(const Eigen::Matrix3Xf& positions, float leafSize) {
  std::vector<Eigen::Index> kept;
  if (positions.cols() == 0) return kept;
  const Eigen::Vector3f lower = positions.rowwise().minCoeff();
  const Eigen::Vector3f upper = positions.rowwise().maxCoeff();
  // The longest side of the bounding box is used for all axes, so the cells are cubes.
  const double cube = static_cast<double>((upper - lower).maxCoeff());
  int depth = 0;
  while (depth < kMaxDepth && cube / std::ldexp(1.0, depth) > static_cast<double>(leafSize)) ++depth;
  // A cube of 1.0 with a leaf size of 0.3 is halved twice, giving 4 cells per axis of 0.25 each.
  // At the depth limit the halving stops, even if the cells are still larger than the leaf size.
  const double cells = std::ldexp(1.0, depth);
  // When all points coincide the cube is 0; a cell size of 1 avoids dividing by zero and puts them
  // all in cell 0.
  const double cellSize = cube > 0.0 ? cube / cells : 1.0;
  const std::int64_t last = static_cast<std::int64_t>(cells) - 1;
  std::unordered_set<std::uint64_t> occupied;
  occupied.reserve(static_cast<std::size_t>(positions.cols()));
  for (Eigen::Index i = 0; i < positions.cols(); ++i) {
    std::uint64_t key = 0;
    for (int axis = 0; axis < 3; ++axis) {
      const double offset = static_cast<double>(positions(axis, i)) - static_cast<double>(lower(axis));
      // A point on the upper face lands one past the end, for example 1.0 / 0.25 = 4 with cells 0
      // to 3, and is pulled back into the last cell.
      const std::int64_t cell = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(std::floor(offset / cellSize)), 0, last);
      // Each axis takes its own 21 bits, so two different cells cannot share a key.
      key = (key << kMaxDepth) | static_cast<std::uint64_t>(cell);
    }
    // Only the first insertion of a key succeeds, which keeps the indices strictly ascending as
    // keepColumns needs.
    if (occupied.insert(key).second) kept.push_back(i);
  }
  return kept;
}

// Eigen decomposition of the covariance of the listed points, eigenvalues ascending.
Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> spread(const Eigen::Matrix3Xf& positions,
                                                      const std::vector<NeighbourMatch>& points) {
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const NeighbourMatch& point : points) mean += positions.col(point.index).cast<double>();
  // The list must not be empty; both callers check for at least kPlanePoints entries first.
  mean /= static_cast<double>(points.size());
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  for (const NeighbourMatch& point : points) {
    const Eigen::Vector3d d = positions.col(point.index).cast<double>() - mean;
    covariance += d * d.transpose();
  }
  return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(covariance / static_cast<double>(points.size()));
}

// Fewest points that span a plane.
constexpr std::size_t kPlanePoints = 3;

}  // namespace

GridFilter::GridFilter(const ModuleParameters& parameters)
    : leafSize_(static_cast<float>(
          numberParameter(parameters, "maxSizeByNode", "OctreeGridDataPointsFilter"))) {}

PointSet GridFilter::filter(const PointSet& cloud) const {
  PointSet thinned = cloud;
  thinned.keepColumns(firstPointPerLeaf(cloud.positions, leafSize_));
  return thinned;
}

PointSet ObservationDirectionFilter::filter(const PointSet& cloud) const {
  PointSet result = cloud;
  // The sensor sits at the origin, so the direction from p is 0 - p. It is not normalised: (2, 0,
  // 1) gives (-2, 0, -1).
  result.viewDirections = -cloud.positions;
  return result;
}

SurfaceNormalFilter::SurfaceNormalFilter(const ModuleParameters& parameters)
    : neighbours_(static_cast<int>(numberParameter(parameters, "knn", "SurfaceNormalDataPointsFilter"))),
      maxDistance_(static_cast<float>(
          numberParameter(parameters, "maxDist", "SurfaceNormalDataPointsFilter"))) {}

PointSet SurfaceNormalFilter::filter(const PointSet& cloud) const {
  PointSet result = cloud;
  // Zero marks an unknown normal, so points skipped in the loop need no further handling.
  result.normals.setZero(3, cloud.size());
  const PointIndex index(cloud.positions);
  std::vector<NeighbourMatch> neighbours;
  for (Eigen::Index i = 0; i < cloud.size(); ++i) {
    index.nearest(cloud.positions.col(i), neighbours_, maxDistance_, neighbours);
    if (neighbours.size() < kPlanePoints) continue;
    const auto decomposition = spread(cloud.positions, neighbours);
    // Two spread directions are needed for a plane; a line or a single spot has no normal.
    if (!(decomposition.eigenvalues()(1) > 0.0)) continue;
    // Eigenvalues ascend, so column 0 is the direction of least spread, which is perpendicular to
    // the fitted plane. Its sign is arbitrary.
    result.normals.col(i) = decomposition.eigenvectors().col(0).cast<float>();
  }
  return result;
}

PointSet OrientNormalsFilter::filter(const PointSet& cloud) const {
  PointSet result = cloud;
  if (cloud.viewDirections.cols() != cloud.size()) return result;
  for (Eigen::Index i = 0; i < cloud.size(); ++i) {
    // A negative dot product means the normal points away from the sensor. A zero normal gives 0
    // and stays as it is.
    if (result.normals.col(i).dot(cloud.viewDirections.col(i)) < 0.0f) {
      result.normals.col(i) = -result.normals.col(i);
    }
  }
  return result;
}

// No setting is read; the filter works with the constants of its class.
SpectralFilter::SpectralFilter(const ModuleParameters&) {}

PointSet SpectralFilter::filter(const PointSet& cloud) const {
  PointSet result = cloud;
  result.normals.setZero(3, cloud.size());
  const PointIndex index(cloud.positions);
  std::vector<NeighbourMatch> neighbours;
  std::vector<Eigen::Index> planar;
  for (Eigen::Index i = 0; i < cloud.size(); ++i) {
    index.nearest(cloud.positions.col(i), kNeighbours, kRadius, neighbours);
    if (neighbours.size() < kPlanePoints) continue;
    const auto decomposition = spread(cloud.positions, neighbours);
    const Eigen::Vector3d& lambdas = decomposition.eigenvalues();
    // Planar when the two larger spreads are comparable and the third is clearly smaller.
    const bool isPlane = lambdas(1) > 0.1 * lambdas(2) && lambdas(0) < 0.5 * lambdas(1);
    // Spreads of 0.01, 0.5, 1 pass both tests. A line such as 0.01, 0.02, 1 fails the first, and a
    // blob such as 0.8, 0.9, 1 fails the second.
    if (!isPlane) continue;
    result.normals.col(i) = decomposition.eigenvectors().col(0).cast<float>();
    // The negated position is the direction to the sensor at the origin, so the cloud needs no
    // view directions here.
    if (result.normals.col(i).dot(-cloud.positions.col(i)) < 0.0f) {
      result.normals.col(i) = -result.normals.col(i);
    }
    planar.push_back(i);
  }
  result.keepColumns(planar);
  // Thinning comes after the planar selection. The other way round, a leaf could be represented by
  // a point without a plane and then be lost, although it also held planar points.
  result.keepColumns(firstPointPerLeaf(result.positions, kLeafSize));
  return result;
}

}  // namespace slam
