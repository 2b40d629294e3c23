/*
 * Turns the corner values of a refined octree into polygons in three passes over its leaves. The
 * first gives each leaf a case index and hands corner bits up to its ancestors, the second places
 * vertices and records them by segment key, and the third builds loops that look those vertices up
 * by key. The order is fixed, because the later passes read the case indices and the vertex map.
 * Leaves above the finest depth take their loops face by face from the finer side of each face, so
 * neighbours of unequal depth use the same segments.
 */
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "meshOctree/internal/case_tables.h"
#include "meshOctree/internal/cube_numbering.h"
#include "meshOctree/internal/iso_surface.h"
#include "meshOctree/internal/keys.h"
#include "meshOctree/mesh_octree.h"

namespace meshOctree {

namespace {

// Inner nodes are cleared too: propagateCornerBit and the unresolved classification OR bits in, so
// bits from an earlier extraction would otherwise remain.
void resetCaseIndices(Node& node) {
  node.caseIndex = 0;
  if (node.isLeaf()) return;
  for (int i = 0; i < kCubeCorners; ++i) resetCaseIndices(node.children[i]);
}

// Marks the leaf's own corner sign in every ancestor that shares that corner, so that bit c of an
// inner node tells the sign at its corner c.
void propagateCornerBit(const Node& leaf) {
  if (leaf.parent == nullptr) return;
  const int corner = leaf.indexInParent();
  if (cornerBit(leaf.caseIndex, corner) == 0) return;
  // The climb goes on while the node is itself child number `corner` of its parent. A leaf that is
  // child 3 of child 3 of child 5 of the root sets bit 3 in its parent and grandparent, then stops
  // before the root.
  for (Node* node = leaf.parent; node != nullptr; node = node->parent) {
    node->caseIndex |= 1 << corner;
    if (node->parent == nullptr || node->indexInParent() != corner) break;
  }
}

template <typename T>
T cornerValueOr(const std::unordered_map<long long, T>& values, long long key, T missing) {
  const auto value = values.find(key);
  return value == values.end() ? missing : value->second;
}

}  // namespace

template <typename T>
void Octree<T>::extractIsoSurface(const T& isoLevel, std::vector<std::array<T, 3>>& unitVertices,
                                  std::vector<std::vector<int>>& polygons, const int& useResolved) {
  // Cached blocks hold node pointers and are reused when the centre matches, so none may survive
  // from an earlier state of the tree.
  neighbourCache.reset(maxDepth);
  resetCaseIndices(rootNode);

  // Classification: a corner below the level sets its bit.
  CellKey key;
  for (Node* leaf = leafAfter(rootNode, nullptr, key); leaf != nullptr;
       leaf = leafAfter(rootNode, leaf, key)) {
    std::array<T, kCubeCorners> values;
    for (int c = 0; c < kCubeCorners; ++c) {
      const long long corner = cornerKey(key, c, maxDepth);
      const auto value = cornerValues.find(corner);
      if (value == cornerValues.end()) {
        std::fprintf(stderr,
                     "MeshOctree WARNING: Could not find value %lld in corner value table!\n",
                     corner);
        // The vertex pass falls back to the same 1, so a missing corner is classified and
        // interpolated with one value.
        values[c] = T(1);
      } else {
        values[c] = value->second;
      }
    }
    if (useResolved) {
      leaf->caseIndex = resolvedIndex(values, isoLevel);
    } else {
      // The comparison is strict: a corner exactly at the level counts as not below it. Two
      // corners with different bits therefore have different values.
      for (int c = 0; c < kCubeCorners; ++c) leaf->caseIndex |= (isoLevel > values[c] ? 1 : 0) << c;
    }
    propagateCornerBit(*leaf);
  }

  // Vertices: one per finest segment that carries a sign change.
  std::unordered_map<long long, int> vertexIndex;
  for (Node* leaf = leafAfter(rootNode, nullptr, key); leaf != nullptr;
       leaf = leafAfter(rootNode, leaf, key)) {
    if (leaf->caseIndex == 0 || leaf->caseIndex == 0xff) continue;
    for (int e = 0; e < kCubeEdges; ++e) {
      if (!edgeHasRoot(leaf->caseIndex, e)) continue;
      EdgeRoot root;
      if (!findRoot(*leaf, key, e, maxDepth, root)) {
        std::fprintf(stderr, "MeshOctree ERROR: Failed to get root index\n");
        continue;
      }
      // Leaves around a shared edge reach the same key; the first one places the vertex and the
      // others reuse it.
      if (vertexIndex.count(root.key) != 0) continue;
      // The position comes from the cell that findRoot reports, not from the leaf, so it does not
      // depend on which leaf got here first.
      const CellKey& cell = root.cellKey;
      const T width = static_cast<T>(1.0 / static_cast<double>(1LL << cell.depth));
      const int offsets[3] = {cell.x, cell.y, cell.z};
      const auto [corner1, corner2] = edgeCorners(root.edge);
      const T value1 = cornerValueOr(cornerValues, cornerKey(cell, corner1, maxDepth), T(1));
      const T value2 = cornerValueOr(cornerValues, cornerKey(cell, corner2, maxDepth), T(1));
      // Linear interpolation from corner1 to corner2: with values -1 and 3 at level 0, t = -1 / -4
      // = 0.25, a quarter of the way along.
      const T t = (value1 - isoLevel) / (value1 - value2);
      std::array<T, 3> vertex;
      for (int a = 0; a < 3; ++a) {
        // Works out to offset * width, the low side of the cell on this axis: offset 3 at width
        // 0.125 gives 0.4375 - 0.0625 = 0.375.
        const T centre = (static_cast<T>(offsets[a]) + T(0.5)) * width - width / 2;
        const T p1 = centre + static_cast<T>(cornerBit(corner1, a)) * width;
        const T p2 = centre + static_cast<T>(cornerBit(corner2, a)) * width;
        vertex[a] = p2 * t + p1 * (1 - t);
      }
      // The index is the size before push_back, so this line must come first.
      vertexIndex.emplace(root.key, static_cast<int>(unitVertices.size()));
      unitVertices.push_back(vertex);
    }
  }

  // Polygons: from the case table at the finest level, from the face segments elsewhere.
  const size_t firstPolygon = polygons.size();
  std::vector<int> leafOfPolygon;  // numbered coarse leaf, -1 at the finest level
  std::vector<int> capPolygons;
  int coarseLeaves = 0;
  for (Node* leaf = leafAfter(rootNode, nullptr, key); leaf != nullptr;
       leaf = leafAfter(rootNode, leaf, key)) {
    if (key.depth == maxDepth) {
      for (const EdgeLoop& loop : loopsForCase(leaf->caseIndex, useResolved)) {
        std::vector<int> polygon;
        bool complete = true;
        for (const int edge : loop) {
          EdgeRoot root;
          if (findRoot(*leaf, key, edge, maxDepth, root)) {
            // When appendVertex returns false, the whole polygon is dropped and the remaining
            // edges no longer append to it.
            complete = complete && appendVertex(root.key, vertexIndex, polygon);
          } else {
            std::fprintf(stderr, "MeshOctree ERROR: Bad Edge 1: %lld\n\n", root.key);
            polygon.push_back(0);
          }
        }
        if (complete) polygons.push_back(std::move(polygon));
      }
      // resize fills just the entries added since the previous leaf, so numbers given earlier
      // stay.
      leafOfPolygon.resize(polygons.size() - firstPolygon, -1);
      continue;
    }
    const int depth = key.depth;
    neighbourCache.updateLevel = depth;
    // Deeper blocks were derived from the old centre, so they are dropped along with this one.
    if (neighbourCache.blocks[depth].centre() != leaf) neighbourCache.clearFrom(depth);
    const NeighbourBlock& block = neighbourCache.updateNeighbourBlock(*leaf, depth);
    std::vector<RootPair> pairs;
    for (int face = 0; face < kCubeFaces; ++face) {
      const int axis = faceAxis(face);
      const int side = faceSide(face);
      // {1, 1, 1} is the leaf itself in its 3x3x3 block; 0 or 2 on one axis steps to the face
      // neighbour.
      int at[3] = {1, 1, 1};
      at[axis] = side == 1 ? 2 : 0;
      Node* across = block.at(at[0], at[1], at[2]);
      // The block holds nodes of the leaf's own depth, so one with children means finer cells
      // across the face. With a null entry or a leaf there, this leaf's own face is used.
      if (across != nullptr && !across->isLeaf()) {
        // The finer side of the shared face decides; its segments run the other way round.
        CellKey acrossKey = key;
        offsetAlong(acrossKey, axis) += side == 1 ? 1 : -1;
        // The neighbour sees the shared face from its opposite side: leaving on the high side of
        // axis 1 gives its face 1 << 1 | 0 = 2.
        collectFaceSegments(*across, acrossKey, axis << 1 | (1 - side), pairs, true, useResolved,
                            maxDepth);
      } else {
        collectFaceSegments(*leaf, key, face, pairs, false, useResolved, maxDepth);
      }
    }
    std::vector<int> caps;
    polygonsFromFacePairs(pairs, key, vertexIndex, maxDepth, polygons, caps);
    for (const int cap : caps) capPolygons.push_back(cap - static_cast<int>(firstPolygon));
    // All polygons of one coarse leaf get the same number. A leaf without polygons still uses one
    // up.
    leafOfPolygon.resize(polygons.size() - firstPolygon, coarseLeaves++);
  }
  if (!capPolygons.empty()) {
    std::vector<std::vector<int>> ownPolygons(
        std::make_move_iterator(polygons.begin() + static_cast<std::ptrdiff_t>(firstPolygon)),
        std::make_move_iterator(polygons.end()));
    // Drops the moved-from entries; the joined polygons are appended in their place below.
    polygons.resize(firstPolygon);
    joinCapBubbles(unitVertices, leafOfPolygon, capPolygons, ownPolygons);
    std::move(ownPolygons.begin(), ownPolygons.end(), std::back_inserter(polygons));
  }
}

template void Octree<float>::extractIsoSurface(const float&, std::vector<std::array<float, 3>>&,
                                               std::vector<std::vector<int>>&, const int&);
template void Octree<double>::extractIsoSurface(const double&, std::vector<std::array<double, 3>>&,
                                                std::vector<std::vector<int>>&, const int&);

}  // namespace meshOctree
