// Sphere, box and torus, off-centre and rotated against the grid, meshed in float and double
// through both traverser kinds on uniform, surface-refined and mixed trees: every mesh must be
// closed, manifold, outward-facing and close to the surface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>

#include "meshOctree/internal/polygon_triangulation.h"
#include "meshOctree/mesh_octree.h"
#include "tests/meshOctree/implicit_shapes.h"

namespace {

using mesh_octree_test::Refinement;
using mesh_octree_test::Shape;
using mesh_octree_test::TreeKind;
using mesh_octree_test::Vec3;

struct ShapeCase {
  Shape (*shape)();
  TreeKind kind;
  int maxDepth;
  std::uint64_t seed;  // pattern of a mixed tree
};

std::string caseName(const testing::TestParamInfo<ShapeCase>& info) {
  return info.param.shape().name + "_" + mesh_octree_test::treeKindName(info.param.kind) + "_" +
         std::to_string(info.param.maxDepth) + "_" + std::to_string(info.param.seed);
}

template <typename T, typename Traverser>
meshOctree::MeshInfo<T> meshWith(const Shape& shape, const Refinement& refinement) {
  Traverser traverser(shape, refinement);
  meshOctree::MeshInfo<T> mesh;
  testing::internal::CaptureStderr();
  meshOctree::buildMesh(traverser, mesh);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  return mesh;
}

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 gradient(const Shape& shape, const Vec3& p, double step) {
  Vec3 g;
  for (int a = 0; a < 3; ++a) {
    Vec3 high = p, low = p;
    high[a] += step;
    low[a] -= step;
    g[a] = (shape.distance(high) - shape.distance(low)) / (2 * step);
  }
  return g;
}

// Whether the surface normal turns by less than about 25 degrees within a cell of the point.
bool smoothAround(const Shape& shape, const Vec3& p, double cell) {
  const Vec3 g = gradient(shape, p, cell * 1e-3);
  for (int a = 0; a < 3; ++a) {
    for (const double side : {-cell, cell}) {
      Vec3 q = p;
      q[a] += side;
      const Vec3 h = gradient(shape, q, cell * 1e-3);
      if (dot(g, h) < 0.9 * std::sqrt(dot(g, g) * dot(h, h))) return false;
    }
  }
  return true;
}

// Every bar of a closed mesh of `shape`; `label` names the mesh in failures.
void expectGoodMesh(const Shape& shape, const Refinement& refinement,
                    const std::vector<std::array<size_t, 3>>& triangles, const std::vector<Vec3>& vertices,
                    const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_FALSE(triangles.empty());
  ASSERT_EQ(mesh_octree_test::manifoldProblem(triangles, vertices.size()), "");
  EXPECT_EQ(mesh_octree_test::eulerCharacteristic(triangles, vertices.size()), shape.eulerCharacteristic);

  const double finest = refinement.cellWidth(refinement.maxDepth());
  // Right-hand normals point to where the distance grows: at every vertex away from the box's
  // sharp edges (the normals of its triangles summed), and for all but a sliver of the area (the
  // mesh may fold where a sharp edge cuts a cell).
  std::vector<Vec3> vertexNormals(vertices.size(), Vec3{0, 0, 0});
  double area = 0;
  double inwardArea = 0;
  for (const auto& t : triangles) {
    const Vec3& a = vertices[t[0]];
    const Vec3& b = vertices[t[1]];
    const Vec3& c = vertices[t[2]];
    const Vec3 u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Vec3 v = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Vec3 n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const Vec3 centroid = {(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3};
    const double twiceArea = std::sqrt(dot(n, n));
    area += twiceArea;
    if (dot(n, gradient(shape, centroid, finest * 1e-3)) <= 0) inwardArea += twiceArea;
    for (const size_t k : t) {
      for (int i = 0; i < 3; ++i) vertexNormals[k][i] += n[i];
    }
  }
  EXPECT_LE(inwardArea, 1e-3 * area);
  int inwardVertices = 0;
  for (size_t k = 0; k < vertices.size(); ++k) {
    if (!smoothAround(shape, vertices[k], finest)) continue;
    if (dot(vertexNormals[k], gradient(shape, vertices[k], finest * 1e-3)) <= 0) ++inwardVertices;
  }
  EXPECT_EQ(inwardVertices, 0) << "of " << vertices.size() << " vertices face inwards";
  EXPECT_GT(mesh_octree_test::enclosedVolume(triangles, vertices), 0);

  double worstVertex = 0;
  for (const Vec3& v : vertices) {
    worstVertex = std::max(worstVertex, std::abs(shape.distance(v)) / refinement.leafWidthAt(v, true));
  }
  EXPECT_LE(worstVertex, 1.0) << "vertex distance to the surface in cell widths";

  double coarsest = 0;
  const std::vector<Vec3> samples = shape.sample(3000, 17);
  for (const Vec3& s : samples) coarsest = std::max(coarsest, refinement.leafWidthAt(s, false));
  const mesh_octree_test::TriangleProximity proximity(triangles, vertices, coarsest);
  double worstSample = 0;
  for (const Vec3& s : samples) {
    worstSample = std::max(worstSample, proximity.distanceWithinRadius(s) / refinement.leafWidthAt(s, false));
  }
  EXPECT_LE(worstSample, 1.0) << "surface sample distance to the mesh in cell widths";

  if (shape.name == "sphere" && refinement.maxDepth() >= 7) {
    EXPECT_NEAR(mesh_octree_test::enclosedVolume(triangles, vertices) / shape.volume, 1.0, 0.01);
  }
}

class KnownShapes : public testing::TestWithParam<ShapeCase> {};

TEST_P(KnownShapes, MeshesAreClosedOrientedAndNearTheSurface) {
  const ShapeCase& param = GetParam();
  const Shape shape = param.shape();
  const Refinement refinement(shape, param.kind, param.maxDepth, param.seed);

  using namespace mesh_octree_test;
  const auto floatMesh = meshWith<float, ShapeTraverser<float>>(shape, refinement);
  const auto floatBatched = meshWith<float, ShapeBatchTraverser<float>>(shape, refinement);
  const auto doubleMesh = meshWith<double, ShapeTraverser<double>>(shape, refinement);
  const auto doubleBatched = meshWith<double, ShapeBatchTraverser<double>>(shape, refinement);

  EXPECT_TRUE(floatMesh.vertices == floatBatched.vertices && floatMesh.triangles == floatBatched.triangles);
  EXPECT_TRUE(doubleMesh.vertices == doubleBatched.vertices && doubleMesh.triangles == doubleBatched.triangles);

  const std::vector<Vec3> floatVertices = toDouble(floatMesh.vertices);
  const std::vector<Vec3> doubleVertices = toDouble(doubleMesh.vertices);
  expectGoodMesh(shape, refinement, floatMesh.triangles, floatVertices, "float");
  expectGoodMesh(shape, refinement, doubleMesh.triangles, doubleVertices, "double");

  // The same vertices within float rounding; triangles differ only where two triangulations tie.
  // Both see the same corner values; a vertex's place along its edge carries the rounding of the
  // interpolation, across it only the rounding of the coordinates.
  ASSERT_EQ(floatVertices.size(), doubleVertices.size());
  const double cell = refinement.cellWidth(param.maxDepth);
  double worstAcross = 0;
  double worstAlong = 0;
  for (size_t i = 0; i < floatVertices.size(); ++i) {
    std::array<double, 3> difference;
    for (int a = 0; a < 3; ++a) difference[a] = std::abs(floatVertices[i][a] - doubleVertices[i][a]);
    std::sort(difference.begin(), difference.end());
    worstAcross = std::max(worstAcross, difference[1]);
    worstAlong = std::max(worstAlong, difference[2]);
  }
  EXPECT_LE(worstAcross, 4 * 6e-8 * kRootWidth);
  EXPECT_LE(worstAlong, 16 * 6e-8 * kRootWidth);
  const std::set<std::array<size_t, 3>> floatSet(floatMesh.triangles.begin(), floatMesh.triangles.end());
  const std::set<std::array<size_t, 3>> doubleSet(doubleMesh.triangles.begin(), doubleMesh.triangles.end());
  double floatOnlyWeight = 0;
  double doubleOnlyWeight = 0;
  size_t differing = 0;
  for (const auto& t : floatSet) {
    if (doubleSet.count(t) != 0) continue;
    ++differing;
    floatOnlyWeight += meshOctree::triangleWeight(doubleVertices[t[0]], doubleVertices[t[1]], doubleVertices[t[2]]);
  }
  for (const auto& t : doubleSet) {
    if (floatSet.count(t) == 0) {
      doubleOnlyWeight += meshOctree::triangleWeight(doubleVertices[t[0]], doubleVertices[t[1]], doubleVertices[t[2]]);
    }
  }
  EXPECT_NEAR(floatOnlyWeight, doubleOnlyWeight, 1e-5 * cell * cell * (1 + static_cast<double>(differing)))
      << differing << " triangles differ";
}

// Mixed trees: patterns in which the surface grazes no coarse face. Where it does, the coarse
// leaf caps the part of the surface that pokes through its face into a closed bubble of its own
// (an extra component). The box is left out: its sharp edges poke through coarse faces in most
// patterns, coarse polygons fold over them, and two polygons that share two vertices that are
// not neighbours can both take the chord between them (mesh_octree_bench counts all three over
// 40 patterns per shape and depth).
std::vector<ShapeCase> shapeCases() {
  using mesh_octree_test::box;
  using mesh_octree_test::sphere;
  using mesh_octree_test::torus;
  std::vector<ShapeCase> cases;
  for (auto shape : {&sphere, &box, &torus}) {
    for (int depth = 5; depth <= 7; ++depth) cases.push_back({shape, TreeKind::kUniform, depth, 0});
    for (int depth : {6, 8}) cases.push_back({shape, TreeKind::kSurface, depth, 0});
  }
  const ShapeCase mixed[] = {{&sphere, TreeKind::kMixed, 6, 0}, {&sphere, TreeKind::kMixed, 8, 1},
                             {&torus, TreeKind::kMixed, 6, 7}, {&torus, TreeKind::kMixed, 8, 4}};
  cases.insert(cases.end(), std::begin(mixed), std::end(mixed));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, KnownShapes, testing::ValuesIn(shapeCases()), caseName);

}  // namespace
