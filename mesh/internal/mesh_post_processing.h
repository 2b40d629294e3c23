#ifndef QUORLIS_MESH_INTERNAL_MESH_POST_PROCESSING_H
#define QUORLIS_MESH_INTERNAL_MESH_POST_PROCESSING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "mesh/internal/signed_distance_octree.h"

namespace mapping {

// What the signed-distance octree says about one output vertex.
struct VertexAttributes {
  // Estimated surface normal, towards the cameras; zero without a surface estimate.
  Vec3 normal{0, 0, 0};
  // In [0, 1]: 1 where the colour comes from cells at the mesh resolution, less from coarser ones.
  float confidence = 0.0f;
  std::array<std::uint8_t, 3> color{0, 0, 0};
};

// For every vertex the vertices it shares a triangle edge with, in ascending vertex order; an
// edge of two triangles lists its neighbour twice.
struct NeighbourLists {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::vector<std::uint32_t> neighbours;

  void build(const std::vector<std::array<std::size_t, 3>>& triangles, std::size_t vertexCount);
};

// Five Laplacian iterations of shrinking step, the first four pulled back towards the extracted
// positions and towards the estimated surface.
std::vector<Vec3> smoothVertices(SignedDistanceOctree& octree, const NeighbourLists& lists,
                                 const std::vector<Vec3>& extracted);

// Normal, colour and confidence at a smoothed vertex position.
VertexAttributes vertexAttributes(SignedDistanceOctree& octree, float meshResolution,
                                  const Vec3& p);

// The unit normal of the winding (p1 - p0) x (p2 - p0), zero for a degenerate triangle.
Vec3 faceNormal(const Vec3& p0, const Vec3& p1, const Vec3& p2);

// How well the corners' estimated normals agree with the face normal, scaled by their mean
// confidence.
float faceQuality(const std::array<const VertexAttributes*, 3>& corners, const Vec3& normal);

}  // namespace mapping

#endif
