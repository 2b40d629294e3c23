// The extraction core on trees built by hand: vertex placement, shared vertices, closed polygon
// surfaces across leaves of different depths, the paired-vertex closing and its messages.

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "meshOctree/internal/case_tables.h"
#include "meshOctree/internal/keys.h"
#include "meshOctree/mesh_octree.h"

namespace meshOctree {
namespace {

using Unit = std::array<double, 3>;
using Function = std::function<double(const Unit&)>;

// Fills every leaf corner with f at its unit position.
void fillCorners(Octree<double>& tree, const Function& f) {
  CellKey key;
  for (Node* leaf = leafAfter(tree.rootNode, nullptr, key); leaf != nullptr;
       leaf = leafAfter(tree.rootNode, leaf, key)) {
    const double size = 1.0 / (1 << key.depth);
    for (int c = 0; c < 8; ++c) {
      const Unit p = {(key.x + (c & 1)) * size, (key.y + ((c >> 1) & 1)) * size,
                      (key.z + (c >> 2)) * size};
      tree.cornerValues[cornerKey(key, c, tree.maxDepth)] = f(p);
    }
  }
}

void splitTo(Node& node, int depth) {
  if (depth == 0) return;
  splitNode(node);
  for (int c = 0; c < 8; ++c) splitTo(node.children[c], depth - 1);
}

struct Extraction {
  std::vector<Unit> vertices;
  std::vector<std::vector<int>> polygons;
  std::string messages;
};

Extraction extract(Octree<double>& tree, double level = 0, int useResolved = 1) {
  ensureCaseTables();
  Extraction result;
  testing::internal::CaptureStderr();
  tree.extractIsoSurface(level, result.vertices, result.polygons, useResolved);
  result.messages = testing::internal::GetCapturedStderr();
  return result;
}

// Every directed polygon edge once, and its reverse once: a closed, consistently oriented surface.
void expectClosedSurface(const Extraction& extraction) {
  std::map<std::pair<int, int>, int> directed;
  for (const auto& polygon : extraction.polygons) {
    ASSERT_GE(polygon.size(), 3u);
    for (size_t k = 0; k < polygon.size(); ++k)
      ++directed[{polygon[k], polygon[(k + 1) % polygon.size()]}];
  }
  for (const auto& [edge, count] : directed) {
    EXPECT_EQ(count, 1) << edge.first << "->" << edge.second;
    const auto reverse = directed.find({edge.second, edge.first});
    EXPECT_TRUE(reverse != directed.end() && reverse->second == 1)
        << edge.first << "->" << edge.second;
  }
}

Unit normalOf(const Extraction& extraction, const std::vector<int>& polygon) {
  // Sum of the fan's cross products: the right-hand normal of the loop.
  Unit n = {0, 0, 0};
  const Unit& a = extraction.vertices[polygon[0]];
  for (size_t k = 1; k + 1 < polygon.size(); ++k) {
    const Unit& b = extraction.vertices[polygon[k]];
    const Unit& c = extraction.vertices[polygon[k + 1]];
    const Unit u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Unit v = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    n[0] += u[1] * v[2] - u[2] * v[1];
    n[1] += u[2] * v[0] - u[0] * v[2];
    n[2] += u[0] * v[1] - u[1] * v[0];
  }
  return n;
}

Function sphereAt(double radius) {
  return [radius](const Unit& p) {
    return std::sqrt((p[0] - 0.5) * (p[0] - 0.5) + (p[1] - 0.52) * (p[1] - 0.52) +
                     (p[2] - 0.47) * (p[2] - 0.47)) -
           radius;
  };
}

TEST(IsoSurfaceExtraction, VertexAQuarterOfTheWayAndFacingTheHighSide) {
  for (const int useResolved : {0, 1}) {
    Octree<double> tree(0);
    fillCorners(tree, [](const Unit& p) { return p == Unit{0, 0, 0} ? -1.0 : 3.0; });
    const Extraction result = extract(tree, 0, useResolved);
    EXPECT_EQ(result.messages, "");
    EXPECT_EQ(result.vertices, (std::vector<Unit>{{0.25, 0, 0}, {0, 0.25, 0}, {0, 0, 0.25}}));
    ASSERT_EQ(result.polygons.size(), 1u);
    const Unit n = normalOf(result, result.polygons[0]);
    EXPECT_GT(n[0] + n[1] + n[2], 0);  // away from the corner below the level
  }
  // The level shifts the vertex: halfway for level 1 between -1 and 3.
  Octree<double> tree(0);
  fillCorners(tree, [](const Unit& p) { return p == Unit{0, 0, 0} ? -1.0 : 3.0; });
  EXPECT_EQ(extract(tree, 1.0, 0).vertices[0], (Unit{0.5, 0, 0}));
}

TEST(IsoSurfaceExtraction, UniformTreeTakesItsPolygonsFromTheTable) {
  Octree<double> tree(3);
  splitTo(tree.rootNode, 3);
  fillCorners(tree, sphereAt(0.31));
  const Extraction result = extract(tree);
  EXPECT_EQ(result.messages, "");
  expectClosedSurface(result);
  std::map<size_t, int> sizes;
  for (const auto& polygon : result.polygons) ++sizes[polygon.size()];
  EXPECT_GE(sizes.begin()->first, 3u);
  EXPECT_LE(sizes.rbegin()->first, 12u);
  // One vertex per segment, shared by the cells around it.
  for (const Unit& v : result.vertices) EXPECT_NEAR(sphereAt(0.31)(v), 0, 0.04);
}

TEST(IsoSurfaceExtraction, SegmentSharedByFourCellsHasOneVertex) {
  Octree<double> tree(1);
  splitTo(tree.rootNode, 1);
  fillCorners(tree, [](const Unit& p) { return p[2] - 0.3; });
  const Extraction result = extract(tree);
  // The z-edges from z = 0 to 1/2 at x, y in {0, 1/2, 1}.
  EXPECT_EQ(result.vertices.size(), 9u);
  for (const Unit& v : result.vertices) EXPECT_DOUBLE_EQ(v[2], 0.3);
}

TEST(IsoSurfaceExtraction, LeavesOfDifferentDepthsShareTheirVertices) {
  // Depths 1 to 4 side by side around a sphere.
  Octree<double> tree(4);
  splitNode(tree.rootNode);
  splitTo(tree.rootNode.children[0], 3);
  splitTo(tree.rootNode.children[3], 1);
  splitNode(tree.rootNode.children[6]);
  splitTo(tree.rootNode.children[6].children[1], 2);
  fillCorners(tree, sphereAt(0.33));
  const Extraction result = extract(tree);
  EXPECT_EQ(result.messages, "");
  expectClosedSurface(result);
}

TEST(IsoSurfaceExtraction, CoarseEdgeWithASignChangeOnEachHalfClosesThroughThePairedVertex) {
  // Children 0 and 4 of the root are subdivided, 1 and 5 are not; they share the coarse y-edge at
  // x = z = 1/2. Only the fine corner in its middle lies below: the fine cells see a sign change
  // on each half of the edge, the coarse leaves none, and close their polygons along it.
  Octree<double> tree(2);
  splitNode(tree.rootNode);
  splitNode(tree.rootNode.children[0]);
  splitNode(tree.rootNode.children[4]);
  fillCorners(tree, [](const Unit& p) { return p == Unit{0.5, 0.25, 0.5} ? -1.0 : 1.0; });
  const Extraction result = extract(tree);
  EXPECT_EQ(result.messages, "");
  EXPECT_EQ(result.vertices.size(), 5u);  // halfway towards -x, -y, +y, -z and +z
  EXPECT_EQ(result.polygons.size(), 6u);  // four fine triangles, one polygon per coarse leaf
  expectClosedSurface(result);
  int onCoarseEdge = 0;
  for (const auto& polygon : result.polygons) {
    for (size_t k = 0; k < polygon.size(); ++k) {
      const Unit& a = result.vertices[polygon[k]];
      const Unit& b = result.vertices[polygon[(k + 1) % polygon.size()]];
      if (a[0] == 0.5 && b[0] == 0.5 && a[2] == 0.5 && b[2] == 0.5) ++onCoarseEdge;
    }
  }
  EXPECT_EQ(onCoarseEdge, 2);  // the closing segment, once from each coarse leaf
}

TEST(IsoSurfaceExtraction, MissingCornerWarnsPerLeafAndCountsAsOne) {
  Octree<double> tree(1);
  splitTo(tree.rootNode, 1);
  fillCorners(tree, [](const Unit& p) { return p[0] - 0.3; });
  const long long centre = cornerKey({1, 0, 0, 0}, 7, 1);
  tree.cornerValues.erase(centre);
  const Extraction result = extract(tree);
  const std::string line = "MeshOctree WARNING: Could not find value " + std::to_string(centre) +
                           " in corner value table!\n";
  std::string expected;
  for (int leaf = 0; leaf < 8; ++leaf) expected += line;  // the centre is a corner of all eight
  EXPECT_EQ(result.messages, expected);
  EXPECT_EQ(result.vertices.size(), 9u);  // the centre counts as above, as its true value is
}

TEST(IsoSurfaceExtraction, AllBelowAndAllAboveGiveNothing) {
  for (const double value : {-1.0, 1.0}) {
    Octree<double> tree(2);
    splitTo(tree.rootNode, 1);
    splitNode(tree.rootNode.children[2]);
    fillCorners(tree, [value](const Unit&) { return value; });
    const Extraction result = extract(tree);
    EXPECT_TRUE(result.vertices.empty() && result.polygons.empty());
    EXPECT_EQ(tree.rootNode.children[1].caseIndex, value < 0 ? kAllCornersBelow : 0);
  }
}

// A coarse leaf [1/4, 1/2]^3 with its low-x corners below the level, and one finer corner below
// the level at the centre of its high-x face, seen only by the finer neighbour there. The finer
// side's polygons and the leaf's cap over that corner would close into a sphere of their own;
// the cap is joined to the leaf's other loop, and the surface is one closed sphere.
TEST(IsoSurfaceExtraction, CapOverAFinerCornerJoinsTheLeafsOtherLoop) {
  Octree<double> tree(3);
  splitTo(tree.rootNode, 2);
  splitNode(tree.rootNode.children[1].children[6]);  // [1/2, 3/4] x [1/4, 1/2] x [1/4, 1/2]
  fillCorners(tree, [](const Unit& p) {
    const bool lowFace =
        p[0] == 0.25 && (p[1] == 0.25 || p[1] == 0.5) && (p[2] == 0.25 || p[2] == 0.5);
    const bool faceCentre = p[0] == 0.5 && p[1] == 0.375 && p[2] == 0.375;
    return lowFace || faceCentre ? -1.0 : 1.0;
  });
  const Extraction result = extract(tree);
  EXPECT_EQ(result.messages, "");
  expectClosedSurface(result);
  // One piece of Euler characteristic 2: V - E + F, every edge in two polygons.
  std::vector<int> piece(result.vertices.size());
  for (size_t v = 0; v < piece.size(); ++v) piece[v] = static_cast<int>(v);
  const std::function<int(int)> find = [&](int v) {
    return piece[v] == v ? v : piece[v] = find(piece[v]);
  };
  long long sides = 0;
  for (const auto& polygon : result.polygons) {
    sides += static_cast<long long>(polygon.size());
    for (size_t k = 1; k < polygon.size(); ++k) piece[find(polygon[k - 1])] = find(polygon[k]);
  }
  for (size_t v = 0; v < piece.size(); ++v) EXPECT_EQ(find(static_cast<int>(v)), find(0));
  EXPECT_EQ(static_cast<long long>(result.vertices.size()) - sides / 2 +
                static_cast<long long>(result.polygons.size()),
            2);
  // The vertex below the face centre, inside the finer neighbour, is part of it.
  bool reachesIn = false;
  for (const Unit& v : result.vertices) reachesIn = reachesIn || (v[0] > 0.5 && v[1] == 0.375);
  EXPECT_TRUE(reachesIn);
}

}  // namespace
}  // namespace meshOctree
