#include "meshOctree/internal/iso_surface.h"

#include <cstdio>

#include "meshOctree/internal/case_tables.h"
#include "meshOctree/internal/cube_numbering.h"
#include "meshOctree/internal/keys.h"
#include "meshOctree/internal/replace_by_last.h"

namespace meshOctree {

namespace {

EdgeRoot rootOn(Node& node, const CellKey& key, int edge, int maxDepth) {
  return {&node, edge, edgeKey(key, edge, maxDepth), key};
}

// The edge of a subdivided cell: only the half that carries the sign change succeeds.
bool findRootInChildren(Node& node, const CellKey& key, int edge, int maxDepth, EdgeRoot& out) {
  const auto [first, second] = edgeCorners(edge);
  if (findRoot(node.children[first], childKey(key, first), edge, maxDepth, out)) return true;
  if (findRoot(node.children[second], childKey(key, second), edge, maxDepth, out)) return true;
  std::fprintf(stderr, "MeshOctree ERROR: Failed to find root index\n");
  return false;
}

}  // namespace

bool findRoot(Node& node, const CellKey& key, int edge, int maxDepth, EdgeRoot& out) {
  if (!edgeHasRoot(node.caseIndex, edge)) return false;
  if (key.depth == maxDepth) {
    out = rootOn(node, key, edge, maxDepth);
    return true;
  }
  if (!node.isLeaf()) return findRootInChildren(node, key, edge, maxDepth, out);

  // A leaf: a subdivided cell of the same depth around the edge holds finer segments of it.
  const auto [face1, face2] = facesOfEdge(edge);
  for (const int face : {face1, face2}) {
    Node* across = neighbourAcrossFace(node, faceAxis(face), faceSide(face));
    if (across == nullptr || across->isLeaf()) continue;
    CellKey acrossKey = key;
    offsetAlong(acrossKey, faceAxis(face)) += faceSide(face) == 1 ? 1 : -1;
    return findRootInChildren(*across, acrossKey, reflectEdgeAcrossFace(edge, face), maxDepth, out);
  }
  const int axis = edgeAxis(edge);
  const int i = edge & 1;
  const int j = (edge >> 1) & 1;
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
    for (const int child : faceCorners(face)) {
      collectFaceSegments(node.children[child], childKey(key, child), face, pairs, flip,
                          useResolved, maxDepth);
    }
    return;
  }
  for (const EdgeLoop& loop : loopsForCase(node.caseIndex, useResolved)) {
    for (size_t k = 0; k < loop.size(); ++k) {
      const int edge1 = loop[k];
      const int edge2 = loop[(k + 1) % loop.size()];
      if (faceOfEdges(edge1, edge2) != face) continue;
      EdgeRoot root1;
      EdgeRoot root2;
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
    if (index != first && index != second) return false;
    const Node& parent = *node->parent;
    if (cornerBit(parent.caseIndex, first) == cornerBit(parent.caseIndex, second)) {
      // The parent's whole edge has no sign change: its other half carries the pair.
      const int sibling = index == first ? second : first;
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

void polygonsFromFacePairs(const std::vector<RootPair>& pairs,
                           const std::unordered_map<long long, int>& vertexIndex, int maxDepth,
                           std::vector<std::vector<int>>& polygons) {
  std::vector<Segment> segments;
  VertexBalance balance;
  for (const auto& [root1, root2] : pairs) {
    segments.push_back({root1.key, root2.key});
    ++balance.try_emplace(root1.key, root1, 0).first->second.second;
    --balance.try_emplace(root2.key, root2, 0).first->second.second;
  }
  // Segments added here are visited too.
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto [first, second] = segments[i];
    closeEnd(first, true, maxDepth, balance, segments);
    closeEnd(second, false, maxDepth, balance, segments);
  }
  linkSegmentsIntoPolygons(segments, vertexIndex, polygons);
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
    for (size_t i = segments.size(); i-- > 0;) {
      const auto [p, q] = segments[i];
      if (p == front) {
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

}  // namespace meshOctree
