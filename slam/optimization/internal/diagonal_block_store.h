#ifndef QUORLIS_SLAM_OPTIMIZATION_INTERNAL_DIAGONAL_BLOCK_STORE_H
#define QUORLIS_SLAM_OPTIMIZATION_INTERNAL_DIAGONAL_BLOCK_STORE_H

#include <cstdint>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

namespace slam {

// Blocks of at most this many rows are small: inline storage and fixed-capacity factors.
constexpr int kSmallBlockSize = 3;

template <class T>
using DynamicMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
template <class T>
using SmallMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor,
                                  kSmallBlockSize, kSmallBlockSize>;

// Scratch handed to every visitor of DiagonalBlockStore::forEachBlock: the damped copy of a block
// and its factor, small or large by the block's size.
template <class T>
struct BlockWorkspace {
  // True when the last block factored was small.
  bool smallUsed = false;
  SmallMatrix<T> smallCopy;
  Eigen::LDLT<SmallMatrix<T>> smallFactor;
  DynamicMatrix<T> largeCopy;
  Eigen::LDLT<DynamicMatrix<T>> largeFactor;
};

struct BlockEntry {
  // Rows of the block at its first addition.
  std::int32_t rows;
  // Index into the pool of its side.
  std::int32_t position;
};

// Every diagonal block of a Schur linear system (the reduced part's included) and its dense part.
// Diagonal blocks are found by their start index and pooled: clearing keeps every pool matrix, so
// a linearization with the shapes of the previous one allocates no block storage. Blocks are
// visited small ones first, then large ones, each in the order of their first addition, then the
// dense part.
template <class T>
class DiagonalBlockStore {
 public:
  // The visitor of forEachBlock: (start index, block, workspace) -> false to stop.
  using BlockRef = Eigen::Ref<const DynamicMatrix<T>>;

  // The dense part starts at `denseStart` and has `denseSize` rows; 0 releases it. Clears.
  void resize(int denseStart, int denseSize) {
    denseStart_ = denseSize > 0 ? denseStart : 0;
    dense_.resize(denseSize, denseSize);
    clear();
  }

  // Forgets every diagonal block (keeping the pools) and zeroes the dense part.
  void clear() {
    forget(smallIndex_, smallKeys_, smallCount_);
    forget(largeIndex_, largeKeys_, largeCount_);
    dense_.setZero();
  }

  // Adds a block whose first row is `row` and first column `col`: into the dense part when `row`
  // lies in it, else into the diagonal block that starts at `row`.
  template <class Derived>
  void add(int row, int col, const Eigen::MatrixBase<Derived>& block) {
    if (row >= denseStart_ && row < denseStart_ + dense_.rows()) {
      dense_.block(row - denseStart_, col - denseStart_, block.rows(), block.cols()) += block;
    } else if (block.rows() <= kSmallBlockSize) {
      addTo(smallBlocks_[entry(row, block, smallIndex_, smallKeys_, smallBlocks_, smallCount_)],
            block);
    } else {
      addTo(largeBlocks_[entry(row, block, largeIndex_, largeKeys_, largeBlocks_, largeCount_)],
            block);
    }
  }

  template <class Visitor>
  bool forEachBlock(Visitor&& visitor) {
    for (const std::int64_t key : smallKeys_) {
      const BlockRef block(smallBlocks_[smallIndex_.at(key).position]);
      if (!visitor(static_cast<int>(key), block, workspace_)) return false;
    }
    for (const std::int64_t key : largeKeys_) {
      const BlockRef block(largeBlocks_[largeIndex_.at(key).position]);
      if (!visitor(static_cast<int>(key), block, workspace_)) return false;
    }
    if (dense_.rows() > 0) {
      const BlockRef block(dense_);
      if (!visitor(denseStart_, block, workspace_)) return false;
    }
    return true;
  }

  int denseStart() const { return denseStart_; }
  const DynamicMatrix<T>& dense() const { return dense_; }
  std::int64_t smallCount() const { return smallCount_; }
  std::int64_t largeCount() const { return largeCount_; }
  std::size_t smallPoolSize() const { return smallBlocks_.size(); }
  std::size_t largePoolSize() const { return largeBlocks_.size(); }

 private:
  using Index = absl::flat_hash_map<std::int32_t, BlockEntry>;

  template <class Matrix, class Derived>
  static void addTo(Matrix& target, const Eigen::MatrixBase<Derived>& block) {
    for (Eigen::Index column = 0; column < target.cols(); ++column) {
      for (Eigen::Index row = 0; row < target.rows(); ++row)
        target(row, column) += block(row, column);
    }
  }

  // Erases key by key: clearing a large hash map would release its storage.
  static void forget(Index& index, std::vector<std::int64_t>& keys, std::int64_t& count) {
    for (const std::int64_t key : keys) index.erase(static_cast<std::int32_t>(key));
    keys.clear();
    count = 0;
  }

  // The pool position of the block that starts at `row`, made (zero, in the block's shape) when
  // the block is new.
  template <class Derived, class Pool>
  static std::int32_t entry(int row, const Eigen::MatrixBase<Derived>& block, Index& index,
                            std::vector<std::int64_t>& keys, Pool& pool, std::int64_t& count) {
    const auto found = index.find(row);
    if (found != index.end()) return found->second.position;
    const auto position = static_cast<std::int32_t>(count++);
    keys.push_back(row);
    if (pool.size() <= static_cast<std::size_t>(position)) pool.emplace_back();
    pool[position].setZero(block.rows(), block.cols());
    index.emplace(row, BlockEntry{static_cast<std::int32_t>(block.rows()), position});
    return position;
  }

  std::int32_t denseStart_ = 0;
  // The dense part: its diagonal blocks in full and its lower off-diagonal blocks.
  DynamicMatrix<T> dense_;
  std::int64_t smallCount_ = 0;
  Index smallIndex_;
  std::vector<std::int64_t> smallKeys_;
  std::vector<SmallMatrix<T>> smallBlocks_;
  std::int64_t largeCount_ = 0;
  Index largeIndex_;
  std::vector<std::int64_t> largeKeys_;
  std::vector<DynamicMatrix<T>> largeBlocks_;
  BlockWorkspace<T> workspace_;
};

}  // namespace slam

#endif
