#include "meshOctree/internal/octree_cells.h"

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "meshOctree/internal/cube_numbering.h"
#include "meshOctree/internal/keys.h"

namespace meshOctree {
namespace {

using KeyTuple = std::tuple<int, int, int, int>;
KeyTuple asTuple(const CellKey& key) { return {key.depth, key.x, key.y, key.z}; }

// An irregular tree: every node below depth 4 is split with probability one half (the root always).
class IrregularTree : public testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(5);
    grow(root_, CellKey{}, random);
  }

  void grow(Node& node, const CellKey& key, std::mt19937& random) {
    nodes_[asTuple(key)] = &node;
    if (key.depth == 4 || (key.depth > 0 && random() % 2 == 0)) {
      leaves_.push_back(asTuple(key));
      return;
    }
    splitNode(node);
    for (int c = 0; c < 8; ++c) grow(node.children[c], childKey(key, c), random);
  }

  // The deepest node at depth <= `key.depth` whose cell holds the cell `key`; null outside the
  // root.
  Node* deepestCovering(CellKey key) const {
    const int cells = 1 << key.depth;
    if (key.x < 0 || key.y < 0 || key.z < 0 || key.x >= cells || key.y >= cells || key.z >= cells)
      return nullptr;
    for (;; key = parentKey(key)) {
      const auto found = nodes_.find(asTuple(key));
      if (found != nodes_.end()) return found->second;
    }
  }

  Node* sameDepth(const CellKey& key) const {
    const auto found = nodes_.find(asTuple(key));
    return found == nodes_.end() ? nullptr : found->second;
  }

  Node root_;
  std::map<KeyTuple, Node*> nodes_;
  std::vector<KeyTuple> leaves_;  // in depth-first order
};

TEST(OctreeCells, RootOnlyTree) {
  Node root;
  CellKey key{3, 1, 1, 1};
  EXPECT_EQ(leafAfter(root, nullptr, key), &root);
  EXPECT_EQ(asTuple(key), KeyTuple(0, 0, 0, 0));
  EXPECT_EQ(leafAfter(root, &root, key), nullptr);
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(neighbourAcrossFace(root, axis, 0), nullptr);
    EXPECT_EQ(neighbourAcrossFace(root, axis, 1), nullptr);
    EXPECT_EQ(neighbourAcrossEdge(root, axis, 1, 1), nullptr);
  }
}

TEST(OctreeCells, SplitReplacesTheSubtree) {
  Node root;
  splitNode(root);
  splitNode(root.children[3]);
  EXPECT_EQ(root.children[3].children[7].parent, &root.children[3]);
  EXPECT_EQ(root.children[3].children[7].indexInParent(), 7);
  splitNode(root);
  EXPECT_TRUE(root.children[3].isLeaf());
  freeChildren(root);
  EXPECT_TRUE(root.isLeaf());
}

TEST_F(IrregularTree, LeafWalkVisitsEveryLeafInDepthFirstOrder) {
  std::vector<KeyTuple> walked;
  CellKey key;
  for (Node* leaf = leafAfter(root_, nullptr, key); leaf != nullptr;
       leaf = leafAfter(root_, leaf, key)) {
    EXPECT_TRUE(leaf->isLeaf());
    EXPECT_EQ(sameDepth(key), leaf);
    walked.push_back(asTuple(key));
  }
  EXPECT_EQ(walked, leaves_);
  // A node with children gives its first leaf.
  key = CellKey{1, 0, 0, 0};
  Node* first = leafAfter(root_, &root_.children[0], key);
  EXPECT_TRUE(first->isLeaf());
  EXPECT_EQ(sameDepth(key), first);
}

TEST_F(IrregularTree, NeighboursMatchTheCellsAtTheirKeys) {
  int coarser = 0;
  for (const auto& [tuple, node] : nodes_) {
    const CellKey key{std::get<0>(tuple), std::get<1>(tuple), std::get<2>(tuple),
                      std::get<3>(tuple)};
    for (int axis = 0; axis < 3; ++axis) {
      for (int side = 0; side < 2; ++side) {
        CellKey across = key;
        offsetAlong(across, axis) += side == 1 ? 1 : -1;
        Node* expected = deepestCovering(across);
        EXPECT_EQ(neighbourAcrossFace(*node, axis, side), expected);
        if (expected != nullptr && expected != sameDepth(across)) ++coarser;
      }
      const auto [p, q] = otherAxes(axis);
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
          CellKey diagonal = key;
          offsetAlong(diagonal, p) += i == 1 ? 1 : -1;
          offsetAlong(diagonal, q) += j == 1 ? 1 : -1;
          Node* found = neighbourAcrossEdge(*node, axis, i, j);
          if (Node* same = sameDepth(diagonal)) {
            EXPECT_EQ(found, same);
          } else if (found != nullptr) {
            // No cell of that depth: at most the coarser leaf that covers it.
            EXPECT_TRUE(found->isLeaf());
            EXPECT_EQ(found, deepestCovering(diagonal));
          }
        }
      }
    }
  }
  EXPECT_GT(coarser, 0);
}

TEST_F(IrregularTree, NeighbourBlocksHoldTheSameDepthCells) {
  NeighbourCache cache;
  cache.reset(4);
  for (const auto& [tuple, node] : nodes_) {
    const CellKey key{std::get<0>(tuple), std::get<1>(tuple), std::get<2>(tuple),
                      std::get<3>(tuple)};
    const NeighbourBlock& block = cache.updateNeighbourBlock(*node, key.depth);
    EXPECT_EQ(asTuple(block.key), tuple);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(block.at(i, j, k),
                    sameDepth({key.depth, key.x + i - 1, key.y + j - 1, key.z + k - 1}))
              << key.depth << " " << key.x << " " << key.y << " " << key.z << " at " << i << j << k;
        }
      }
    }
  }
}

TEST(Keys, CornersSharedAcrossDepthsHaveOneKey) {
  const int maxDepth = 5;
  // Corner 7 of cell (2, 1, 2, 3), at (1/2, 3/4, 1), is corner 4 of cell (3, 4, 6, 7) and
  // corner 5 of (5, 15, 24, 31).
  const long long key = cornerKey({2, 1, 2, 3}, 7, maxDepth);
  EXPECT_EQ(cornerKey({3, 4, 6, 7}, 4, maxDepth), key);
  EXPECT_EQ(cornerKey({5, 15, 24, 31}, 5, maxDepth), key);
  EXPECT_NE(cornerKey({5, 15, 24, 31}, 4, maxDepth), key);

  // Distinct corners of a depth-3 grid at maxDepth 3 all differ.
  std::set<long long> keys;
  for (int x = 0; x <= 8; ++x) {
    for (int y = 0; y <= 8; ++y) {
      for (int z = 0; z <= 8; ++z) keys.insert(cornerKey({3, x, y, z}, 0, 3));
    }
  }
  EXPECT_EQ(keys.size(), 729u);

  // The root's high corner at maxDepth 13 has 2^14 in each 15-bit field; at 14 the x coordinate
  // spills into the y field.
  EXPECT_EQ(cornerKey({0, 0, 0, 0}, 7, 13), (1LL << 14) | (1LL << 14) << 15 | (1LL << 14) << 30);
  EXPECT_EQ(cornerKey({0, 0, 0, 0}, 1, 14), 1LL << 15);
}

TEST(Keys, EdgeKeysNameSegments) {
  const int maxDepth = 4;
  // The z-edge segment at x = 2, y = 3 (depth 2 units) from z = 1 to 2: edge 8 | j << 1 | i of
  // the four cells around it.
  const long long key = edgeKey({2, 2, 3, 1}, 8, maxDepth);
  EXPECT_EQ(edgeKey({2, 1, 3, 1}, 9, maxDepth), key);
  EXPECT_EQ(edgeKey({2, 2, 2, 1}, 10, maxDepth), key);
  EXPECT_EQ(edgeKey({2, 1, 2, 1}, 11, maxDepth), key);
  // Its two halves, and the parallel segment above it, differ from it and from each other.
  const std::set<long long> others = {key, edgeKey({3, 4, 6, 2}, 8, maxDepth),
                                      edgeKey({3, 4, 6, 3}, 8, maxDepth),
                                      edgeKey({2, 2, 3, 2}, 8, maxDepth)};
  EXPECT_EQ(others.size(), 4u);
  // Axis field.
  EXPECT_EQ(edgeKey({2, 2, 3, 1}, 0, maxDepth) & 31, 0);
  EXPECT_EQ(edgeKey({2, 2, 3, 1}, 5, maxDepth) & 31, 1);
  EXPECT_EQ(key & 31, 2);
}

TEST(CubeNumbering, EdgesFacesAndSquares) {
  EXPECT_EQ(edgeCorners(0), std::make_pair(0, 1));
  EXPECT_EQ(edgeCorners(7), std::make_pair(5, 7));   // y-edge at x = 1, z = 1
  EXPECT_EQ(edgeCorners(10), std::make_pair(2, 6));  // z-edge at x = 0, y = 1
  EXPECT_EQ(facesOfEdge(1), std::make_pair(3, 4));   // x-edge at y = 1, z = 0
  EXPECT_EQ(facesOfEdge(6), std::make_pair(0, 5));   // y-edge at x = 0, z = 1
  EXPECT_EQ(facesOfEdge(9), std::make_pair(1, 2));   // z-edge at x = 1, y = 0
  EXPECT_EQ(reflectEdgeAcrossFace(1, 3), 0);
  EXPECT_EQ(reflectEdgeAcrossFace(1, 0), 1);
  EXPECT_EQ(diagonalEdge(4), 7);
  EXPECT_EQ(faceOfEdges(0, 4), 4);
  EXPECT_EQ(faceOfEdges(0, 3), -1);
  EXPECT_EQ(faceCorners(3), (std::array<int, 4>{2, 3, 6, 7}));
  // Square corners: (u, v) = (y, z), (x, 1 - z), (x, y).
  EXPECT_EQ(squareCornerToCubeCorner(1, 1), 3);
  EXPECT_EQ(squareCornerToCubeCorner(2, 0), 4);
  EXPECT_EQ(squareCornerToCubeCorner(5, 3), 7);
  // Every square edge joins the cube edge between its two square corners.
  const int squareEdgeCorners[4][2] = {{0, 1}, {1, 3}, {2, 3}, {0, 2}};
  for (int face = 0; face < kCubeFaces; ++face) {
    for (int e = 0; e < 4; ++e) {
      const int a = squareCornerToCubeCorner(face, squareEdgeCorners[e][0]);
      const int b = squareCornerToCubeCorner(face, squareEdgeCorners[e][1]);
      const auto [first, second] = edgeCorners(squareEdgeToCubeEdge(face, e));
      EXPECT_TRUE((first == a && second == b) || (first == b && second == a)) << face << " " << e;
    }
  }
}

}  // namespace
}  // namespace meshOctree
