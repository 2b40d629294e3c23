/*
 * Pins down how a store of diagonal blocks sorts what it is given: blocks matching the dense part
 * go into one dense matrix, the others into a small or a large pool. The tests size a store, add
 * blocks by their start index and read them back through forEachBlock, whose callback returns true
 * to go on and false to stop.
 */
#include "slam/optimization/internal/diagonal_block_store.h"

#include <utility>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

namespace {

using Store = slam::DiagonalBlockStore<double>;

// (start, rows) of every block visited, in order.
std::vector<std::pair<int, int>> visitAll(Store& store) {
  std::vector<std::pair<int, int>> visited;
  store.forEachBlock([&](int start, const Store::BlockRef& block, slam::BlockWorkspace<double>&) {
    visited.push_back({start, static_cast<int>(block.rows())});
    return true;
  });
  return visited;
}

TEST(DiagonalBlockStore, RoutesBlocksBySizeAndDensePart) {
  Store store;
  store.resize(6, 9);  // dense part [6, 15)
  store.add(15, 15, Eigen::Matrix4d::Ones());
  store.add(0, 0, Eigen::Matrix3d::Ones());
  store.add(6, 6, Eigen::MatrixXd::Constant(9, 9, 2.0));
  store.add(19, 19, Eigen::Matrix3d::Ones());
  store.add(0, 0, Eigen::Matrix3d::Ones());
  EXPECT_EQ(store.smallCount(), 2);
  EXPECT_EQ(store.largeCount(), 1);
  EXPECT_EQ(store.dense(), Eigen::MatrixXd::Constant(9, 9, 2.0));
  // Small blocks come first, then large ones, then the dense part. The 4x4 block at 15 was added
  // first yet follows both 3x3 blocks, and the second add at 0 makes no new entry.
  const std::vector<std::pair<int, int>> expected = {{0, 3}, {19, 3}, {15, 4}, {6, 9}};
  EXPECT_EQ(visitAll(store), expected);
  // The block added twice holds the sum.
  store.forEachBlock([](int start, const Store::BlockRef& block, slam::BlockWorkspace<double>&) {
    if (start == 0) {
      EXPECT_EQ(block, Eigen::MatrixXd::Constant(3, 3, 2.0));
    }
    return true;
  });
}

TEST(DiagonalBlockStore, WithoutADensePartEveryBlockIsPooled) {
  Store store;
  store.resize(6, 0);
  // With a dense size of 0 the start reads 0, not the 6 passed in, and the 9x9 block at 0 must
  // still go to the large pool.
  EXPECT_EQ(store.denseStart(), 0);
  store.add(0, 0, Eigen::MatrixXd::Ones(9, 9));
  store.add(9, 9, Eigen::Matrix3d::Ones());
  EXPECT_EQ(store.largeCount(), 1);
  EXPECT_EQ(store.smallCount(), 1);
}

TEST(DiagonalBlockStore, ClearingReusesThePools) {
  Store store;
  store.resize(0, 0);
  store.add(0, 0, Eigen::Matrix3d::Ones());
  store.add(3, 3, Eigen::Matrix2d::Ones());
  store.clear();
  EXPECT_EQ(store.smallCount(), 0);
  EXPECT_TRUE(visitAll(store).empty());
  // The first new block takes position 0, reshaped and zeroed before it is added.
  store.add(7, 7, Eigen::Matrix2d::Constant(5.0));
  // Both slots from before the clear are still there, though only one is in use.
  EXPECT_EQ(store.smallPoolSize(), 2u);
  const std::vector<std::pair<int, int>> expected = {{7, 2}};
  EXPECT_EQ(visitAll(store), expected);
  store.forEachBlock([](int, const Store::BlockRef& block, slam::BlockWorkspace<double>&) {
    EXPECT_EQ(block, Eigen::MatrixXd::Constant(2, 2, 5.0));
    return true;
  });
}

TEST(DiagonalBlockStore, AVisitorCanStopTheVisit) {
  Store store;
  store.resize(0, 0);
  store.add(0, 0, Eigen::Matrix3d::Ones());
  store.add(3, 3, Eigen::Matrix3d::Ones());
  store.add(6, 6, Eigen::Matrix4d::Ones());
  std::vector<int> visited;
  const bool completed =
      store.forEachBlock([&](int start, const Store::BlockRef&, slam::BlockWorkspace<double>&) {
        visited.push_back(start);
        // The second call returns false because 2 < 2 fails, so the block at 6 is not reached.
        return visited.size() < 2;
      });
  EXPECT_FALSE(completed);
  EXPECT_EQ(visited, (std::vector<int>{0, 3}));
}

}  // namespace
