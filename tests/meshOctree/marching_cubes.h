#ifndef QUORLIS_TESTS_MESH_OCTREE_MARCHING_CUBES_H
#define QUORLIS_TESTS_MESH_OCTREE_MARCHING_CUBES_H

// A plain marching-cubes extraction over a uniform grid, the yardstick of the octree mesher in
// mesh_octree_bench: every corner of the grid evaluated once, cells classified by the 8-bit
// corner case, one vertex per grid edge shared through an edge hash, each loop a triangle fan.

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

namespace mesh_octree_test {

struct MarchingCubesMesh {
  std::vector<std::array<size_t, 3>> triangles;
  std::vector<std::array<double, 3>> vertices;
  long long evaluations = 0;
};

// The zero level of `f` on 2^depth cells per axis over center +- width / 2.
MarchingCubesMesh marchingCubes(const std::function<float(const std::array<double, 3>&)>& f,
                                const std::array<double, 3>& center, double width, int depth);

}  // namespace mesh_octree_test

#endif
