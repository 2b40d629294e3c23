/*
 * Splits polygons into triangles of least total weight, where the weight of a triangle is twice
 * its area. The triangulator solves one loop by dynamic programming over chains of vertices,
 * storing for each chain the best weight and the apex that gives it, and then reads the triangles
 * back from the apexes. The polygon routine runs it on each polygon and keeps a set of all edges
 * in use, so that no two polygons share a chord. If a result takes a used chord, the polygon is
 * solved again with those chords blocked, and if that fails it becomes a fan around a new vertex.
 */
#include "meshOctree/internal/polygon_triangulation.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "meshOctree/internal/vertex_pair_key.h"

namespace meshOctree {

// The length of the cross product of the two sides that meet at g. Legs of 3 and 4 at a right
// angle give 12, twice the area of 6; the common factor does not change which triangulation is
// least.
template <typename T>
T triangleWeight(const std::array<T, 3>& a, const std::array<T, 3>& g, const std::array<T, 3>& b) {
  const T u[3] = {a[0] - g[0], a[1] - g[1], a[2] - g[2]};
  const T v[3] = {b[0] - g[0], b[1] - g[1], b[2] - g[2]};
  const T cross[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                      u[0] * v[1] - u[1] * v[0]};
  return std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
}

namespace {

// An apex mark: the chain cannot be triangulated without a blocked chord.
constexpr int kNoTriangulation = -2;

}  // namespace

template <typename T>
std::vector<std::array<int, 3>> LoopTriangulator<T>::triangulate(
    const std::vector<std::array<T, 3>>& loop, const ChordFilter& blocked) {
  const int n = static_cast<int>(loop.size());
  if (n < 3) return {};
  // A triangle has no chord, so the filter is not asked.
  if (n == 3) return {{0, 1, 2}};
  const auto weight = [&loop](int a, int g, int b) {
    return triangleWeight(loop[a], loop[g], loop[b]);
  };
  // A quadrilateral has just two triangulations, so they are compared directly without the tables.
  // Equal weights, or weights that are not numbers, choose the diagonal 0-2 unless it is blocked.
  if (n == 4) {
    const T diagonal02 = weight(0, 1, 2) + weight(2, 3, 0);
    const T diagonal13 = weight(0, 1, 3) + weight(3, 1, 2);
    const bool allow02 = !blocked || !blocked(0, 2);
    const bool allow13 = !blocked || !blocked(1, 3);
    if (allow13 && (diagonal02 > diagonal13 || !allow02)) return {{0, 1, 3}, {3, 1, 2}};
    if (allow02) return {{0, 1, 2}, {2, 3, 0}};
    return {};
  }
  loop_ = &loop;
  blocked_ = blocked ? &blocked : nullptr;
  n_ = n;
  // Refilled on each call because the object is reused for many loops. An apex of -1 marks a chain
  // that has not been computed yet.
  weights_.assign(static_cast<size_t>(n) * n, T(-1));
  apexes_.assign(static_cast<size_t>(n) * n, -1);
  std::vector<std::array<int, 3>> triangles;
  // The chain from 0 to 1 has all other vertices as its interior, so it stands for the whole loop,
  // with the side 0-1 as its base.
  chainWeight(0, 1);
  if (feasible(0, 1)) appendTriangles(0, 1, triangles);
  // The pointer refers to the caller's filter, which need not live after this call.
  blocked_ = nullptr;
  return triangles;
}

// Meaningful only after chainWeight(a, b) has run: an entry still at -1 would count as feasible.
template <typename T>
bool LoopTriangulator<T>::feasible(int a, int b) const {
  return !hasInterior(a, b) ||
         apexes_[static_cast<size_t>(b) + static_cast<size_t>(a) * n_] != kNoTriangulation;
}

template <typename T>
bool LoopTriangulator<T>::isBlockedChord(int a, int b) const {
  // Sides of the loop are exempt. The caller's filter counts them as taken, so without this test
  // every triangle on a side would be refused.
  const bool neighbours = (a + 1) % n_ == b || (b + 1) % n_ == a;
  return blocked_ != nullptr && !neighbours && (*blocked_)(a, b);
}

// The interior of chain (a, b) runs from b + 1 round to a - 1. Each interior vertex g is tried as
// apex over the base a-b, which leaves the chains (g, b) and (a, g). In a loop of five, chain (0,
// 1) with apex 3 leaves vertex 2 to (3, 1) and vertex 4 to (0, 3). Stored entries keep the work
// cubic in the loop size.
template <typename T>
T LoopTriangulator<T>::chainWeight(int a, int b) {
  if (!hasInterior(a, b)) return T(0);
  const size_t entry = static_cast<size_t>(b) + static_cast<size_t>(a) * n_;
  if (apexes_[entry] != -1) return weights_[entry];
  const std::vector<std::array<T, 3>>& loop = *loop_;
  T best = static_cast<T>(std::numeric_limits<float>::max());
  int apex = -1;
  for (int g = (b + 1) % n_; g != a; g = (g + 1) % n_) {
    if (isBlockedChord(a, g) || isBlockedChord(g, b)) continue;
    // Weights are never negative: a partial sum above the best cannot win.
    T sum = triangleWeight(loop[a], loop[g], loop[b]);
    if (sum > best) continue;
    sum += chainWeight(g, b);
    if (!feasible(g, b) || sum > best) continue;
    sum += chainWeight(a, g);
    // A sum that is not a number passes the tests above but fails this one, so it never becomes
    // the best.
    if (feasible(a, g) && sum < best) {
      best = sum;
      apex = g;
    }
  }
  // Only weights that are not numbers (vertices from non-finite function values) leave no apex
  // among triangulations that exist; the first usable interior vertex keeps the triangles valid.
  for (int g = (b + 1) % n_; apex == -1 && g != a; g = (g + 1) % n_) {
    if (isBlockedChord(a, g) || isBlockedChord(g, b)) continue;
    chainWeight(g, b);
    chainWeight(a, g);
    if (feasible(g, b) && feasible(a, g)) apex = g;
  }
  if (apex == -1) {
    apex = kNoTriangulation;
    best = std::numeric_limits<T>::infinity();
  }
  weights_[entry] = best;
  apexes_[entry] = apex;
  return best;
}

template <typename T>
void LoopTriangulator<T>::appendTriangles(int a, int b,
                                          std::vector<std::array<int, 3>>& triangles) {
  if (!hasInterior(a, b)) return;
  chainWeight(a, b);
  const int apex = apexes_[static_cast<size_t>(b) + static_cast<size_t>(a) * n_];
  triangles.push_back({a, b, apex});
  // The triangle's other two sides are the bases of the remaining chains; a side of the polygon
  // has no interior and ends the recursion.
  appendTriangles(a, apex, triangles);
  appendTriangles(apex, b, triangles);
}

template <typename T>
void triangulatePolygons(std::vector<std::array<T, 3>>& vertices,
                         const std::vector<std::vector<int>>& polygons,
                         std::vector<std::array<size_t, 3>>& triangles) {
  triangles.clear();
  // Every edge that a triangle has or will have: the polygons' sides, then each chord taken.
  std::unordered_set<std::uint64_t> edges;
  // All sides go in before any polygon is split, so an early polygon cannot take a chord that is a
  // side of a later one.
  for (const std::vector<int>& polygon : polygons) {
    for (size_t k = 0; k < polygon.size(); ++k) {
      edges.insert(vertexPairKey(polygon[k], polygon[(k + 1) % polygon.size()]));
    }
  }
  LoopTriangulator<T> triangulator;
  std::vector<std::array<T, 3>> loop;
  for (const std::vector<int>& polygon : polygons) {
    const int n = static_cast<int>(polygon.size());
    const auto isChord = [n](int a, int b) { return (a + 1) % n != b && (b + 1) % n != a; };
    const typename LoopTriangulator<T>::ChordFilter taken = [&](int a, int b) {
      return edges.count(vertexPairKey(polygon[a], polygon[b])) != 0;
    };
    const auto usesTakenChord = [&](const std::vector<std::array<int, 3>>& local) {
      for (const std::array<int, 3>& t : local) {
        for (int k = 0; k < 3; ++k) {
          if (isChord(t[k], t[(k + 1) % 3]) && taken(t[k], t[(k + 1) % 3])) return true;
        }
      }
      return false;
    };
    loop.clear();
    for (const int vertex : polygon) loop.push_back(vertices[vertex]);
    // The first attempt is unrestricted, and the filtered one runs only if it hits a used chord.
    // For example, two quadrilaterals that both contain vertices 4 and 9 as opposite corners may
    // both prefer the diagonal 4-9; the second then takes its other diagonal.
    std::vector<std::array<int, 3>> local = triangulator.triangulate(loop);
    if (usesTakenChord(local)) local = triangulator.triangulate(loop, taken);
    // Polygons of fewer than three vertices also give an empty result, but they are left without
    // triangles.
    if (local.empty() && n >= 3) {
      // Every split needs a chord that is taken: a fan around a new centre vertex needs none.
      std::array<T, 3> centre = {T(0), T(0), T(0)};
      for (const std::array<T, 3>& p : loop) {
        for (int a = 0; a < 3; ++a) centre[a] += p[a];
      }
      for (int a = 0; a < 3; ++a) centre[a] /= static_cast<T>(n);
      const size_t apex = vertices.size();
      // The loop holds copies of the positions, so growing the vertex array does not disturb it.
      // The fan's inner edges all end at this new vertex, which no other polygon uses, so they
      // need no entry in the set.
      vertices.push_back(centre);
      for (int k = 0; k < n; ++k) {
        triangles.push_back(
            {static_cast<size_t>(polygon[k]), static_cast<size_t>(polygon[(k + 1) % n]), apex});
      }
      continue;
    }
    for (const std::array<int, 3>& t : local) {
      triangles.push_back({static_cast<size_t>(polygon[t[0]]), static_cast<size_t>(polygon[t[1]]),
                           static_cast<size_t>(polygon[t[2]])});
      // Recorded only after the polygon is accepted, so its own chords do not count against it.
      for (int k = 0; k < 3; ++k) {
        if (isChord(t[k], t[(k + 1) % 3])) {
          edges.insert(vertexPairKey(polygon[t[k]], polygon[t[(k + 1) % 3]]));
        }
      }
    }
  }
}

template float triangleWeight(const std::array<float, 3>&, const std::array<float, 3>&,
                              const std::array<float, 3>&);
template double triangleWeight(const std::array<double, 3>&, const std::array<double, 3>&,
                               const std::array<double, 3>&);
template class LoopTriangulator<float>;
template class LoopTriangulator<double>;
template void triangulatePolygons(std::vector<std::array<float, 3>>&,
                                  const std::vector<std::vector<int>>&,
                                  std::vector<std::array<size_t, 3>>&);
template void triangulatePolygons(std::vector<std::array<double, 3>>&,
                                  const std::vector<std::vector<int>>&,
                                  std::vector<std::array<size_t, 3>>&);

}  // namespace meshOctree
