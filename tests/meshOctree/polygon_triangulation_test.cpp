#include "meshOctree/internal/polygon_triangulation.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace meshOctree {
namespace {

constexpr double kPi = 3.14159265358979323846;

using Triangles = std::vector<std::array<int, 3>>;
using Loop = std::vector<std::array<double, 3>>;

double totalWeight(const Loop& loop, const Triangles& triangles) {
  double sum = 0;
  for (const auto& t : triangles) sum += triangleWeight(loop[t[0]], loop[t[1]], loop[t[2]]);
  return sum;
}

// Least total weight over every triangulation of the chain i .. j (closed by the edge j-i) that
// uses no chord for which `blocked` holds; infinity when there is none.
double bruteForceMinimum(const Loop& loop, int i, int j,
                         const std::function<bool(int, int)>& blocked = {}) {
  if (j - i < 2) return 0;
  const int n = static_cast<int>(loop.size());
  const auto usable = [&](int a, int b) {
    return b == a + 1 || (a == 0 && b == n - 1) || !blocked || !blocked(a, b);
  };
  double best = std::numeric_limits<double>::infinity();
  for (int k = i + 1; k < j; ++k) {
    if (!usable(i, k) || !usable(k, j)) continue;
    best = std::min(best, triangleWeight(loop[i], loop[k], loop[j]) +
                              bruteForceMinimum(loop, i, k, blocked) +
                              bruteForceMinimum(loop, k, j, blocked));
  }
  return best;
}

// Each triangle lists its vertices in the loop's cyclic order.
bool inCyclicOrder(const std::array<int, 3>& t) {
  return (t[0] < t[1] && t[1] < t[2]) || (t[1] < t[2] && t[2] < t[0]) ||
         (t[2] < t[0] && t[0] < t[1]);
}

TEST(PolygonTriangulation, FixedRulesForSmallLoops) {
  LoopTriangulator<double> triangulator;
  EXPECT_TRUE(triangulator.triangulate({}).empty());
  EXPECT_TRUE(triangulator.triangulate({{0, 0, 0}, {1, 0, 0}}).empty());
  EXPECT_EQ(triangulator.triangulate({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}), Triangles({{0, 1, 2}}));
  // A planar square ties: the diagonal 0-2.
  EXPECT_EQ(triangulator.triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}),
            Triangles({{0, 1, 2}, {2, 3, 0}}));
  // Vertex 2 raised: the diagonal 1-3 gives the smaller area (1 + 1.73 against 2 x 1.41).
  EXPECT_EQ(triangulator.triangulate({{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}}),
            Triangles({{0, 1, 3}, {3, 1, 2}}));
}

TEST(PolygonTriangulation, RegularPentagonAndCollinearVertices) {
  Loop pentagon;
  for (int k = 0; k < 5; ++k)
    pentagon.push_back({std::cos(2 * kPi * k / 5), std::sin(2 * kPi * k / 5), 0});
  LoopTriangulator<double> triangulator;
  const Triangles triangles = triangulator.triangulate(pentagon);
  ASSERT_EQ(triangles.size(), 3u);
  EXPECT_EQ(triangles[0][0], 0);
  EXPECT_EQ(triangles[0][1], 1);

  // Three collinear vertices: a triangle of weight 0 is allowed, and n - 2 triangles come out.
  const Loop collinear = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {1.5, 1, 0}};
  const Triangles flat = triangulator.triangulate(collinear);
  EXPECT_EQ(flat.size(), 3u);
  EXPECT_NEAR(totalWeight(collinear, flat), 3.0, 1e-12);
}

TEST(PolygonTriangulation, LongerLoopsGetTheLeastTotalWeight) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  LoopTriangulator<double> triangulator;
  LoopTriangulator<float> floatTriangulator;
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 5 + trial % 6;
    Loop loop;
    std::vector<std::array<float, 3>> floatLoop;
    for (int k = 0; k < n; ++k) {
      const double angle = 2 * kPi * k / n + jitter(random) / n;
      loop.push_back(
          {std::cos(angle) + jitter(random), std::sin(angle) + jitter(random), jitter(random)});
      floatLoop.push_back({static_cast<float>(loop[k][0]), static_cast<float>(loop[k][1]),
                           static_cast<float>(loop[k][2])});
    }
    const Triangles triangles = triangulator.triangulate(loop);
    ASSERT_EQ(triangles.size(), static_cast<size_t>(n - 2));
    // A triangulation: every loop edge once, every diagonal twice.
    std::vector<int> uses(n * n, 0);
    for (const auto& t : triangles) {
      EXPECT_TRUE(inCyclicOrder(t));
      for (int k = 0; k < 3; ++k)
        ++uses[std::min(t[k], t[(k + 1) % 3]) * n + std::max(t[k], t[(k + 1) % 3])];
    }
    for (int a = 0; a < n; ++a) {
      for (int b = a + 1; b < n; ++b) {
        const bool side = b == a + 1 || (a == 0 && b == n - 1);
        const int expected = side ? 1 : (uses[a * n + b] == 0 ? 0 : 2);
        EXPECT_EQ(uses[a * n + b], expected) << a << "-" << b;
      }
    }
    const double best = bruteForceMinimum(loop, 0, n - 1);
    EXPECT_NEAR(totalWeight(loop, triangles), best, 1e-12 * best) << "loop of " << n;
    EXPECT_EQ(floatTriangulator.triangulate(floatLoop).size(), static_cast<size_t>(n - 2));
  }
}

TEST(PolygonTriangulation, BlockedChordsAreAvoidedAtTheLeastWeight) {
  LoopTriangulator<double> triangulator;
  // Planar square: the diagonal 1-3 when 0-2 is blocked, nothing when both are.
  const Loop square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const auto block02 = [](int a, int b) { return a + b == 2; };
  EXPECT_EQ(triangulator.triangulate(square, block02), Triangles({{0, 1, 3}, {3, 1, 2}}));
  EXPECT_TRUE(triangulator.triangulate(square, [](int, int) { return true; }).empty());

  std::mt19937 random(5);
  std::uniform_real_distribution<double> jitter(-0.3, 0.3);
  std::uniform_int_distribution<int> coin(0, 3);
  int withoutTriangulation = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 5 + trial % 5;
    Loop loop;
    for (int k = 0; k < n; ++k) {
      const double angle = 2 * kPi * k / n;
      loop.push_back(
          {std::cos(angle) + jitter(random), std::sin(angle) + jitter(random), jitter(random)});
    }
    // A quarter of the chords blocked (sides never are).
    std::vector<char> blockedTable(n * n, 0);
    for (int a = 0; a < n; ++a) {
      for (int b = a + 2; b < (a == 0 ? n - 1 : n); ++b) {
        blockedTable[a * n + b] = blockedTable[b * n + a] = coin(random) == 0;
      }
    }
    const auto blocked = [&](int a, int b) { return blockedTable[a * n + b] != 0; };
    const Triangles triangles = triangulator.triangulate(loop, blocked);
    const double best = bruteForceMinimum(loop, 0, n - 1, blocked);
    if (std::isinf(best)) {
      EXPECT_TRUE(triangles.empty());
      ++withoutTriangulation;
      continue;
    }
    ASSERT_EQ(triangles.size(), static_cast<size_t>(n - 2));
    for (const auto& t : triangles) {
      EXPECT_TRUE(inCyclicOrder(t));
      for (int k = 0; k < 3; ++k) EXPECT_FALSE(blocked(t[k], t[(k + 1) % 3]));
    }
    EXPECT_NEAR(totalWeight(loop, triangles), best, 1e-12 * best) << "loop of " << n;
  }
  EXPECT_GT(withoutTriangulation, 0);
  EXPECT_LT(withoutTriangulation, 100);
}

TEST(PolygonTriangulation, VerticesThatAreNotNumbersStillGiveValidTriangles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Loop loop = {{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}, {1, 2, 0}, {0, 2, 0}, {-1, 1, 0}};
  LoopTriangulator<double> triangulator;
  const Triangles triangles = triangulator.triangulate(loop);
  ASSERT_EQ(triangles.size(), 4u);
  for (const auto& t : triangles) {
    for (const int v : t) EXPECT_TRUE(v >= 0 && v < 6);
  }
}

TEST(PolygonTriangulation, PolygonsMapToGlobalIndices) {
  std::vector<std::array<float, 3>> vertices = {{9, 9, 9}, {0, 0, 0}, {1, 0, 0},
                                                {1, 1, 0}, {0, 1, 0}, {2, 0, 0}};
  const std::vector<std::vector<int>> polygons = {{1, 2, 3, 4}, {2, 5, 3}, {0, 1}};
  std::vector<std::array<size_t, 3>> triangles = {{7, 7, 7}};
  triangulatePolygons(vertices, polygons, triangles);
  EXPECT_EQ(triangles, (std::vector<std::array<size_t, 3>>{{1, 2, 3}, {3, 4, 1}, {2, 5, 3}}));
}

// Polygons that share two vertices which are neighbours in neither: only the first may take the
// chord between them, and no polygon takes a chord that is another polygon's side.
TEST(PolygonTriangulation, NoEdgeLiesInMoreThanTwoTriangles) {
  using Mesh = std::vector<std::array<size_t, 3>>;
  // Vertices 1 and 3 lie on both squares' diagonals; the ties would take 1-3 twice.
  std::vector<std::array<double, 3>> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0},
                                                 {0, 1, 0}, {1, 1, 1}, {0, 0, 1}};
  Mesh triangles;
  triangulatePolygons(vertices, {{1, 2, 3, 0}, {3, 4, 1, 5}}, triangles);
  EXPECT_EQ(triangles, Mesh({{1, 2, 3}, {3, 0, 1}, {3, 4, 5}, {5, 4, 1}}));

  // The square's preferred diagonal 0-2 is the triangle's side.
  triangulatePolygons(vertices, {{0, 1, 2, 3}, {0, 2, 4}}, triangles);
  EXPECT_EQ(triangles, Mesh({{0, 1, 3}, {3, 1, 2}, {0, 2, 4}}));

  // Both diagonals are sides of other polygons: a fan around the square's centroid.
  triangulatePolygons(vertices, {{0, 1, 2, 3}, {0, 2, 4}, {1, 3, 5}}, triangles);
  ASSERT_EQ(vertices.size(), 7u);
  EXPECT_EQ(vertices[6], (std::array<double, 3>{0.5, 0.5, 0}));
  EXPECT_EQ(triangles, Mesh({{0, 1, 6}, {1, 2, 6}, {2, 3, 6}, {3, 0, 6}, {0, 2, 4}, {1, 3, 5}}));
}

}  // namespace
}  // namespace meshOctree
