// Meshing where a point cloud says the surface is: the cube around the points, cells subdivided
// when enough points lie near them.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "meshOctree/internal/point_index.h"
#include "meshOctree/mesh_octree.h"
#include "tests/meshOctree/implicit_shapes.h"

namespace meshOctree {
namespace {

using mesh_octree_test::Vec3;

// Needs at least one point, because points[0] seeds both corners. A NaN in a later point leaves
// the box alone, since each comparison with it is false, but a NaN in points[0] would stay in the
// result.
std::pair<std::array<double, 3>, std::array<double, 3>> boundingBox(
    const std::vector<std::array<double, 3>>& points) {
  std::array<double, 3> low = points[0], high = points[0];
  for (const auto& p : points) {
    for (int a = 0; a < 3; ++a) {
      low[a] = std::min(low[a], p[a]);
      high[a] = std::max(high[a], p[a]);
    }
  }
  return {low, high};
}

std::vector<std::array<double, 3>> sphereHint(int count) {
  return mesh_octree_test::sphere().sample(count, 23);
}

// The sphere's samples and two more points at opposite corners of a box 10 % wider than theirs:
// the root cube is the points' bounding box, and samples alone leave the sphere's extremes
// outside it.
std::vector<std::array<double, 3>> sphereHintWithMargin(int count) {
  std::vector<std::array<double, 3>> points = sphereHint(count);
  const auto [low, high] = boundingBox(points);
  std::array<double, 3> below, above;
  for (int a = 0; a < 3; ++a) {
    // Each side moves out by 5 % of that axis's own extent: samples from -1 to 1 give -1.1 to 1.1.
    // Both corners come from the box of the samples alone, so the points are appended only after
    // both are known.
    below[a] = low[a] - 0.05 * (high[a] - low[a]);
    above[a] = high[a] + 0.05 * (high[a] - low[a]);
  }
  points.push_back(below);
  points.push_back(above);
  return points;
}

// The hint's decisions made again in the open, each count checked against a scan of the indexed
// points (all but those on the cube's upper faces):
// every query when `scanEvery` is 1, else the cells on the root's boundary and every scanEvery-th.
class ProbeTraverser : public Octree<double>::Traverser {
 public:
  ProbeTraverser(const std::vector<std::array<double, 3>>& points, int maxDepth, size_t minPoints,
                 int scanEvery)
      : points_(points),
        minPoints_(minPoints),
        scanEvery_(scanEvery),
        index_(bounds(points, maxDepth)) {
    // The index was constructed from the geometry that bounds() worked out; the points go in only
    // here, so no count may be asked for before this line.
    index_.build(points.data(), points.size());
  }
  const Octree<double>::RootInfo& root() override { return root_; }
  // Decides by point count alone and ignores the corner values. The radius is one cell width, so
  // the ball reaches half a width beyond each face and a cell can be split by points that lie in
  // its neighbours.
  bool shouldExpand(const Octree<double>::Voxel& voxel, const std::array<float, 8>&) override {
    std::array<double, 3> centre;
    bool onBoundary = false;
    for (int a = 0; a < 3; ++a) {
      centre[a] = voxel.minCorner[a] + 0.5 * voxel.width;
      // At depth 2 the indices 0 and 3 are on the boundary. The root and all eight cells of depth
      // 1 qualify too, so the coarsest decisions are scanned whatever scanEvery_ is.
      onBoundary = onBoundary || voxel.index[a] == 0 || voxel.index[a] == (1 << voxel.depth) - 1;
    }
    const size_t n = index_.count(centre, voxel.width);
    ++queries;
    // The counter has already been raised, so a scanEvery_ of 100 picks the 100th, 200th and so
    // on. It must not be 0, as it is the divisor.
    if (onBoundary || queries % scanEvery_ == 0) {
      size_t scanned = 0;
      for (const auto& p : points_) {
        // The index does not hold these points, so counting them here would report a difference
        // where there is none.
        if (index_.code(p) == kOutsideGrid) continue;  // the point on the cube's upper face
        const double dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
        // Strict, so a point at exactly one width is not counted, which is the index's own rule.
        if ((dx * dx + dy * dy) + dz * dz < voxel.width * voxel.width) ++scanned;
      }
      EXPECT_EQ(n, scanned) << "cell " << voxel.depth << " " << voxel.index[0] << " "
                            << voxel.index[1] << " " << voxel.index[2];
      ++scannedQueries;
      boundaryQueries += onBoundary ? 1 : 0;
    }
    // With a minPoints_ of 0 this holds for every cell, and only the depth limit stops the tree.
    return n >= minPoints_;
  }
  // Narrows the same double distance to float as the functions given to the hint do. The tests
  // compare vertices exactly, so a different rounding here would make them fail.
  float isoValue(const std::array<double, 3>& p) override {
    ++evaluations;
    return static_cast<float>(mesh_octree_test::sphere().distance(p));
  }

  // Tallies read by the tests once the mesh is built. A boundary query is also a scanned one, so
  // boundaryQueries <= scannedQueries <= queries.
  long long evaluations = 0;
  long long queries = 0;
  long long scannedQueries = 0;
  long long boundaryQueries = 0;
  // Must stay declared before index_. Members are initialised in declaration order, and bounds()
  // fills this one while index_ is being initialised; declared later, its own initialiser would
  // reset it to zeros.
  Octree<double>::RootInfo root_{};

 private:
  // Sets root_ as a side effect besides returning the still empty index, so that the tree and the
  // grid share one cube.
  PointIndex<double> bounds(const std::vector<std::array<double, 3>>& points, int maxDepth) {
    const auto [low, high] = boundingBox(points);
    // The widest axis sets the cube's width; on shorter axes the cube reaches beyond the points
    // equally on both sides.
    const double width = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
    root_ = {{(low[0] + high[0]) * 0.5, (low[1] + high[1]) * 0.5, (low[2] + high[2]) * 0.5},
             width,
             maxDepth};
    // The grid is one level finer than the deepest tree cells, up to level 20. A maxDepth of 7
    // gives depth 8: 256 grid cells along each axis, two per finest tree cell.
    const int depth = std::min(maxDepth + 1, 20);
    return PointIndex<double>(root_.center, width / (1 << depth), depth);
  }

  // A reference, not a copy: the caller's vector has to outlive the probe, which scans it during
  // buildMesh.
  const std::vector<std::array<double, 3>>& points_;
  size_t minPoints_;
  int scanEvery_;
  PointIndex<double> index_;
};

float sphereDistance(const std::array<double, 3>& p) {
  return static_cast<float>(mesh_octree_test::sphere().distance(p));
}

// Builds the mesh three ways, from a point function, from the probe's own decisions and from a
// batch function, and expects identical triangles and vertices. The mesh is also checked against
// the shape and the tree's leaf widths.
TEST(PointCloudHint, SphereHintedByItsSamples) {
  const auto points = sphereHintWithMargin(20000);
  const Octree<double>::PointCloudHint hint{points.data(), points.size(), 7, 5};
  const mesh_octree_test::Shape shape = mesh_octree_test::sphere();
  MeshInfo<double> mesh;
  testing::internal::CaptureStderr();
  buildMeshWithPointCloudHint<double>(
      [&shape](const std::array<double, 3>& p) { return static_cast<float>(shape.distance(p)); },
      hint, mesh);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Depth 7 and threshold 5 repeat the hint's values; if they differed, the trees and so the
  // meshes would too. The last argument only sets how often a query is scanned.
  ProbeTraverser probe(points, 7, 5, 100);
  MeshInfo<double> probed;
  buildMesh(probe, probed);
  EXPECT_TRUE(probed.triangles == mesh.triangles && probed.vertices == mesh.vertices);
  EXPECT_GT(probe.boundaryQueries, 0);
  // A full tree of depth 7 has 2^7 + 1 = 129 corners along each axis, about 2.1 million in all.
  const double uniformCorners = std::pow(129.0, 3);
  std::printf(
      "hint: %lld of the uniform tree's %.0f corners evaluated (%.2f %%), %lld radius queries\n",
      probe.evaluations, uniformCorners, 100.0 * probe.evaluations / uniformCorners, probe.queries);

  // The tree the hint grew, for the leaf widths of the mesh checks.
  PointIndex<double> index(probe.root_.center, probe.root_.width / 256, 8);
  // Same centre, cell width and depth as the probe's private index: depth 8, so the width is
  // divided by 256.
  index.build(points.data(), points.size());
  std::map<std::array<std::int64_t, 4>, bool> decided;
  const mesh_octree_test::Refinement refinement(
      {probe.root_.center[0], probe.root_.center[1], probe.root_.center[2]}, probe.root_.width, 7,
      [&](int depth, std::int64_t x, std::int64_t y, std::int64_t z) {
        // Remembers each decision so that a cell asked for again costs no second radius query. The
        // depth is part of the key because cells of different depths can have the same x, y and z.
        const auto known = decided.find({depth, x, y, z});
        if (known != decided.end()) return known->second;
        const double w = probe.root_.width / (1 << depth);
        const std::int64_t cell[3] = {x, y, z};
        std::array<double, 3> centre;
        // Cells are numbered from the cube's low corner: at depth 1, cell 0 is centred a quarter
        // of the root's width below the root's centre.
        for (int a = 0; a < 3; ++a)
          centre[a] = probe.root_.center[a] - probe.root_.width / 2 + (cell[a] + 0.5) * w;
        return decided[{depth, x, y, z}] = index.count(centre, w) >= 5;
      });
  mesh_octree_test::expectGoodMesh(shape, refinement, mesh.triangles, mesh.vertices, "hint");

  MeshInfo<double> batched;
  buildMeshWithPointCloudHint<double>(
      [&shape](const std::vector<std::array<double, 3>>& ps, std::vector<float>& values) {
        // Writes by index without resizing, so it relies on values arriving with one element per
        // point.
        for (size_t j = 0; j < ps.size(); ++j)
          values[j] = static_cast<float>(shape.distance(ps[j]));
      },
      hint, batched);
  EXPECT_TRUE(batched.triangles == mesh.triangles && batched.vertices == mesh.vertices);
}

TEST(PointCloudHint, SurfaceBeyondTheSamplesBoundingBoxIsCutOpenThere) {
  const auto points = sphereHint(20000);
  MeshInfo<double> mesh;
  buildMeshWithPointCloudHint<double>(sphereDistance, {points.data(), points.size(), 7, 5}, mesh);
  const auto [low, high] = boundingBox(points);
  const double width = std::max({high[0] - low[0], high[1] - low[1], high[2] - low[2]});
  // Every edge without its reverse lies on a face of the root cube.
  std::map<std::pair<size_t, size_t>, int> directed;
  for (const auto& t : mesh.triangles) {
    // Counts each side in its direction of travel: triangle {4, 7, 9} adds 4-7, 7-9 and 9-4. Where
    // two triangles with matching orientation meet, the side appears once each way.
    for (int k = 0; k < 3; ++k) ++directed[{t[k], t[(k + 1) % 3]}];
  }
  int open = 0;
  for (const auto& [edge, count] : directed) {
    if (directed.count({edge.second, edge.first}) != 0) continue;
    ++open;
    bool onRootFace = false;
    for (int a = 0; a < 3; ++a) {
      const double centre = (low[a] + high[a]) * 0.5;
      for (const size_t v : {edge.first, edge.second}) {
        // A vertex is on a root face when its distance from the centre along some axis is half the
        // width; the tolerance absorbs rounding.
        onRootFace =
            onRootFace || std::abs(std::abs(mesh.vertices[v][a] - centre) - width / 2) < 1e-12;
      }
    }
    EXPECT_TRUE(onRootFace);
  }
  // Without an open edge the check in the loop would never run and the test would pass without
  // showing anything.
  EXPECT_GT(open, 0);
}

// A scanEvery of 1 turns each decision into a comparison with the scan. The smaller cloud and
// depth keep that affordable, as each scan passes over all the points.
TEST(PointCloudHint, EveryQueryCountsWhatAScanCounts) {
  const auto points = sphereHint(3000);
  ProbeTraverser probe(points, 6, 3, 1);
  MeshInfo<double> mesh;
  buildMesh(probe, mesh);
  EXPECT_EQ(probe.scannedQueries, probe.queries);
  EXPECT_GT(probe.queries, 1000);
  MeshInfo<double> hinted;
  buildMeshWithPointCloudHint<double>(sphereDistance, {points.data(), points.size(), 6, 3}, hinted);
  EXPECT_TRUE(hinted.triangles == mesh.triangles && hinted.vertices == mesh.vertices);
}

TEST(PointCloudHint, EmptyFlatAndUnusableHints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::array<double, 3>> same(5, {0.1, 0.2, 0.3});
  // Each point has one NaN coordinate, so no usable point remains and the expected message is that
  // of an empty cloud.
  const std::vector<std::array<double, 3>> notNumbers = {{nan, 0, 0}, {0, nan, 1}};
  struct Case {
    const std::array<double, 3>* points;
    size_t count;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, 0, "MeshOctree WARNING: empty point cloud hint: returning empty mesh\n"},
      {same.data(), same.size(),
       "MeshOctree WARNING: point cloud hint has zero width: returning empty mesh\n"},
      {notNumbers.data(), notNumbers.size(),
       "MeshOctree WARNING: empty point cloud hint: returning empty mesh\n"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    MeshInfo<double> mesh;
    // Filled beforehand, so the test shows that old content is cleared and not merely that nothing
    // is added.
    mesh.triangles = {{0, 1, 2}};
    mesh.vertices = {{0, 0, 0}};
    testing::internal::CaptureStderr();
    buildMeshWithPointCloudHint<double>(
        [&calls](const std::array<double, 3>&) { return ++calls, 1.0f; }, {c.points, c.count, 4, 1},
        mesh);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_TRUE(mesh.triangles.empty() && mesh.vertices.empty());
    EXPECT_EQ(calls, 0);
  }
}

// Meshes a cloud with and without two bad points and expects equal results, so these may influence
// neither the root cube nor any count. An infinite coordinate in the bounding box, for one, would
// make the width infinite.
TEST(PointCloudHint, PointsThatAreNotNumbersAreLeftOut) {
  auto points = sphereHint(2000);
  MeshInfo<float> clean;
  std::vector<std::array<float, 3>> narrow;
  for (const auto& p : points)
    narrow.push_back(
        {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
  const auto distance = [](const std::array<float, 3>& p) {
    return static_cast<float>(mesh_octree_test::sphere().distance({p[0], p[1], p[2]}));
  };
  buildMeshWithPointCloudHint<float>(distance, {narrow.data(), narrow.size(), 5, 2}, clean);
  narrow.insert(narrow.begin() + 10, {std::numeric_limits<float>::quiet_NaN(), 0, 0});
  narrow.push_back({0, std::numeric_limits<float>::infinity(), 0});
  MeshInfo<float> withBadPoints;
  testing::internal::CaptureStderr();
  buildMeshWithPointCloudHint<float>(distance, {narrow.data(), narrow.size(), 5, 2}, withBadPoints);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(clean.triangles.empty());
  EXPECT_TRUE(withBadPoints.triangles == clean.triangles &&
              withBadPoints.vertices == clean.vertices);
}

TEST(PointCloudHint, MinPointsDecidesHowFarTheTreeGrows) {
  const auto points = sphereHint(500);
  int calls = 0;
  const Octree<double>::PointFunction counting = [&calls](const std::array<double, 3>& p) {
    ++calls;
    return sphereDistance(p);
  };
  MeshInfo<double> mesh;
  buildMeshWithPointCloudHint<double>(counting, {points.data(), points.size(), 3, 0}, mesh);
  // 729 calls for 9 corners per axis also shows that a corner shared by several cells is evaluated
  // once.
  EXPECT_EQ(calls, 9 * 9 * 9);  // every cell subdivided: the full tree
  calls = 0;
  // One more than the 500 points there are, so even the root falls short and only its 8 corners
  // are evaluated.
  buildMeshWithPointCloudHint<double>(counting, {points.data(), points.size(), 3, 501}, mesh);
  EXPECT_EQ(calls, 8);  // only the root

  // Points on a plane: the width comes from the two other axes.
  std::vector<std::array<double, 3>> flat;
  for (const auto& p : points) flat.push_back({p[0], p[1], 0.375});
  buildMeshWithPointCloudHint<double>(sphereDistance, {flat.data(), flat.size(), 5, 2}, mesh);
  EXPECT_FALSE(mesh.triangles.empty());
}

TEST(PointCloudHint, ErrorsOfTheFunctionPropagate) {
  const auto points = sphereHint(500);
  MeshInfo<double> mesh;
  // An empty std::function throws std::bad_function_call when it is called, and that has to reach
  // the caller.
  const Octree<double>::PointFunction none;
  EXPECT_THROW(
      buildMeshWithPointCloudHint<double>(none, {points.data(), points.size(), 3, 1}, mesh),
      std::bad_function_call);
  const Octree<double>::BatchFunction failing = [](const std::vector<std::array<double, 3>>& ps,
                                                   std::vector<float>&) {
    // Batches of up to 20 points return normally, so the exception can come after earlier calls
    // have succeeded.
    if (ps.size() > 20) throw std::runtime_error("no more");
  };
  EXPECT_THROW(
      buildMeshWithPointCloudHint<double>(failing, {points.data(), points.size(), 3, 1}, mesh),
      std::runtime_error);
  // A negative depth: one warning from buildMesh and nothing else.
  testing::internal::CaptureStderr();
  buildMeshWithPointCloudHint<double>(sphereDistance, {points.data(), points.size(), -3, 1}, mesh);
  // Compares the whole captured text, so a second warning from the hint's own code would fail
  // here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MeshOctree WARNING: maxDepth -3 is negative: returning empty mesh\n");
  EXPECT_TRUE(mesh.triangles.empty());
}

}  // namespace
}  // namespace meshOctree
