#ifndef QUORLIS_MESH_OCTREE_MESH_OCTREE_H
#define QUORLIS_MESH_OCTREE_MESH_OCTREE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "meshOctree/internal/octree_cells.h"

// Triangle meshes of the zero level set of an implicit function, extracted on an adaptive octree
// whose leaves may have any depths: cells of different depths share their vertices, so the mesh
// has no cracks. The caller drives the octree through a traverser (root cube, which cells to
// subdivide, the function at cell corners); every entry point exists for T = float and double.
//
// Nothing here throws on inconsistent input: each problem writes one line beginning
// "MeshOctree ERROR: " or "MeshOctree WARNING: " to standard error and the call goes on. An
// exception thrown by the caller's traverser or function leaves the call after everything it
// built has been released.
namespace meshOctree {

// A triangle mesh: three indices into `vertices` per triangle, counter-clockwise seen from the
// side where the function is positive.
template <typename T>
struct MeshInfo {
  std::vector<std::array<size_t, 3>> triangles;
  std::vector<std::array<T, 3>> vertices;
};

template <typename T>
class Octree {
 public:
  // The root cube spans `center` +- `width` / 2 on each axis; cells reach depth `maxDepth` (the
  // root has depth 0). Depths above 13 are meshed at 13 (the corner keys have 15 bits per axis);
  // a negative depth gives an empty mesh. Both with a warning.
  struct RootInfo {
    std::array<T, 3> center;
    T width;
    int maxDepth;
  };

  // A cell offered for subdivision: its position among the 2^depth cells per axis of its depth,
  // the world position of its lowest corner and its edge length.
  struct Voxel {
    std::array<std::int64_t, 3> index;
    std::int32_t depth;
    std::array<T, 3> minCorner;
    T width;
  };

  // The caller's side of one mesh call, one point at a time. Corner values are handed to
  // shouldExpand in corner order (corner k sits at (k & 1, (k >> 1) & 1, k >> 2) cell widths from
  // the lowest corner); shouldExpand is never called at maxDepth. Each distinct corner is
  // evaluated once per call. root() must give the same values throughout a call.
  class Traverser {
   public:
    virtual const RootInfo& root() = 0;
    virtual bool shouldExpand(const Voxel& voxel, const std::array<float, 8>& cornerValues) = 0;
    // The function at a world point; the surface is its zero level.
    virtual float isoValue(const std::array<T, 3>& point) = 0;

   protected:
    ~Traverser() = default;
  };

  // The same, with the corners of one depth evaluated in one batch per level (maxDepth + 1
  // calls, also with an empty list). `values` arrives with as many elements as `points` (earlier
  // entries keep stale values) and gets value j for point j.
  class VectorizedTraverser {
   public:
    virtual const RootInfo& root() = 0;
    virtual bool shouldExpand(const Voxel& voxel, const std::array<float, 8>& cornerValues) = 0;
    virtual void isoValues(const std::vector<std::array<T, 3>>& points,
                           std::vector<float>& values) = 0;

   protected:
    ~VectorizedTraverser() = default;
  };

  // Points that say where the surface is; borrowed, they must stay valid for the call. A cell is
  // subdivided when at least `minPoints` of them lie within one cell width of its centre.
  struct PointCloudHint {
    const std::array<T, 3>* points;
    size_t pointCount;
    int maxDepth;
    size_t minPoints;
  };

  using PointFunction = std::function<float(const std::array<T, 3>&)>;
  using BatchFunction =
      std::function<void(const std::vector<std::array<T, 3>>&, std::vector<float>&)>;

  // The tree of one mesh call. buildMesh creates it and releases it before returning; its cells,
  // walks and extraction are private to the library (meshOctree/internal/).
  explicit Octree(int maxDepth) : maxDepth(maxDepth) {}

  // Turns the corner values of the leaves into the polygons of the level set at `isoLevel`, in
  // unit coordinates of the root cube. Each polygon is a loop of vertex indices, counter-clockwise
  // seen from the side above the level. `useResolved` classifies cells with the resolved index.
  void extractIsoSurface(const T& isoLevel, std::vector<std::array<T, 3>>& unitVertices,
                         std::vector<std::vector<int>>& polygons, const int& useResolved);

  NeighbourCache neighbourCache;
  int maxDepth;
  Node rootNode;
  // Function value at each corner, by corner key.
  std::unordered_map<long long, T> cornerValues;
};

// Grows an octree through the traverser, meshes the zero level of its corner values and replaces
// `mesh` with the result in world coordinates.
template <typename T>
void buildMesh(typename Octree<T>::Traverser& traverser, MeshInfo<T>& mesh);
template <typename T>
void buildMesh(typename Octree<T>::VectorizedTraverser& traverser, MeshInfo<T>& mesh);

// Meshes the zero level of `function` over the cube around the hint's points, subdividing only
// cells near enough of them. An empty hint, or one without extent, gives an empty mesh with a
// warning.
template <typename T>
void buildMeshWithPointCloudHint(const typename Octree<T>::PointFunction& function,
                                 const typename Octree<T>::PointCloudHint& hint, MeshInfo<T>& mesh);
template <typename T>
void buildMeshWithPointCloudHint(const typename Octree<T>::BatchFunction& function,
                                 const typename Octree<T>::PointCloudHint& hint, MeshInfo<T>& mesh);

}  // namespace meshOctree

#endif
