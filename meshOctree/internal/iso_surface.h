#ifndef QUORLIS_MESH_OCTREE_INTERNAL_ISO_SURFACE_H
#define QUORLIS_MESH_OCTREE_INTERNAL_ISO_SURFACE_H

#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "meshOctree/internal/octree_cells.h"

// The parts of the iso-surface extraction that read only the tree's sign indices: where a sign
// change's vertex lies, the iso-segments on a face, and how a coarse leaf's segments close into
// polygons. A vertex sits on the finest edge segment that carries the sign change, so that cells
// of different depths around that segment share it.
namespace meshOctree {

// The finest segment carrying a sign change: edge `edge` of the leaf `node` with key `cellKey`,
// and the segment's edge key. A failed search leaves the fields at these defaults.
struct EdgeRoot {
  Node* node = nullptr;
  int edge = -1;
  long long key = -1;
  CellKey cellKey;
};

using RootPair = std::pair<EdgeRoot, EdgeRoot>;

// Finds the finest segment of the cell's edge that carries a sign change, looking into finer
// cells that share the edge; false when the edge has no sign change or none was found.
bool findRoot(Node& node, const CellKey& key, int edge, int maxDepth, EdgeRoot& out);

// Appends the oriented vertex pairs of the iso-segments on face `face` of the cell (from its
// leaves when it is subdivided), reversed when `flip` is set.
void collectFaceSegments(Node& node, const CellKey& key, int face, std::vector<RootPair>& pairs,
                         bool flip, int useResolved, int maxDepth);

// The vertex that pairs with `root` along a coarser edge whose two halves each carry one sign
// change; false when there is none.
bool findPairedRoot(const EdgeRoot& root, int maxDepth, EdgeRoot& out);

// Turns the vertex pairs of the coarse leaf `leafKey` into polygons: closes open ends through
// paired vertices, then links the segments into chains. Appends to `capPolygons` the index of
// each new polygon whose vertices all lie on one face of the leaf: a cap over a place where the
// surface pokes through that face (no corner of the leaf lies inside such a loop).
void polygonsFromFacePairs(const std::vector<RootPair>& pairs, const CellKey& leafKey,
                           const std::unordered_map<long long, int>& vertexIndex, int maxDepth,
                           std::vector<std::vector<int>>& polygons, std::vector<int>& capPolygons);

// Where the surface pokes through a coarse leaf's face and the finer side sees it only there,
// the finer side's polygons and the leaf's cap close into a small sphere of their own, although
// the surface goes on through the leaf's inside, which only the leaf's corners sample. Each such
// cap (a polygon of `capPolygons` whose closed piece of surface is a sphere) is joined to the
// nearest polygon of the same leaf (`leafOfPolygon`, -1 for none) that lies on another piece:
// two bridge edges between the two loops cut the tube that joins them into two polygons, which
// replace the cap and the other polygon in place.
template <typename T>
void joinCapBubbles(const std::vector<std::array<T, 3>>& vertices,
                    const std::vector<int>& leafOfPolygon, const std::vector<int>& capPolygons,
                    std::vector<std::vector<int>>& polygons);

// Links segments (edge key, edge key) into one polygon per chain; consumes the segments.
void linkSegmentsIntoPolygons(std::vector<std::pair<long long, long long>>& segments,
                              const std::unordered_map<long long, int>& vertexIndex,
                              std::vector<std::vector<int>>& polygons);

// Appends the vertex index of `edgeKey` to `polygon`; false, with an error line, when the key has
// no vertex (the polygon is then to be dropped).
bool appendVertex(long long edgeKey, const std::unordered_map<long long, int>& vertexIndex,
                  std::vector<int>& polygon);

}  // namespace meshOctree

#endif
