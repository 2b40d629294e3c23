#include <algorithm>
#include <cmath>
#include <cstdio>

#include "meshOctree/internal/point_index.h"
#include "meshOctree/mesh_octree.h"

namespace meshOctree {

namespace {

// The index grid is at most this deep (codes interleave 21 bits per axis).
constexpr int kMaxIndexDepth = 20;

// Subdivides a cell when enough hint points lie within one cell width of its centre (so points
// up to half a cell outside its faces count too); the corner values are not used.
template <typename T>
class ExpansionTest {
 public:
  ExpansionTest(const PointIndex<T>& index, const typename Octree<T>::PointCloudHint& hint)
      : index_(index), hint_(hint) {}

  bool operator()(const typename Octree<T>::Voxel& voxel, const std::array<float, 8>&) const {
    std::array<T, 3> centre;
    for (int a = 0; a < 3; ++a) centre[a] = voxel.minCorner[a] + T(0.5) * voxel.width;
    return index_.count(centre, voxel.width) >= hint_.minPoints;
  }

 private:
  const PointIndex<T>& index_;
  const typename Octree<T>::PointCloudHint& hint_;
};

bool allFinite(const std::array<float, 3>& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}
bool allFinite(const std::array<double, 3>& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Clears the mesh, derives the root cube and the point index from the hint, and hands the root
// and the expansion test to `meshWith`, which runs buildMesh with a traverser of its kind.
template <typename T, typename MeshWith>
void buildMeshWithPointCloudHintAny(const typename Octree<T>::PointCloudHint& hint,
                                    MeshInfo<T>& mesh, const MeshWith& meshWith) {
  mesh.triangles.clear();
  mesh.vertices.clear();
  // Points with a coordinate that is not finite take no part in the bounding box.
  std::array<T, 3> low{};
  std::array<T, 3> high{};
  bool anyFinite = false;
  for (size_t i = 0; i < hint.pointCount; ++i) {
    const std::array<T, 3>& p = hint.points[i];
    if (!allFinite(p)) continue;
    for (int a = 0; a < 3; ++a) {
      low[a] = anyFinite ? std::min(low[a], p[a]) : p[a];
      high[a] = anyFinite ? std::max(high[a], p[a]) : p[a];
    }
    anyFinite = true;
  }
  if (!anyFinite) {
    std::fprintf(stderr, "MeshOctree WARNING: empty point cloud hint: returning empty mesh\n");
    return;
  }
  const T width = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
  if (width <= 0) {
    std::fprintf(stderr,
                 "MeshOctree WARNING: point cloud hint has zero width: returning empty mesh\n");
    return;
  }
  std::array<T, 3> center;
  for (int a = 0; a < 3; ++a) center[a] = (low[a] + high[a]) * T(0.5);

  // A negative maxDepth is left for buildMesh to refuse; the index then has one cell.
  const int depth = std::clamp(hint.maxDepth + 1, 0, kMaxIndexDepth);
  PointIndex<T> index(center, width / static_cast<T>(1 << depth), depth);
  index.build(hint.points, hint.pointCount);
  const typename Octree<T>::RootInfo root{center, width, hint.maxDepth};
  meshWith(root, ExpansionTest<T>(index, hint));
}

// The adapter handed to buildMesh: the root and the expansion test from the hint, the values
// from the caller's function. The classes below add the evaluation of their traverser kind.
template <typename T, typename Interface, typename Function>
class TraverserImpl : public Interface {
 public:
  using RootInfo = typename Octree<T>::RootInfo;

  TraverserImpl(const Function& function, const ExpansionTest<T>& test, const RootInfo& root)
      : function_(function), test_(test), root_(root) {}
  const RootInfo& root() override { return root_; }
  bool shouldExpand(const typename Octree<T>::Voxel& voxel,
                    const std::array<float, 8>& cornerValues) override {
    return test_(voxel, cornerValues);
  }

 protected:
  const Function& function_;

 private:
  const ExpansionTest<T>& test_;
  const RootInfo& root_;
};

template <typename T>
class OnePointTraverserImpl final
    : public TraverserImpl<T, typename Octree<T>::Traverser, typename Octree<T>::PointFunction> {
 public:
  using TraverserImpl<T, typename Octree<T>::Traverser,
                      typename Octree<T>::PointFunction>::TraverserImpl;
  float isoValue(const std::array<T, 3>& point) override { return this->function_(point); }
};

template <typename T>
class BatchTraverserImpl final : public TraverserImpl<T, typename Octree<T>::VectorizedTraverser,
                                                      typename Octree<T>::BatchFunction> {
 public:
  using TraverserImpl<T, typename Octree<T>::VectorizedTraverser,
                      typename Octree<T>::BatchFunction>::TraverserImpl;
  void isoValues(const std::vector<std::array<T, 3>>& points, std::vector<float>& values) override {
    this->function_(points, values);
  }
};

template <typename T, typename Impl, typename Function>
void meshWithHint(const Function& function, const typename Octree<T>::PointCloudHint& hint,
                  MeshInfo<T>& mesh) {
  buildMeshWithPointCloudHintAny<T>(
      hint, mesh, [&](const typename Octree<T>::RootInfo& root, const ExpansionTest<T>& test) {
        Impl traverser(function, test, root);
        buildMesh<T>(traverser, mesh);
      });
}

}  // namespace

template <typename T>
void buildMeshWithPointCloudHint(const typename Octree<T>::PointFunction& function,
                                 const typename Octree<T>::PointCloudHint& hint,
                                 MeshInfo<T>& mesh) {
  meshWithHint<T, OnePointTraverserImpl<T>>(function, hint, mesh);
}

template <typename T>
void buildMeshWithPointCloudHint(const typename Octree<T>::BatchFunction& function,
                                 const typename Octree<T>::PointCloudHint& hint,
                                 MeshInfo<T>& mesh) {
  meshWithHint<T, BatchTraverserImpl<T>>(function, hint, mesh);
}

template void buildMeshWithPointCloudHint<float>(const Octree<float>::PointFunction&,
                                                 const Octree<float>::PointCloudHint&,
                                                 MeshInfo<float>&);
template void buildMeshWithPointCloudHint<double>(const Octree<double>::PointFunction&,
                                                  const Octree<double>::PointCloudHint&,
                                                  MeshInfo<double>&);
template void buildMeshWithPointCloudHint<float>(const Octree<float>::BatchFunction&,
                                                 const Octree<float>::PointCloudHint&,
                                                 MeshInfo<float>&);
template void buildMeshWithPointCloudHint<double>(const Octree<double>::BatchFunction&,
                                                  const Octree<double>::PointCloudHint&,
                                                  MeshInfo<double>&);

}  // namespace meshOctree
