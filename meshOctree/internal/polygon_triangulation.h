#ifndef QUORLIS_MESH_OCTREE_INTERNAL_POLYGON_TRIANGULATION_H
#define QUORLIS_MESH_OCTREE_INTERNAL_POLYGON_TRIANGULATION_H

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

// Triangles of the extraction's polygons, which are closed loops but in general neither planar
// nor convex. Triangles keep the loop's cyclic order, so they face the way the loop does; a loop
// of n >= 3 vertices gives n - 2 of them, a shorter one none.
namespace meshOctree {

// Twice the area of triangle (a, g, b): |(a - g) x (b - g)|.
template <typename T>
T triangleWeight(const std::array<T, 3>& a, const std::array<T, 3>& g, const std::array<T, 3>& b);

// Triangulates one loop at a time, keeping its dynamic-programming tables between loops.
template <typename T>
class LoopTriangulator {
 public:
  // Whether the chord between two loop vertices that are not neighbours (local indices) must not
  // be used.
  using ChordFilter = std::function<bool(int a, int b)>;

  // Local triangles (indices into `loop`): three vertices give one triangle; four are split
  // along the diagonal 0-2 unless the diagonal 1-3 gives strictly less total weight; longer
  // loops get the triangulation of least total weight, ties going to the first apex found.
  // With `blocked`, the same choice among the triangulations that use no blocked chord: the
  // other diagonal of four vertices, the least weight otherwise; none at all (an empty result)
  // when every triangulation uses a blocked chord.
  std::vector<std::array<int, 3>> triangulate(const std::vector<std::array<T, 3>>& loop,
                                              const ChordFilter& blocked = {});

 private:
  // Least weight of the chain from b forward to a (closed by the edge a-b); fills the tables.
  T chainWeight(int a, int b);
  void appendTriangles(int a, int b, std::vector<std::array<int, 3>>& triangles);
  bool hasInterior(int a, int b) const { return (b + 1) % n_ != a; }
  // The chain from b to a has a triangulation without blocked chords (after chainWeight).
  bool feasible(int a, int b) const;
  bool isBlockedChord(int a, int b) const;

  const std::vector<std::array<T, 3>>* loop_ = nullptr;
  const ChordFilter* blocked_ = nullptr;
  int n_ = 0;
  // Entry (a, b) at b + a * n; -1 until computed.
  std::vector<T> weights_;
  std::vector<int> apexes_;
};

// Replaces `triangles` with the triangles of every polygon, in polygon order, as indices into
// `vertices`. A chord that another polygon already uses, as a side or as its own chord, is not
// taken again, so that no edge lies in more than the two triangles of its two polygons. A
// polygon that cannot be split without such a chord becomes a fan around a vertex appended at
// its centroid.
template <typename T>
void triangulatePolygons(std::vector<std::array<T, 3>>& vertices,
                         const std::vector<std::vector<int>>& polygons,
                         std::vector<std::array<size_t, 3>>& triangles);

}  // namespace meshOctree

#endif
