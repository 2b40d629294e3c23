#ifndef QUORLIS_TESTS_MESH_OCTREE_IMPLICIT_SHAPES_H
#define QUORLIS_TESTS_MESH_OCTREE_IMPLICIT_SHAPES_H

// Analytic signed-distance shapes (positive outside), traversers that mesh them on uniform,
// surface-refined and randomly mixed trees, and the checks a closed mesh of them must pass.
// Shared by the meshOctree tests and benchmark.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "meshOctree/mesh_octree.h"

namespace mesh_octree_test {

using Vec3 = std::array<double, 3>;

struct Shape {
  std::string name;
  // Exact signed distance, negative inside.
  std::function<double(const Vec3&)> distance;
  // Points on the surface, spread over it.
  std::function<std::vector<Vec3>(int count, std::uint32_t seed)> sample;
  int eulerCharacteristic;
  double volume;
};

// Each placed off the root cube's centre and rotated against the grid; all fit the root cube of
// exampleRoot().
Shape sphere();
Shape box();
Shape torus();

// Root cube centred away from the origin. Its centre and width are exact in float, and so are
// all corner positions: float and double meshes see the same corner values.
constexpr Vec3 kRootCenter = {0.125, -0.25, 0.375};
constexpr double kRootWidth = 1.25;

enum class TreeKind {
  kUniform,  // every cell subdivided to maxDepth
  kSurface,  // only cells whose centre lies closer to the surface than their half-diagonal
  kMixed,    // surface cells, the last three levels each kept only at random
};
const char* treeKindName(TreeKind kind);

// Which cells a tree subdivides, from a cell's depth and position alone, over its root cube.
class Refinement {
 public:
  using Predicate = std::function<bool(int depth, std::int64_t x, std::int64_t y, std::int64_t z)>;

  // A tree of `kind` over the root cube kRootCenter +- kRootWidth / 2; `seed` chooses the random
  // pattern of a mixed tree.
  Refinement(const Shape& shape, TreeKind kind, int maxDepth, std::uint64_t seed = 0);
  Refinement(const Vec3& rootCenter, double rootWidth, int maxDepth, Predicate expands);
  Refinement(const Refinement&) = delete;
  Refinement& operator=(const Refinement&) = delete;

  bool expands(int depth, std::int64_t x, std::int64_t y, std::int64_t z) const;
  // Width of the deepest (finest = true) or shallowest leaf whose closed cell holds the point.
  double leafWidthAt(const Vec3& point, bool finest) const;
  int maxDepth() const { return maxDepth_; }
  const Vec3& rootCenter() const { return rootCenter_; }
  double rootWidth() const { return rootWidth_; }
  double cellWidth(int depth) const;
  Vec3 cellCentre(int depth, std::int64_t x, std::int64_t y, std::int64_t z) const;

 private:
  double leafWidthBelow(int depth, std::int64_t x, std::int64_t y, std::int64_t z,
                        const Vec3& point, bool finest) const;

  Vec3 rootCenter_;
  double rootWidth_;
  int maxDepth_;
  Predicate expands_;
};

// Both traverser kinds over a shape and a refinement, counting the function evaluations: the
// root cube and the subdivision come from the refinement, the values from the shape.
template <typename T, typename Interface>
class ShapeTraverserBase : public Interface {
 public:
  ShapeTraverserBase(const Shape& shape, const Refinement& refinement);
  const typename meshOctree::Octree<T>::RootInfo& root() override { return root_; }
  bool shouldExpand(const typename meshOctree::Octree<T>::Voxel& voxel,
                    const std::array<float, 8>& values) override;
  long long evaluations = 0;

 protected:
  float valueAt(const std::array<T, 3>& point);

 private:
  const Shape& shape_;
  const Refinement& refinement_;
  typename meshOctree::Octree<T>::RootInfo root_;
};

template <typename T>
class ShapeTraverser : public ShapeTraverserBase<T, typename meshOctree::Octree<T>::Traverser> {
 public:
  using ShapeTraverserBase<T, typename meshOctree::Octree<T>::Traverser>::ShapeTraverserBase;
  float isoValue(const std::array<T, 3>& point) override { return this->valueAt(point); }
};

template <typename T>
class ShapeBatchTraverser
    : public ShapeTraverserBase<T, typename meshOctree::Octree<T>::VectorizedTraverser> {
 public:
  using ShapeTraverserBase<T,
                           typename meshOctree::Octree<T>::VectorizedTraverser>::ShapeTraverserBase;
  void isoValues(const std::vector<std::array<T, 3>>& points, std::vector<float>& values) override {
    for (size_t j = 0; j < points.size(); ++j) values[j] = this->valueAt(points[j]);
  }
};

// Every bar of a closed mesh of `shape` on the tree of `refinement`, as test expectations: closed,
// edge-manifold and consistently oriented; the shape's Euler characteristic; right-hand normals
// towards positive values; every vertex within one leaf width (of the finest leaf holding it) of
// the surface and every surface sample within one leaf width of the mesh; for a sphere at depth 7
// or more the enclosed volume within 1 %. `label` names the mesh in failures.
void expectGoodMesh(const Shape& shape, const Refinement& refinement,
                    const std::vector<std::array<size_t, 3>>& triangles,
                    const std::vector<Vec3>& vertices, const std::string& label);

// Share of the mesh's area whose right-hand normals point to where the shape's distance falls.
double inwardAreaShare(const Shape& shape, const std::vector<std::array<size_t, 3>>& triangles,
                       const std::vector<Vec3>& vertices, double cell);

// Closed, edge-manifold and consistently oriented: every directed edge once, its reverse once; no
// triangle with a repeated vertex, no two triangles on the same three vertices, every vertex
// used. Returns an empty string or what is wrong.
std::string manifoldProblem(const std::vector<std::array<size_t, 3>>& triangles,
                            size_t vertexCount);

// V - E + F of a closed mesh.
long long eulerCharacteristic(const std::vector<std::array<size_t, 3>>& triangles,
                              size_t vertexCount);

// Number of connected pieces of the mesh (vertices joined through triangles).
size_t pieceCount(const std::vector<std::array<size_t, 3>>& triangles, size_t vertexCount);

// Enclosed volume by the divergence theorem (positive for outward-facing triangles).
double enclosedVolume(const std::vector<std::array<size_t, 3>>& triangles,
                      const std::vector<Vec3>& vertices);

// Distance from p to the nearest triangle, searched only within `radius`; a larger value when
// no triangle lies that near.
class TriangleProximity {
 public:
  TriangleProximity(const std::vector<std::array<size_t, 3>>& triangles,
                    const std::vector<Vec3>& vertices, double radius);
  double distanceWithinRadius(const Vec3& p) const;

 private:
  const std::vector<std::array<size_t, 3>>& triangles_;
  const std::vector<Vec3>& vertices_;
  double radius_;
  std::vector<std::vector<size_t>> bins_;
  Vec3 low_;
  int cells_[3];
};

template <typename T>
std::vector<Vec3> toDouble(const std::vector<std::array<T, 3>>& vertices);

}  // namespace mesh_octree_test

#endif
