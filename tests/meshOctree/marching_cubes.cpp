/*
 * Samples f on a regular grid and turns its zero level into triangles with shared vertices. Values
 * are stored first, then the cells are walked: corner signs give a case index, the case's edge
 * loops pick the crossed edges, and a map from edge to vertex number lets neighbouring cells reuse
 * a vertex. The case tables must be ready before the walk reads them.
 */
#include "tests/meshOctree/marching_cubes.h"

#include <unordered_map>

#include "meshOctree/internal/case_tables.h"
#include "meshOctree/internal/cube_numbering.h"

namespace mesh_octree_test {

MarchingCubesMesh marchingCubes(const std::function<float(const std::array<double, 3>&)>& f,
                                const std::array<double, 3>& center, double width, int depth) {
  meshOctree::ensureCaseTables();
  MarchingCubesMesh mesh;
  const long long n = (1LL << depth) + 1;  // corners per axis
  const double cell = width / static_cast<double>(n - 1);
  const auto position = [&](long long x, long long y, long long z) {
    return std::array<double, 3>{center[0] - width / 2 + x * cell, center[1] - width / 2 + y * cell,
                                 center[2] - width / 2 + z * cell};
  };
  // x runs fastest, then y, then z, and the corner numbers below rely on this order. Depth 2 gives
  // n = 5 and 125 values.
  std::vector<float> values(static_cast<size_t>(n * n * n));
  for (long long z = 0; z < n; ++z) {
    for (long long y = 0; y < n; ++y) {
      for (long long x = 0; x < n; ++x) values[(z * n + y) * n + x] = f(position(x, y, z));
    }
  }
  mesh.evaluations = n * n * n;

  // A grid edge is named by its first corner and its axis.
  std::unordered_map<long long, size_t> vertexOfEdge;
  std::vector<size_t> loop;
  for (long long z = 0; z + 1 < n; ++z) {
    for (long long y = 0; y + 1 < n; ++y) {
      for (long long x = 0; x + 1 < n; ++x) {
        long long corner[8];
        int caseIndex = 0;
        for (int c = 0; c < 8; ++c) {
          // Bits 0, 1 and 2 of c step along x, y and z, so corner 5 is (x + 1, y, z + 1).
          corner[c] = ((z + (c >> 2)) * n + y + ((c >> 1) & 1)) * n + x + (c & 1);
          // A value of exactly 0 counts as above.
          if (values[corner[c]] < 0) caseIndex |= 1 << c;
        }
        for (const meshOctree::EdgeLoop& edges : meshOctree::caseLoops[caseIndex]) {
          loop.clear();
          for (const int e : edges) {
            const auto [c1, c2] = meshOctree::edgeCorners(e);
            // Sharing works because cells around an edge arrive at the same first corner and axis.
            const long long key = corner[c1] * 3 + meshOctree::edgeAxis(e);
            auto found = vertexOfEdge.find(key);
            if (found == vertexOfEdge.end()) {
              const float v1 = values[corner[c1]];
              const float v2 = values[corner[c2]];
              // Values -1 and 3 give t = -1 / -4 = 0.25.
              const double t = v1 / (static_cast<double>(v1) - v2);
              const auto p1 = position(x + (c1 & 1), y + ((c1 >> 1) & 1), z + (c1 >> 2));
              const auto p2 = position(x + (c2 & 1), y + ((c2 >> 1) & 1), z + (c2 >> 2));
              // The number is taken before the push, so it is the new vertex's index.
              found = vertexOfEdge.emplace(key, mesh.vertices.size()).first;
              mesh.vertices.push_back({p1[0] + t * (p2[0] - p1[0]), p1[1] + t * (p2[1] - p1[1]),
                                       p1[2] + t * (p2[2] - p1[2])});
            }
            loop.push_back(found->second);
          }
          // A loop of five vertices gives (0,1,2), (0,2,3) and (0,3,4).
          for (size_t k = 1; k + 1 < loop.size(); ++k)
            mesh.triangles.push_back({loop[0], loop[k], loop[k + 1]});
        }
      }
    }
  }
  return mesh;
}

}  // namespace mesh_octree_test
