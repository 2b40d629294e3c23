/*
 * Provides the octree's cell arithmetic, splitting, leaf walk and neighbour search. Keys are not
 * stored in the nodes, so a walk carries a key along and updates it with every step up or down.
 * Neighbours are found either by climbing to a common ancestor or through cached 3x3x3 blocks,
 * each derived from the block of the parent.
 */
#include "meshOctree/internal/octree_cells.h"

#include "meshOctree/internal/cube_numbering.h"

namespace meshOctree {

// Each coordinate doubles and adds the child's bit: child 5 of cell (3, 1, 0) is (7, 2, 1), and
// parentKey shifts that bit out again.
CellKey childKey(const CellKey& parent, int child) {
  return {parent.depth + 1, 2 * parent.x + cornerBit(child, 0), 2 * parent.y + cornerBit(child, 1),
          2 * parent.z + cornerBit(child, 2)};
}

CellKey parentKey(const CellKey& key) {
  return {key.depth - 1, key.x >> 1, key.y >> 1, key.z >> 1};
}

// Pointers into an earlier subtree of this node become invalid. The children point back at the
// node, so it must stay at its address.
void splitNode(Node& node) {
  freeChildren(node);
  node.children = std::make_unique<Node[]>(kCubeCorners);
  for (int i = 0; i < kCubeCorners; ++i) node.children[i].parent = &node;
}

void freeChildren(Node& node) {
  // Each child's destructor releases its own subtree before the array goes.
  node.children.reset();
}

namespace {

Node* firstLeafBelow(Node* node, CellKey& key) {
  while (!node->isLeaf()) {
    node = &node->children[0];
    key = childKey(key, 0);
  }
  return node;
}

}  // namespace

// Passing null starts the walk; afterwards `key` must still belong to `node`. Returns null after
// the last leaf.
Node* leafAfter(Node& root, Node* node, CellKey& key) {
  if (node == nullptr) {
    key = CellKey{};
    return firstLeafBelow(&root, key);
  }
  // A leaf that was split since the previous step is continued into its own children.
  if (!node->isLeaf()) return firstLeafBelow(node, key);
  // Last children have no next sibling, so the walk climbs: after child 7 of the root's child 2
  // comes the first leaf below child 3.
  while (node->parent != nullptr && node->indexInParent() == kCubeCorners - 1) {
    node = node->parent;
    key = parentKey(key);
  }
  if (node->parent == nullptr) return nullptr;
  const int sibling = node->indexInParent() + 1;
  key = childKey(parentKey(key), sibling);
  return firstLeafBelow(&node->parent->children[sibling], key);
}

// The result has the node's depth or is a coarser leaf, and is null outside the root. Child 0
// finds its sibling 1 on the high side of axis 0, while child 1 must ask the parent and takes
// child 0 of the parent's neighbour.
Node* neighbourAcrossFace(Node& node, int axis, int side) {
  if (node.parent == nullptr) return nullptr;
  const int mirrored = node.indexInParent() ^ (1 << axis);
  if (cornerBit(mirrored, axis) == side) return &node.parent->children[mirrored];
  Node* across = neighbourAcrossFace(*node.parent, axis, side);
  if (across == nullptr || across->isLeaf()) return across;
  return &across->children[mirrored];
}

Node* neighbourAcrossEdge(Node& node, int axis, int i, int j) {
  if (node.parent == nullptr) return nullptr;
  const auto [p, q] = otherAxes(axis);
  const int index = node.indexInParent();
  const int mirrored = index ^ (1 << p | 1 << q);
  const bool onSideP = cornerBit(index, p) == i;
  const bool onSideQ = cornerBit(index, q) == j;
  if (!onSideP && !onSideQ) return &node.parent->children[mirrored];
  Node* across = nullptr;
  if (onSideP && onSideQ) {
    across = neighbourAcrossEdge(*node.parent, axis, i, j);
    if (across != nullptr && across->isLeaf()) return across;
  } else {
    across =
        onSideP ? neighbourAcrossFace(*node.parent, p, i) : neighbourAcrossFace(*node.parent, q, j);
    // Here the edge lies inside a face of the parent, so a leaf across it also borders the node
    // along a whole face; null is returned for it.
    if (across != nullptr && across->isLeaf()) return nullptr;
  }
  return across == nullptr ? nullptr : &across->children[mirrored];
}

void NeighbourCache::reset(int maxDepth) {
  deepestLevel = maxDepth;
  blocks.assign(maxDepth + 1, NeighbourBlock{});
  updateLevel = 0;
}

void NeighbourCache::clearFrom(int depth) {
  for (int d = depth; d <= deepestLevel; ++d) blocks[d] = NeighbourBlock{};
}

namespace {

// Plain division would round -1 / 2 to 0; the results here are -1, 0, 0, 1 for -1, 0, 1, 2.
int floorHalf(int t) { return t < 0 ? -1 : t / 2; }  // t lies in -1 .. 2

}  // namespace

const NeighbourBlock& NeighbourCache::updateNeighbourBlock(Node& node, int depth) {
  NeighbourBlock& block = blocks[depth];
  // A match on the centre pointer alone counts as current, so changes to the tree need clearFrom
  // or reset first.
  if (block.centre() == &node) return block;
  block = NeighbourBlock{};
  if (node.parent == nullptr) {
    // 13 = 9 * 1 + 3 * 1 + 1, the middle slot.
    block.nodes[13] = &node;
    return block;
  }
  const NeighbourBlock& parentBlock = updateNeighbourBlock(*node.parent, depth - 1);
  const int index = node.indexInParent();
  block.key = childKey(parentBlock.key, index);
  const int c[3] = {cornerBit(index, 0), cornerBit(index, 1), cornerBit(index, 2)};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        // Position in child cells from the parent's low corner. With c = 1 and i = 2, t = 2:
        // parent slot 2, low child. With c = 0 and i = 0, t = -1: parent slot 0, and -1 & 1 = 1
        // picks the high child.
        const int t[3] = {c[0] + i - 1, c[1] + j - 1, c[2] + k - 1};
        Node* coarse =
            parentBlock.at(floorHalf(t[0]) + 1, floorHalf(t[1]) + 1, floorHalf(t[2]) + 1);
        // The slot stays null where no node of this depth exists, so a coarser leaf never appears
        // in the block.
        if (coarse == nullptr || coarse->isLeaf()) continue;
        block.nodes[9 * i + 3 * j + k] =
            &coarse->children[(t[0] & 1) | (t[1] & 1) << 1 | (t[2] & 1) << 2];
      }
    }
  }
  return block;
}

}  // namespace meshOctree
