#ifndef QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_SPARSE_HASH_ACCUMULATOR_H
#define QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_SPARSE_HASH_ACCUMULATOR_H

// Gauss-Newton normal equations H x = b of a problem whose unknowns lie in one parameter vector
// of length n, collected block by block into a hash map, assembled into one sparse symmetric
// matrix and solved with optional diagonal damping.
//
// Only the lower triangle of H is read by the direct solve: callers add each diagonal block whole
// and each coupling between two parameter groups once, as the block with the larger row offset.
// Offsets and sizes are counted in parameters; a block or segment outside the n x n system is a
// programming error that stops the process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "wrappers/calibration/core/assertions.h"

namespace rigcal {

template <typename Scalar>
class SparseHashAccumulator;

template <>
class SparseHashAccumulator<double> {
 public:
  using VectorX = Eigen::VectorXd;
  using MatrixX = Eigen::MatrixXd;
  using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

  // Where a block lies: row offset, column offset, rows, columns.
  struct BlockKey {
    std::int32_t row, col, rows, cols;
    bool operator==(const BlockKey& other) const {
      return row == other.row && col == other.col && rows == other.rows && cols == other.cols;
    }
  };
  struct BlockKeyHash {
    std::size_t operator()(const BlockKey& key) const;
  };
  using BlockMap = std::unordered_map<BlockKey, MatrixX, BlockKeyHash>;

  // Starts a system of n unknowns: no blocks, b = 0. The assembled matrix is left as it was.
  void clearSystem(std::size_t n);

  // The block stored under `key`, or null.
  const MatrixX* findBlock(const BlockKey& key) const;

  // Adds `block` into the entry keyed by its offsets and shape, creating it when absent. Blocks
  // of different shapes at the same offsets are different entries; where they overlap both count.
  template <class Derived>
  void addBlock(int row, int col, const Eigen::MatrixBase<Derived>& block) {
    const BlockKey key{row, col, static_cast<std::int32_t>(block.rows()),
                       static_cast<std::int32_t>(block.cols())};
    checkBlock(key);
    auto [entry, inserted] = blocks_.try_emplace(key, block);
    if (!inserted) entry->second += block;
  }
  void addBlock6x6(int row, int col, const Eigen::Matrix<double, 6, 6>& block) {
    addBlock(row, col, block);
  }

  // b[offset + i] += v[i].
  template <class Derived>
  void addToRhs(int offset, const Eigen::MatrixBase<Derived>& v) {
    checkSegment(offset, v.size());
    rhs_.segment(offset, v.size()) += v;
  }
  // b[offset + i] −= v[i], i < 6.
  void subtractFromRhs6(int offset, const Eigen::Matrix<double, 6, 1>& v);

  // Assembles H (n x n) from the blocks; every diagonal coefficient exists afterwards, those no
  // block touches holding the smallest positive normal double.
  void collectTriplets();
  // Coefficient (i, i) of the assembled H for every i, 0 where absent.
  VectorX systemDiagonal() const;

  // Solves (H + diag(d)) x = b on a copy of H, so that the same system can be solved again with
  // another d; d null means no damping, else it must have n entries. Returns nothing when the
  // direct factorisation fails (a zero pivot) or gives a non-finite solution, so that the caller
  // can reject the step.
  std::optional<VectorX> solveLinearSystem(const VectorX* d = nullptr) const;

  const BlockMap& blocks() const { return blocks_; }
  const VectorX& rhs() const { return rhs_; }
  const SparseMatrix& systemMatrix() const { return systemMatrix_; }

  // Relative residual at which the iterative solve stops.
  double cgTolerance = 1e-4;
  // Solve by conjugate gradients (over the same lower triangle) instead of the direct LDLT
  // factorisation.
  bool useIterativeSolver = false;
  // Write the duration of each solve to standard output.
  bool printSolveTime = false;

 private:
  void checkBlock(const BlockKey& key) const;
  void checkSegment(int offset, Eigen::Index length) const;

  BlockMap blocks_;
  VectorX rhs_;
  SparseMatrix systemMatrix_;
};

}  // namespace rigcal

#endif
