#include "meshOctree/internal/polygon_triangulation.h"

#include <cmath>
#include <limits>

namespace meshOctree {

template <typename T>
T triangleWeight(const std::array<T, 3>& a, const std::array<T, 3>& g, const std::array<T, 3>& b) {
  const T u[3] = {a[0] - g[0], a[1] - g[1], a[2] - g[2]};
  const T v[3] = {b[0] - g[0], b[1] - g[1], b[2] - g[2]};
  const T cross[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                      u[0] * v[1] - u[1] * v[0]};
  return std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
}

template <typename T>
std::vector<std::array<int, 3>> LoopTriangulator<T>::triangulate(
    const std::vector<std::array<T, 3>>& loop) {
  const int n = static_cast<int>(loop.size());
  if (n < 3) return {};
  if (n == 3) return {{0, 1, 2}};
  const auto weight = [&loop](int a, int g, int b) {
    return triangleWeight(loop[a], loop[g], loop[b]);
  };
  if (n == 4) {
    const T diagonal02 = weight(0, 1, 2) + weight(2, 3, 0);
    const T diagonal13 = weight(0, 1, 3) + weight(3, 1, 2);
    if (diagonal02 > diagonal13) return {{0, 1, 3}, {3, 1, 2}};
    return {{0, 1, 2}, {2, 3, 0}};
  }
  loop_ = &loop;
  n_ = n;
  weights_.assign(static_cast<size_t>(n) * n, T(-1));
  apexes_.assign(static_cast<size_t>(n) * n, -1);
  std::vector<std::array<int, 3>> triangles;
  appendTriangles(0, 1, triangles);
  return triangles;
}

template <typename T>
T LoopTriangulator<T>::chainWeight(int a, int b) {
  if (!hasInterior(a, b)) return T(0);
  const size_t entry = static_cast<size_t>(b) + static_cast<size_t>(a) * n_;
  if (apexes_[entry] != -1) return weights_[entry];
  const std::vector<std::array<T, 3>>& loop = *loop_;
  T best = static_cast<T>(std::numeric_limits<float>::max());
  int apex = -1;
  for (int g = (b + 1) % n_; g != a; g = (g + 1) % n_) {
    // Weights are never negative: a partial sum above the best cannot win.
    T sum = triangleWeight(loop[a], loop[g], loop[b]);
    if (sum > best) continue;
    sum += chainWeight(g, b);
    if (sum > best) continue;
    sum += chainWeight(a, g);
    if (sum < best) {
      best = sum;
      apex = g;
    }
  }
  // Only weights that are not numbers (vertices from non-finite function values) leave no apex;
  // the first interior vertex keeps the triangles valid.
  if (apex == -1) apex = (b + 1) % n_;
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
  appendTriangles(a, apex, triangles);
  appendTriangles(apex, b, triangles);
}

template <typename T>
void triangulatePolygons(const std::vector<std::array<T, 3>>& vertices,
                         const std::vector<std::vector<int>>& polygons,
                         std::vector<std::array<size_t, 3>>& triangles) {
  triangles.clear();
  LoopTriangulator<T> triangulator;
  std::vector<std::array<T, 3>> loop;
  for (const std::vector<int>& polygon : polygons) {
    loop.clear();
    for (const int vertex : polygon) loop.push_back(vertices[vertex]);
    for (const std::array<int, 3>& local : triangulator.triangulate(loop)) {
      triangles.push_back({static_cast<size_t>(polygon[local[0]]),
                           static_cast<size_t>(polygon[local[1]]),
                           static_cast<size_t>(polygon[local[2]])});
    }
  }
}

template float triangleWeight(const std::array<float, 3>&, const std::array<float, 3>&,
                              const std::array<float, 3>&);
template double triangleWeight(const std::array<double, 3>&, const std::array<double, 3>&,
                               const std::array<double, 3>&);
template class LoopTriangulator<float>;
template class LoopTriangulator<double>;
template void triangulatePolygons(const std::vector<std::array<float, 3>>&,
                                  const std::vector<std::vector<int>>&,
                                  std::vector<std::array<size_t, 3>>&);
template void triangulatePolygons(const std::vector<std::array<double, 3>>&,
                                  const std::vector<std::vector<int>>&,
                                  std::vector<std::array<size_t, 3>>&);

}  // namespace meshOctree
