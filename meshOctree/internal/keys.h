#ifndef QUORLIS_MESH_OCTREE_INTERNAL_KEYS_H
#define QUORLIS_MESH_OCTREE_INTERNAL_KEYS_H

#include "meshOctree/internal/cube_numbering.h"
#include "meshOctree/internal/octree_cells.h"

namespace meshOctree {

// Corner and edge keys give 15 bits to each corner coordinate, which reaches 2^(maxDepth + 1):
// deeper trees would make keys collide.
constexpr int kMaxKeyDepth = 13;

// Key of corner `corner` of a cell: the corner's coordinates in units of half a maxDepth cell, so
// that a corner shared by cells of different depths has one key.
inline long long cornerKey(const CellKey& key, int corner, int maxDepth) {
  const int shift = maxDepth + 1 - key.depth;
  const long long x = (key.x + cornerBit(corner, 0)) << shift;
  const long long y = (key.y + cornerBit(corner, 1)) << shift;
  const long long z = (key.z + cornerBit(corner, 2)) << shift;
  return x | y << 15 | z << 30;
}

// Key of the edge segment `edge` of a cell: its axis, its position across the axis (in units of
// half a maxDepth cell) and its number along the axis in heap order (level d numbers its 2^d
// segments 2^d - 1 .. 2^(d+1) - 2). The four cells around a segment give it the same key; a
// segment and its halves have different keys.
inline long long edgeKey(const CellKey& key, int edge, int maxDepth) {
  const int axis = edgeAxis(edge);
  const auto [p, q] = otherAxes(axis);
  const int offsets[3] = {key.x, key.y, key.z};
  const int shift = maxDepth + 1 - key.depth;
  const long long across1 = (offsets[p] + (edge & 1)) << shift;
  const long long across2 = (offsets[q] + ((edge >> 1) & 1)) << shift;
  const long long along = (1LL << key.depth) + offsets[axis] - 1;
  return axis | across1 << 5 | across2 << 25 | along << 45;
}

}  // namespace meshOctree

#endif
