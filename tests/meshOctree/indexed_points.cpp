/*
 * Fits a cube around a point cloud, builds a meshOctree::PointIndex over it and forwards count
 * queries to that index, which stays hidden behind a pointer.
 */
#include "tests/meshOctree/indexed_points.h"

#include <algorithm>

#include "meshOctree/internal/point_index.h"

namespace mesh_octree_test {

struct IndexedPoints::Index {
  meshOctree::PointIndex<float> index;
};

IndexedPoints::IndexedPoints(const std::vector<std::array<float, 3>>& points, int depth) {
  // at(0) throws on an empty list.
  std::array<float, 3> low = points.at(0), high = points.at(0);
  for (const auto& p : points) {
    for (int a = 0; a < 3; ++a) {
      low[a] = std::min(low[a], p[a]);
      high[a] = std::max(high[a], p[a]);
    }
  }
  width_ = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
  for (int a = 0; a < 3; ++a) center_[a] = (low[a] + high[a]) * 0.5f;
  // A width of 2 at depth 3 gives cells of 0.25.
  index_.reset(new Index{
      meshOctree::PointIndex<float>(center_, width_ / static_cast<float>(1 << depth), depth)});
  index_->index.build(points.data(), points.size());
}

// Defined here because unique_ptr needs the complete Index to delete it.
IndexedPoints::~IndexedPoints() = default;

size_t IndexedPoints::count(const std::array<float, 3>& q, float r) const {
  return index_->index.count(q, r);
}

}  // namespace mesh_octree_test
