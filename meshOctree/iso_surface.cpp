/*
 * Turns the sign changes on octree edges into closed vertex loops for coarse leaves, then
 * reconnects loops that would close off into separate spheres. Everything rests on findRoot: face
 * segments and paired ends are both resolved through it, so a vertex is identified by the same
 * edge key from whichever cell it is reached. polygonsFromFacePairs balances starts against ends
 * per key, adds the missing closing segments and chains the result. joinCapBubbles needs the
 * complete polygon list, since it judges whole closed pieces. Nodes are only read, and caseIndex
 * must already be set on inner nodes as well as leaves. Failures go to stderr and drop the segment
 * or polygon concerned.
 */
#include "meshOctree/internal/iso_surface.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <unordered_set>

#include "meshOctree/internal/case_tables.h"
#include "meshOctree/internal/cube_numbering.h"
#include "meshOctree/internal/keys.h"
#include "meshOctree/internal/replace_by_last.h"
#include "meshOctree/internal/vertex_pair_key.h"

namespace meshOctree {

namespace {

EdgeRoot rootOn(Node& node, const CellKey& key, int edge, int maxDepth) {
  return {&node, edge, edgeKey(key, edge, maxDepth), key};
}

// The edge of a subdivided cell: only the half that carries the sign change succeeds.
bool findRootInChildren(Node& node, const CellKey& key, int edge, int maxDepth, EdgeRoot& out) {
  // The children at the edge's two end corners each hold one half of it, under the same edge
  // number. As the ends differ in sign, the midpoint agrees with one of them, which leaves the
  // change in the other half.
  const auto [first, second] = edgeCorners(edge);
  if (findRoot(node.children[first], childKey(key, first), edge, maxDepth, out)) return true;
  if (findRoot(node.children[second], childKey(key, second), edge, maxDepth, out)) return true;
  std::fprintf(stderr, "MeshOctree ERROR: Failed to find root index\n");
  return false;
}

}  // namespace

bool findRoot(Node& node, const CellKey& key, int edge, int maxDepth, EdgeRoot& out) {
  if (!edgeHasRoot(node.caseIndex, edge)) return false;
  // Nothing is finer than maxDepth, so the neighbours need no look. This also bounds the
  // recursion, as every call made through the children goes one depth down.
  if (key.depth == maxDepth) {
    out = rootOn(node, key, edge, maxDepth);
    return true;
  }
  if (!node.isLeaf()) return findRootInChildren(node, key, edge, maxDepth, out);

  // A leaf: a subdivided cell of the same depth around the edge holds finer segments of it.
  const auto [face1, face2] = facesOfEdge(edge);
  // The first subdivided neighbour settles the search. Its children run the same test around the
  // half segment, so cells that are deeper still beyond that neighbour are reached from there.
  for (const int face : {face1, face2}) {
    Node* across = neighbourAcrossFace(node, faceAxis(face), faceSide(face));
    // A coarser neighbour comes back as a leaf and is skipped here, so past this test the
    // neighbour has this node's depth and its key differs by one step along the face's axis.
    if (across == nullptr || across->isLeaf()) continue;
    CellKey acrossKey = key;
    offsetAlong(acrossKey, faceAxis(face)) += faceSide(face) == 1 ? 1 : -1;
    return findRootInChildren(*across, acrossKey, reflectEdgeAcrossFace(edge, face), maxDepth, out);
  }
  const int axis = edgeAxis(edge);
  const int i = edge & 1;
  const int j = (edge >> 1) & 1;
  // The fourth cell around the edge touches neither face, so it has to be asked for separately.
  // Without it, a segment refined only diagonally would get this leaf's coarser key and no longer
  // match the one the finer cells use.
  Node* diagonal = neighbourAcrossEdge(node, axis, i, j);
  if (diagonal != nullptr && !diagonal->isLeaf()) {
    const auto [p, q] = otherAxes(axis);
    CellKey diagonalKey = key;
    offsetAlong(diagonalKey, p) += i == 1 ? 1 : -1;
    offsetAlong(diagonalKey, q) += j == 1 ? 1 : -1;
    return findRootInChildren(*diagonal, diagonalKey, diagonalEdge(edge), maxDepth, out);
  }
  out = rootOn(node, key, edge, maxDepth);
  return true;
}

void collectFaceSegments(Node& node, const CellKey& key, int face, std::vector<RootPair>& pairs,
                         bool flip, int useResolved, int maxDepth) {
  if (!node.isLeaf()) {
    // Only the children touching the face can contribute, and the face has the same number in each
    // of them.
    for (const int child : faceCorners(face)) {
      collectFaceSegments(node.children[child], childKey(key, child), face, pairs, flip,
                          useResolved, maxDepth);
    }
    return;
  }
  for (const EdgeLoop& loop : loopsForCase(node.caseIndex, useResolved)) {
    for (size_t k = 0; k < loop.size(); ++k) {
      const int edge1 = loop[k];
      // The modulo closes the loop, so the step from its last edge back to its first is tested
      // too. A step belongs to the face that contains both of its edges.
      const int edge2 = loop[(k + 1) % loop.size()];
      if (faceOfEdges(edge1, edge2) != face) continue;
      EdgeRoot root1;
      EdgeRoot root2;
      // findRoot writes its result only on success, so a failed search prints the default key -1
      // below. If the first search fails, the second is not run and both print -1.
      if (findRoot(node, key, edge1, maxDepth, root1) &&
          findRoot(node, key, edge2, maxDepth, root2)) {
        pairs.push_back(flip ? RootPair{root2, root1} : RootPair{root1, root2});
      } else {
        std::fprintf(stderr, "MeshOctree ERROR: Bad Edge 1: %lld %lld\n\n", root1.key, root2.key);
      }
    }
  }
}

bool findPairedRoot(const EdgeRoot& root, int maxDepth, EdgeRoot& out) {
  const auto [first, second] = edgeCorners(root.edge);
  Node* node = root.node;
  CellKey key = root.cellKey;
  while (node->parent != nullptr) {
    const int index = node->indexInParent();
    // The node must sit at one end of its parent's edge; otherwise its own edge is not half of
    // that edge and there is no other half to pair with.
    if (index != first && index != second) return false;
    const Node& parent = *node->parent;
    // This half carries a change, so equal signs at the ends of the parent's edge mean that the
    // other half carries one too. If they differ, the parent's edge has a single change and the
    // same question is asked one level up.
    if (cornerBit(parent.caseIndex, first) == cornerBit(parent.caseIndex, second)) {
      // The parent's whole edge has no sign change: its other half carries the pair.
      const int sibling = index == first ? second : first;
      // Clearing the lowest bit gives the low corner of the parent in child units. With key.x = 5
      // the two children along x are 4 and 5, and the corner bit picks one of them.
      const CellKey siblingKey{key.depth, (key.x & ~1) | cornerBit(sibling, 0),
                               (key.y & ~1) | cornerBit(sibling, 1),
                               (key.z & ~1) | cornerBit(sibling, 2)};
      return findRoot(node->parent->children[sibling], siblingKey, root.edge, maxDepth, out);
    }
    node = node->parent;
    key = parentKey(key);
  }
  return false;
}

namespace {

using Segment = std::pair<long long, long long>;
// Per vertex of one coarse leaf: where it lies, and how many more segments start than end at it.
using VertexBalance = std::unordered_map<long long, std::pair<EdgeRoot, int>>;

// Adds the segment that joins an unbalanced end to its paired vertex, if there is one.
void closeEnd(long long endKey, bool isFirst, int maxDepth, VertexBalance& balance,
              std::vector<Segment>& segments) {
  const auto end = balance.find(endKey);
  if (end == balance.end()) {
    std::fprintf(stderr, "MeshOctree WARNING: Could not find vertex: %lld\n", endKey);
    return;
  }
  // A balance of zero means that as many segments leave the vertex as enter it, so nothing is open
  // here. This is also what stops the loop over the growing segment list.
  if (end->second.second == 0) return;
  EdgeRoot pair;
  if (!findPairedRoot(end->second.first, maxDepth, pair)) {
    if (isFirst) {
      std::fprintf(stderr, "MeshOctree WARNING: Failed to get root pair 1: %lld %d\n", endKey,
                   end->second.second);
    } else {
      std::fprintf(stderr, "MeshOctree ERROR: Failed to get root pair 2: %lld %d\n\n", endKey,
                   end->second.second);
    }
    return;
  }
  const auto paired = balance.find(pair.key);
  if (paired == balance.end()) {
    std::fprintf(stderr, isFirst ? "MeshOctree ERROR: Vertex pair not in list\n"
                                 : "MeshOctree WARNING: Vertex pair not in list\n");
    return;
  }
  // A surplus start needs a segment coming in, a surplus end one going out. For the single segment
  // A to B with A and B paired, A has +1 and B has -1; adding B to A brings both to 0, and the
  // later visit to B does nothing.
  if (isFirst) {
    segments.push_back({pair.key, endKey});
    ++paired->second.second;
    --end->second.second;
  } else {
    segments.push_back({endKey, pair.key});
    ++end->second.second;
    --paired->second.second;
  }
}

}  // namespace

namespace {

// Bit f set for each face f of the leaf `leaf` on whose plane the vertex `root` lies.
int facesHoldingVertex(const EdgeRoot& root, const CellKey& leaf) {
  const int axis = edgeAxis(root.edge);
  const auto [p, q] = otherAxes(axis);
  CellKey at = root.cellKey;
  int faces = 0;
  // Only the two axes across the edge are compared, since along its own axis the vertex lies
  // somewhere between the segment's ends.
  for (const int b : {p, q}) {
    // The vertex's coordinate along b, in units of the root's cell, against the leaf's planes.
    const long long coordinate = offsetAlong(at, b) + ((b == p ? root.edge : root.edge >> 1) & 1);
    CellKey leafAt = leaf;
    const int shift = root.cellKey.depth - leaf.depth;
    // A cell coarser than the leaf cannot express the leaf's planes in whole units, so no face is
    // recorded for it.
    if (shift < 0) continue;
    for (int side = 0; side < 2; ++side) {
      // The leaf's planes are scaled to the root cell's depth. For a leaf at depth 2 with x = 1
      // and a root cell at depth 4, the planes are 4 and 8; a root cell at x = 7 with its edge on
      // the high side gives 8, which sets bit 1 (axis 0, side 1).
      if (coordinate == (static_cast<long long>(offsetAlong(leafAt, b)) + side) << shift) {
        faces |= 1 << (b << 1 | side);
      }
    }
  }
  return faces;
}

}  // namespace

void polygonsFromFacePairs(const std::vector<RootPair>& pairs, const CellKey& leafKey,
                           const std::unordered_map<long long, int>& vertexIndex, int maxDepth,
                           std::vector<std::vector<int>>& polygons, std::vector<int>& capPolygons) {
  std::vector<Segment> segments;
  VertexBalance balance;
  for (const auto& [root1, root2] : pairs) {
    segments.push_back({root1.key, root2.key});
    ++balance.try_emplace(root1.key, root1, 0).first->second.second;
    --balance.try_emplace(root2.key, root2, 0).first->second.second;
  }
  // Segments added here are visited too.
  for (size_t i = 0; i < segments.size(); ++i) {
    // The pair is copied rather than referenced, because closeEnd may append to `segments` and
    // move its storage.
    const auto [first, second] = segments[i];
    closeEnd(first, true, maxDepth, balance, segments);
    closeEnd(second, false, maxDepth, balance, segments);
  }
  const size_t firstPolygon = polygons.size();
  linkSegmentsIntoPolygons(segments, vertexIndex, polygons);
  if (polygons.size() == firstPolygon + 1) return;  // a single loop is never a cap to join
  std::unordered_map<int, int> facesOfVertex;
  for (const auto& [key, entry] : balance) {
    const auto vertex = vertexIndex.find(key);
    if (vertex != vertexIndex.end()) {
      facesOfVertex[vertex->second] = facesHoldingVertex(entry.first, leafKey);
    }
  }
  for (size_t p = firstPolygon; p < polygons.size(); ++p) {
    // Starts with every face set and keeps those shared by all vertices of the loop. A vertex on
    // an edge of the leaf has two bits set, so neighbouring loop vertices can share a face without
    // the whole loop doing so.
    int common = (1 << kCubeFaces) - 1;
    for (const int v : polygons[p]) common &= facesOfVertex[v];
    if (common != 0) capPolygons.push_back(static_cast<int>(p));
  }
}

bool appendVertex(long long edgeKey, const std::unordered_map<long long, int>& vertexIndex,
                  std::vector<int>& polygon) {
  const auto vertex = vertexIndex.find(edgeKey);
  if (vertex == vertexIndex.end()) {
    std::fprintf(stderr, "MeshOctree ERROR: No vertex for edge key %lld: polygon dropped\n",
                 edgeKey);
    return false;
  }
  polygon.push_back(vertex->second);
  return true;
}

void linkSegmentsIntoPolygons(std::vector<Segment>& segments,
                              const std::unordered_map<long long, int>& vertexIndex,
                              std::vector<std::vector<int>>& polygons) {
  while (!segments.empty()) {
    const auto [start, next] = segments[0];
    replaceByLast(segments, 0);
    long long back = start;
    long long front = next;
    std::vector<Segment> backList;
    std::vector<Segment> frontList;
    // The scan runs from the last segment down and starts over after each match, because the chain
    // has a new end that segments already passed may fit.
    for (size_t i = segments.size(); i-- > 0;) {
      const auto [p, q] = segments[i];
      if (p == front) {
        // Segments are accepted in either direction, and each entry stores the vertex being left.
        // For A-B, B-C, C-A the chain starts at A, the front list holds B and C, and the polygon
        // is A, B, C. The key the front ends on is not written, since in a closed chain it equals
        // the back's.
        frontList.push_back({front, q});
        front = q;
      } else if (q == front) {
        frontList.push_back({front, p});
        front = p;
      } else if (p == back) {
        backList.push_back({q, back});
        back = q;
      } else if (q == back) {
        backList.push_back({p, back});
        back = p;
      } else {
        continue;
      }
      replaceByLast(segments, i);
      i = segments.size();
    }
    std::vector<int> polygon;
    bool complete = true;
    // The back list grew away from the start, so it is read in reverse. One key without a vertex
    // drops the whole polygon, though its segments are already consumed.
    for (auto it = backList.rbegin(); complete && it != backList.rend(); ++it) {
      complete = appendVertex(it->first, vertexIndex, polygon);
    }
    complete = complete && appendVertex(start, vertexIndex, polygon);
    for (auto it = frontList.begin(); complete && it != frontList.end(); ++it) {
      complete = appendVertex(it->first, vertexIndex, polygon);
    }
    if (complete) polygons.push_back(std::move(polygon));
  }
}

namespace {

// Pieces of a polygon surface joined through shared vertices.
class Pieces {
 public:
  explicit Pieces(size_t vertexCount) : parent_(vertexCount) {
    std::iota(parent_.begin(), parent_.end(), 0);
  }
  // Each step points a vertex at its grandparent, which shortens the path for later lookups
  // without changing the representative.
  int find(int v) {
    while (parent_[v] != v) v = parent_[v] = parent_[parent_[v]];
    return v;
  }
  void join(int a, int b) { parent_[find(a)] = find(b); }

 private:
  std::vector<int> parent_;
};

}  // namespace

template <typename T>
void joinCapBubbles(const std::vector<std::array<T, 3>>& vertices,
                    const std::vector<int>& leafOfPolygon, const std::vector<int>& capPolygons,
                    std::vector<std::vector<int>>& polygons) {
  if (capPolygons.empty()) return;
  Pieces pieces(vertices.size());
  std::unordered_set<std::uint64_t> sides;
  for (const std::vector<int>& polygon : polygons) {
    for (size_t k = 0; k < polygon.size(); ++k) {
      pieces.join(polygon[k], polygon[(k + 1) % polygon.size()]);
      sides.insert(vertexPairKey(polygon[k], polygon[(k + 1) % polygon.size()]));
    }
  }
  // Twice the Euler characteristic of each closed piece, 2 (V - E + F), each side shared by two
  // polygons; a sphere gives 4.
  std::unordered_map<int, long long> twiceCharacteristic;
  std::vector<char> counted(vertices.size(), 0);
  for (const std::vector<int>& polygon : polygons) {
    if (polygon.empty()) continue;
    long long& chi = twiceCharacteristic[pieces.find(polygon[0])];
    // A polygon adds 2 for itself and takes 1 per side, so a side shared by two polygons costs 2
    // in total; each vertex adds 2 once. Two triangles over the same three vertices give 2 * (2 -
    // 3) + 3 * 2 = 4, a sphere.
    chi += 2 - static_cast<long long>(polygon.size());
    for (const int v : polygon) {
      if (counted[v] == 0) chi += 2;
      counted[v] = 1;
    }
  }
  std::unordered_map<int, std::vector<int>> polygonsOfLeaf;
  for (size_t p = 0; p < polygons.size(); ++p) {
    if (leafOfPolygon[p] >= 0) polygonsOfLeaf[leafOfPolygon[p]].push_back(static_cast<int>(p));
  }
  const auto squaredDistance = [&vertices](int a, int b) {
    double sum = 0;
    for (int axis = 0; axis < 3; ++axis) {
      const double d =
          static_cast<double>(vertices[a][axis]) - static_cast<double>(vertices[b][axis]);
      sum += d * d;
    }
    return sum;
  };
  for (const int cap : capPolygons) {
    const int bubble = pieces.find(polygons[cap][0]);
    // The piece is looked up afresh for each cap, so a bubble that an earlier cap has already
    // joined to something other than a sphere is left alone.
    if (twiceCharacteristic[bubble] != 4) continue;
    // The nearest pair of vertices between the cap and a polygon of the leaf on another piece
    // whose two bridges are no side yet.
    double best = std::numeric_limits<double>::infinity();
    int target = -1;
    size_t capAt = 0;
    size_t targetAt = 0;
    const std::vector<int>& capLoop = polygons[cap];
    const size_t m = capLoop.size();
    for (const int other : polygonsOfLeaf[leafOfPolygon[cap]]) {
      const std::vector<int>& loop = polygons[other];
      // Polygons of the bubble itself are passed over: a tube between two places on one piece
      // would add a handle instead of joining two pieces.
      if (other == cap || pieces.find(loop[0]) == bubble) continue;
      for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < loop.size(); ++j) {
          const double d = squaredDistance(capLoop[i], loop[j]);
          const int before = capLoop[(i + m - 1) % m];
          const int next = loop[(j + 1) % loop.size()];
          // Only the bridge between the two chosen vertices is measured, but both bridges must be
          // new; reusing an existing side would put more than two polygons on it. On equal
          // distances the first pair found stays.
          if (d >= best || sides.count(vertexPairKey(capLoop[i], loop[j])) != 0 ||
              sides.count(vertexPairKey(before, next)) != 0) {
            continue;
          }
          best = d;
          target = other;
          capAt = i;
          targetAt = j;
        }
      }
    }
    if (target == -1) continue;
    // Bridges a-d and b-c, with a the target's vertex, b the next one, d the cap's vertex and c
    // the one before it: the quadrilateral (a, b, c, d), and the rest of both loops, each walked
    // in its own direction, joined through the bridges the other way round.
    const std::vector<int> loop = polygons[target];
    // Both loops are copied because the assignments below overwrite the polygons they come from,
    // including the one `capLoop` refers to.
    const std::vector<int> capCopy = capLoop;
    const size_t n = loop.size();
    const int a = loop[targetAt];
    const int b = loop[(targetAt + 1) % n];
    const int d = capCopy[capAt];
    const int c = capCopy[(capAt + m - 1) % m];
    polygons[cap] = {a, b, c, d};
    std::vector<int>& rest = polygons[target];
    rest.clear();
    // The merged loop runs from b round to a, then from d round to c. With target p0..p3, cap
    // c0..c2, targetAt = 1 and capAt = 0, the quadrilateral is p1, p2, c2, c0 and the rest is p2,
    // p3, p0, p1, c0, c1, c2. Each bridge is walked once in each direction, so the facing stays
    // consistent.
    for (size_t k = 0; k < n; ++k) rest.push_back(loop[(targetAt + 1 + k) % n]);
    for (size_t k = 0; k < m; ++k) rest.push_back(capCopy[(capAt + k) % m]);
    // Recording the bridges keeps later caps from using the same vertex pairs again.
    sides.insert(vertexPairKey(a, d));
    sides.insert(vertexPairKey(b, c));
    const int piece = pieces.find(a);
    // Loops of m and n sides contributed 4 - m - n; the new ones, with 4 and m + n sides,
    // contribute -m - n, hence the 4 taken off. Two spheres give 4 + 4 - 4 = 4, so the result
    // still counts as a sphere for a later cap. The sum is taken before the join, while both
    // representatives still have their own entries.
    const long long chi = twiceCharacteristic[piece] + twiceCharacteristic[bubble] - 4;
    pieces.join(bubble, piece);
    twiceCharacteristic[pieces.find(piece)] = chi;
  }
}

// The template's body is only in this source file, so other files can link just the float and
// double versions instantiated here.
template void joinCapBubbles(const std::vector<std::array<float, 3>>&, const std::vector<int>&,
                             const std::vector<int>&, std::vector<std::vector<int>>&);
template void joinCapBubbles(const std::vector<std::array<double, 3>>&, const std::vector<int>&,
                             const std::vector<int>&, std::vector<std::vector<int>>&);

}  // namespace meshOctree
