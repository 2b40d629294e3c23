#ifndef QUORLIS_TESTS_MESH_OCTREE_INDEXED_POINTS_H
#define QUORLIS_TESTS_MESH_OCTREE_INDEXED_POINTS_H

// The point-cloud hint's point index, built the way the hint builds it, for timing its count
// query in mesh_octree_bench.

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace mesh_octree_test {

class IndexedPoints {
 public:
  // The cube around the points (their bounding box's centre and largest extent) with 2^depth
  // grid cells per axis.
  IndexedPoints(const std::vector<std::array<float, 3>>& points, int depth);
  ~IndexedPoints();
  // How many points lie closer than r to q.
  size_t count(const std::array<float, 3>& q, float r) const;
  const std::array<float, 3>& center() const { return center_; }
  float width() const { return width_; }

 private:
  struct Index;
  std::array<float, 3> center_;
  float width_;
  std::unique_ptr<Index> index_;
};

}  // namespace mesh_octree_test

#endif
