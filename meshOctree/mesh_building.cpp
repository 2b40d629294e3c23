/*
 * Runs a whole mesh call, from the caller's traverser to a triangle mesh in world coordinates.
 * Both buildMesh overloads go through meshThrough, which grows an octree with the refinement it is
 * given, extracts the zero level, triangulates the polygons and scales the vertices. One
 * refinement walks depth first and asks for one value at a time; the other goes level by level and
 * asks in batches. Both record values in cornerValues under corner keys, and extraction reads them
 * from there, so every corner of every leaf must be entered before refinement ends.
 */
#include <algorithm>
#include <cstdio>

#include "meshOctree/internal/case_tables.h"
#include "meshOctree/internal/cube_numbering.h"
#include "meshOctree/internal/keys.h"
#include "meshOctree/internal/polygon_triangulation.h"
#include "meshOctree/mesh_octree.h"

namespace meshOctree {

namespace {

// Unit coordinates (formed in T) are scaled to the world in double precision.
template <typename T>
std::array<T, 3> toWorld(const std::array<T, 3>& unit, const typename Octree<T>::RootInfo& root) {
  // The unit cube's middle, 0.5, lands on the root centre: unit 0.25 with width 4 and centre 10
  // gives -0.25 * 4 + 10 = 9.
  std::array<T, 3> world;
  for (int a = 0; a < 3; ++a) {
    world[a] =
        static_cast<T>((static_cast<double>(unit[a]) - 0.5) * static_cast<double>(root.width) +
                       static_cast<double>(root.center[a]));
  }
  return world;
}

template <typename T>
std::array<T, 3> cornerPosition(const CellKey& key, int corner,
                                const typename Octree<T>::RootInfo& root) {
  const T size = static_cast<T>(1.0 / static_cast<double>(1LL << key.depth));
  const int offsets[3] = {key.x, key.y, key.z};
  std::array<T, 3> unit;
  for (int a = 0; a < 3; ++a) {
    // Equals (offset + corner bit) * size: offset 1 at depth 2 with bit 1 gives 0.375 + 0.125 =
    // 0.5. Up to depth 13 these steps are exact even in float, so cells sharing a corner compute
    // the same point.
    unit[a] = (static_cast<T>(offsets[a]) + T(0.5)) * size +
              (static_cast<T>(cornerBit(corner, a)) - T(0.5)) * size;
  }
  return toWorld<T>(unit, root);
}

template <typename T>
typename Octree<T>::Voxel voxelOf(const CellKey& key, const typename Octree<T>::RootInfo& root) {
  typename Octree<T>::Voxel voxel;
  voxel.index = {key.x, key.y, key.z};
  voxel.depth = key.depth;
  voxel.minCorner = cornerPosition<T>(key, 0, root);
  voxel.width = static_cast<T>(root.width / static_cast<T>(1LL << key.depth));
  return voxel;
}

// The cell's corner values as the traverser sees them (narrowed to float for T = double).
template <typename T>
std::array<float, 8> cellCornerValues(const Octree<T>& octree, const CellKey& key) {
  std::array<float, 8> values;
  for (int c = 0; c < kCubeCorners; ++c) {
    // at() throws for an absent key, so the batch of this level must have entered all eight
    // corners first.
    values[c] = static_cast<float>(octree.cornerValues.at(cornerKey(key, c, octree.maxDepth)));
  }
  return values;
}

// The depth the tree is built to, or -1 when nothing is to be meshed.
int usableDepth(int requested) {
  if (requested > kMaxKeyDepth) {
    std::fprintf(stderr, "MeshOctree WARNING: maxDepth %d exceeds %d, using %d\n", requested,
                 kMaxKeyDepth, kMaxKeyDepth);
    return kMaxKeyDepth;
  }
  if (requested < 0) {
    std::fprintf(stderr, "MeshOctree WARNING: maxDepth %d is negative: returning empty mesh\n",
                 requested);
    return -1;
  }
  return requested;
}

// Depth first: every visited cell gets its corner values, then the traverser decides whether to
// go into its children.
template <typename T>
void refineOnePoint(Octree<T>& octree, typename Octree<T>::Traverser& traverser, Node& node,
                    const CellKey& key) {
  const typename Octree<T>::RootInfo& root = traverser.root();
  std::array<float, 8> values;
  for (int c = 0; c < kCubeCorners; ++c) {
    const long long corner = cornerKey(key, c, octree.maxDepth);
    // Looking up before calling isoValue keeps a corner shared with a sibling or an ancestor from
    // being evaluated again.
    auto value = octree.cornerValues.find(corner);
    if (value == octree.cornerValues.end()) {
      const float computed = traverser.isoValue(cornerPosition<T>(key, c, root));
      value = octree.cornerValues.emplace(corner, static_cast<T>(computed)).first;
    }
    values[c] = static_cast<float>(value->second);
  }
  // Tested after the corners are stored, because cells at the last depth become leaves whose
  // values extraction needs. With maxDepth 0 the root still gets its eight values.
  if (key.depth == octree.maxDepth) return;
  // A refused cell stays a leaf, with its corner values already in the table.
  if (!traverser.shouldExpand(voxelOf<T>(key, root), values)) return;
  // splitNode replaces existing children, so a node that already has some must not be split again.
  if (node.isLeaf()) splitNode(node);
  for (int c = 0; c < kCubeCorners; ++c) {
    refineOnePoint(octree, traverser, node.children[c], childKey(key, c));
  }
}

// Level by level: the new corners of a level are evaluated in one batch, then each cell of the
// level is offered for subdivision.
template <typename T>
void refineBatched(Octree<T>& octree, typename Octree<T>::VectorizedTraverser& traverser,
                   const typename Octree<T>::RootInfo& root) {
  struct LevelCell {
    CellKey key;
    // Stays valid while the tree grows, since splitting a node allocates a new child array and
    // moves no existing node.
    Node* node;
  };
  std::vector<LevelCell> level{{CellKey{}, &octree.rootNode}};
  std::vector<LevelCell> nextLevel;
  std::vector<long long> keys;
  std::vector<std::array<T, 3>> points;
  std::vector<float> values;
  for (int depth = 0; depth <= octree.maxDepth; ++depth) {
    keys.clear();
    points.clear();
    for (const LevelCell& cell : level) {
      for (int c = 0; c < kCubeCorners; ++c) {
        // The placeholder keeps a corner shared by several cells out of the batch a second time.
        const long long corner = cornerKey(cell.key, c, octree.maxDepth);
        // Corners known from coarser levels are skipped too. If the root is split, its children
        // have 27 distinct corners, 8 of them the root's own, so the batch of depth 1 has 19
        // points.
        if (!octree.cornerValues.emplace(corner, T(0)).second) continue;
        keys.push_back(corner);
        points.push_back(cornerPosition<T>(cell.key, c, root));
      }
    }
    // Sized before the call so that the traverser can write value j straight into its place; keys,
    // points and values run in parallel.
    values.resize(points.size());
    traverser.isoValues(points, values);
    if (values.size() < points.size()) {
      std::fprintf(stderr, "MeshOctree ERROR: isoValues left %zu values for %zu points\n",
                   values.size(), points.size());
    }
    // Surplus values are ignored, and corners without a value keep the placeholder 0.
    const size_t valueCount = std::min(values.size(), points.size());
    for (size_t j = 0; j < valueCount; ++j)
      octree.cornerValues[keys[j]] = static_cast<T>(values[j]);
    // The last level needs corner values but is not offered for subdivision.
    if (depth == octree.maxDepth) break;

    nextLevel.clear();
    for (const LevelCell& cell : level) {
      // Runs after the whole batch is written back, so the traverser sees computed values and not
      // placeholders.
      if (!traverser.shouldExpand(voxelOf<T>(cell.key, root), cellCornerValues(octree, cell.key))) {
        continue;
      }
      if (cell.node->isLeaf()) splitNode(*cell.node);
      for (int c = 0; c < kCubeCorners; ++c) {
        nextLevel.push_back({childKey(cell.key, c), &cell.node->children[c]});
      }
    }
    // Swapping keeps both buffers' storage for the next level. If no cell was split, the level is
    // empty and the remaining rounds pass empty batches.
    std::swap(level, nextLevel);
  }
}

// The steps both traverser kinds share around their refinement.
template <typename T, typename Traverser, typename Refine>
void meshThrough(Traverser& traverser, MeshInfo<T>& mesh, const Refine& refine) {
  ensureCaseTables();
  // Cleared before the depth check, so a refused depth leaves an empty mesh and not the caller's
  // old one.
  mesh.triangles.clear();
  mesh.vertices.clear();
  const typename Octree<T>::RootInfo& start = traverser.root();
  const int maxDepth = usableDepth(start.maxDepth);
  if (maxDepth < 0) return;
  std::vector<std::array<T, 3>> unitVertices;
  std::vector<std::vector<int>> polygons;
  {
    // Released before leaving, also when the traverser throws.
    Octree<T> octree(maxDepth);
    refine(octree, start);
    // Level 0 with the resolved index; the polygons come back in unit coordinates.
    octree.extractIsoSurface(T(0), unitVertices, polygons, 1);
  }
  // The tree is gone by now, so its memory is not held during triangulation.
  triangulatePolygons(unitVertices, polygons, mesh.triangles);
  const typename Octree<T>::RootInfo& end = traverser.root();
  mesh.vertices.reserve(unitVertices.size());
  // The order of unitVertices is kept, so the triangle indices also hold for mesh.vertices.
  for (const std::array<T, 3>& unit : unitVertices) mesh.vertices.push_back(toWorld<T>(unit, end));
}

}  // namespace

template <typename T>
void buildMesh(typename Octree<T>::Traverser& traverser, MeshInfo<T>& mesh) {
  // The one-point refinement reads root() again at every cell it visits.
  meshThrough(traverser, mesh,
              [&traverser](Octree<T>& octree, const typename Octree<T>::RootInfo&) {
                refineOnePoint(octree, traverser, octree.rootNode, CellKey{});
              });
}

template <typename T>
void buildMesh(typename Octree<T>::VectorizedTraverser& traverser, MeshInfo<T>& mesh) {
  // T is deduced from the mesh argument, while the lambda's parameter types fix which refinement
  // runs.
  meshThrough(traverser, mesh,
              [&traverser](Octree<T>& octree, const typename Octree<T>::RootInfo& root) {
                refineBatched(octree, traverser, root);
              });
}

// The template bodies are in this source file, so other units can link just the instantiations
// listed here; another T needs its own lines.
template void buildMesh<float>(Octree<float>::Traverser&, MeshInfo<float>&);
template void buildMesh<double>(Octree<double>::Traverser&, MeshInfo<double>&);
template void buildMesh<float>(Octree<float>::VectorizedTraverser&, MeshInfo<float>&);
template void buildMesh<double>(Octree<double>::VectorizedTraverser&, MeshInfo<double>&);

}  // namespace meshOctree
