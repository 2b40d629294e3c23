#ifndef QUORLIS_MESH_OCTREE_INTERNAL_OCTREE_CELLS_H
#define QUORLIS_MESH_OCTREE_INTERNAL_OCTREE_CELLS_H

#include <memory>
#include <vector>

namespace meshOctree {

// A cell named by its depth (0 is the root) and its position (x, y, z) among the 2^depth cells
// of that depth per axis, counted from the root's low corner. Nodes do not store keys: every walk
// carries the key of the node it stands on.
struct CellKey {
  int depth = 0;
  int x = 0;
  int y = 0;
  int z = 0;
};

// Key of child `child` (its corner bits x | y << 1 | z << 2) of the cell `parent`.
CellKey childKey(const CellKey& parent, int child);
// Key of the cell's parent.
CellKey parentKey(const CellKey& key);
// The key's offset along axis 0, 1 or 2.
inline int& offsetAlong(CellKey& key, int axis) {
  return axis == 0 ? key.x : (axis == 1 ? key.y : key.z);
}

// One octree cell. A node has either no children (a leaf) or exactly eight, child i sitting in
// the octant at corner i; it owns the children's array.
struct Node {
  Node* parent = nullptr;
  std::unique_ptr<Node[]> children;
  // Sign index of the cell, written by the iso-surface extraction: the eight corner bits, or the
  // 14-bit resolved index on leaves.
  int caseIndex = 0;

  bool isLeaf() const { return children == nullptr; }
  // Index of this node among its parent's children; the node must have a parent.
  int indexInParent() const { return static_cast<int>(this - parent->children.get()); }
};

// Gives the node eight new leaf children, releasing any subtree it had before.
void splitNode(Node& node);
// Releases the node's children and everything below them.
void freeChildren(Node& node);

// The leaf after `node` in depth-first order (children 0 .. 7), `key` moved along with it:
// null starts at `root`, a node with children gives its first leaf, the last leaf gives null.
Node* leafAfter(Node& root, Node* node, CellKey& key);

// The node of the same depth across face (axis, side), the coarser leaf there when that cell
// is not subdivided so deep, or null at the root cell's boundary.
Node* neighbourAcrossFace(Node& node, int axis, int side);

// The node of the same depth that shares the node's edge along `axis` at offsets (i, j) along
// the two other axes (in increasing axis order) diagonally; null or a coarser leaf when there is
// none of that depth.
Node* neighbourAcrossEdge(Node& node, int axis, int i, int j);

// The 3 x 3 x 3 block of same-depth nodes around a centre node, indexed [x][y][z] by the
// offsets -1, 0, +1 (flat index 9i + 3j + k); null where that cell does not exist.
struct NeighbourBlock {
  Node* nodes[27] = {};
  CellKey key;

  Node* at(int i, int j, int k) const { return nodes[9 * i + 3 * j + k]; }
  Node* centre() const { return nodes[13]; }
};

// One neighbour block per depth, each recomputed only when its centre changes.
struct NeighbourCache {
  int deepestLevel = -1;
  std::vector<NeighbourBlock> blocks;
  // Depth of the block the extraction is bringing up to date.
  int updateLevel = 0;

  // Drops every block and makes `maxDepth` + 1 empty ones.
  void reset(int maxDepth);
  // Empties the blocks of depth `depth` and deeper.
  void clearFrom(int depth);
  // The block of `depth` centred on `node` (whose depth it must be).
  const NeighbourBlock& updateNeighbourBlock(Node& node, int depth);
};

}  // namespace meshOctree

#endif
