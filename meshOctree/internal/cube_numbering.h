#ifndef QUORLIS_MESH_OCTREE_INTERNAL_CUBE_NUMBERING_H
#define QUORLIS_MESH_OCTREE_INTERNAL_CUBE_NUMBERING_H

#include <array>
#include <utility>

// The numbering every key, table and walk shares.
// - Axes 0, 1, 2 are x, y, z. Corner c = x | y << 1 | z << 2, each bit 1 at the high end.
// - Edge e = a << 2 | j << 1 | i: a is its axis, i and j its offsets along the two other axes in
//   increasing axis order. Its first corner is the low end along a.
// - Face f = a << 1 | s, s = 0 on the low side of axis a.
// - A face seen as a square has corners q = u | v << 1 with (u, v) = (y, z) on x-faces,
//   (x, 1 - z) on y-faces and (x, y) on z-faces (u x v points along the positive axis); its
//   edges are 0 (v = 0), 1 (u = 1), 2 (v = 1) and 3 (u = 0).
namespace meshOctree {

constexpr int kCubeCorners = 8;
constexpr int kCubeEdges = 12;
constexpr int kCubeFaces = 6;

constexpr int edgeAxis(int edge) { return edge >> 2; }
constexpr int faceAxis(int face) { return face >> 1; }
constexpr int faceSide(int face) { return face & 1; }
constexpr int cornerBit(int corner, int axis) { return (corner >> axis) & 1; }

// The two axes other than `axis`, in increasing order.
constexpr std::pair<int, int> otherAxes(int axis) {
  return axis == 0 ? std::pair<int, int>{1, 2}
                   : (axis == 1 ? std::pair<int, int>{0, 2} : std::pair<int, int>{0, 1});
}

// First (low along the edge's axis) and second corner of a cube edge.
constexpr std::pair<int, int> edgeCorners(int edge) {
  const int axis = edgeAxis(edge);
  const auto [p, q] = otherAxes(axis);
  const int first = (edge & 1) << p | ((edge >> 1) & 1) << q;
  return {first, first | 1 << axis};
}

// The two faces that contain an edge: the one across its first offset axis, then the other.
constexpr std::pair<int, int> facesOfEdge(int edge) {
  const auto [p, q] = otherAxes(edgeAxis(edge));
  return {p << 1 | (edge & 1), q << 1 | ((edge >> 1) & 1)};
}

// The edge seen from the cell across `face`: unchanged when it runs along the face's axis, else
// with its offset along that axis flipped.
constexpr int reflectEdgeAcrossFace(int edge, int face) {
  const int axis = faceAxis(face);
  if (axis == edgeAxis(edge)) return edge;
  return edge ^ (otherAxes(edgeAxis(edge)).first == axis ? 1 : 2);
}

// The parallel edge across the cell (both offsets flipped).
constexpr int diagonalEdge(int edge) { return edge ^ 3; }

constexpr bool edgeHasRoot(int caseIndex, int edge) {
  const auto [first, second] = edgeCorners(edge);
  return cornerBit(caseIndex, first) != cornerBit(caseIndex, second);
}

// The face that contains both edges, or -1.
constexpr int faceOfEdges(int edge1, int edge2) {
  const auto [a1, b1] = facesOfEdge(edge1);
  const auto [a2, b2] = facesOfEdge(edge2);
  if (a1 == a2 || a1 == b2) return a1;
  if (b1 == a2 || b1 == b2) return b1;
  return -1;
}

// The four corners on a face, in increasing index order.
constexpr std::array<int, 4> faceCorners(int face) {
  std::array<int, 4> corners{};
  int n = 0;
  for (int c = 0; c < kCubeCorners; ++c) {
    if (cornerBit(c, faceAxis(face)) == faceSide(face)) corners[n++] = c;
  }
  return corners;
}

constexpr int squareCornerToCubeCorner(int face, int squareCorner) {
  const int s = faceSide(face);
  const int u = squareCorner & 1;
  const int v = squareCorner >> 1;
  switch (faceAxis(face)) {
    case 0:
      return s | u << 1 | v << 2;
    case 1:
      return u | s << 1 | (1 - v) << 2;
    default:
      return u | v << 1 | s << 2;
  }
}

constexpr int squareEdgeToCubeEdge(int face, int squareEdge) {
  const int s = faceSide(face);
  const bool alongU = squareEdge == 0 || squareEdge == 2;
  const int v = squareEdge == 2 ? 1 : 0;  // of an edge along u
  const int u = squareEdge == 1 ? 1 : 0;  // of an edge along v
  switch (faceAxis(face)) {
    case 0:
      return alongU ? (4 | v << 1 | s) : (8 | u << 1 | s);
    case 1:
      return alongU ? ((1 - v) << 1 | s) : (8 | s << 1 | u);
    default:
      return alongU ? (s << 1 | v) : (4 | s << 1 | u);
  }
}

// The square case of a face: bit q set when the cube corner under square corner q is set in
// the 8-bit corner case.
constexpr int faceSquareCase(int cubeCase, int face) {
  int square = 0;
  for (int q = 0; q < 4; ++q) square |= cornerBit(cubeCase, squareCornerToCubeCorner(face, q)) << q;
  return square;
}

// Square cases 6 and 9 have two segments, and so two ways to join them.
constexpr bool faceIsAmbiguous(int cubeCase, int face) {
  const int square = faceSquareCase(cubeCase, face);
  return square == 6 || square == 9;
}

}  // namespace meshOctree

#endif
