/*
 * Sums matrix blocks in a hash map, turns them into a sparse matrix and solves the damped system.
 * clearSystem fixes the size, the add methods fill blocks and right-hand side, and collectTriplets
 * must run after the last block and before systemDiagonal or solveLinearSystem, which read the
 * assembled matrix. The right-hand side is read directly and needs no such step.
 */
#include "wrappers/calibration/optimization/sparse_hash_accumulator.h"

#include <chrono>
#include <iostream>
#include <limits>
#include <vector>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>

namespace rigcal {
namespace {

// The golden-ratio constant of the usual hash combination.
constexpr std::uint64_t kHashConstant = 0x9e3779b97f4a7c15ULL;
// Triplets reserved per block: one 6 x 6 block, the most common shape.
constexpr std::size_t kTripletsPerBlock = 36;

std::uint64_t widened(std::int32_t value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

}  // namespace

// Each field is mixed with the shifted running hash, so order counts and swapped row and column
// normally hash apart. A collision costs only time, as equality compares all four fields.
std::size_t SparseHashAccumulator<double>::BlockKeyHash::operator()(const BlockKey& key) const {
  std::uint64_t h = widened(key.row) + kHashConstant;
  for (const std::int32_t value : {key.col, key.rows, key.cols}) {
    h ^= widened(value) + kHashConstant + (h << 12) + (h >> 4);
  }
  return static_cast<std::size_t>(h);
}

// The old matrix stays, and the solve compares only sizes, so a new system of equal size still
// needs collectTriplets.
void SparseHashAccumulator<double>::clearSystem(std::size_t n) {
  blocks_.clear();
  rhs_ = VectorX::Zero(static_cast<Eigen::Index>(n));
}

// The pointer survives further insertions but not clearSystem.
const SparseHashAccumulator<double>::MatrixX* SparseHashAccumulator<double>::findBlock(
    const BlockKey& key) const {
  const auto entry = blocks_.find(key);
  return entry == blocks_.end() ? nullptr : &entry->second;
}

void SparseHashAccumulator<double>::checkBlock(const BlockKey& key) const {
  const std::int64_t n = rhs_.size();
  RIGCAL_ASSERT(key.row >= 0 && key.col >= 0);
  // The sums are 64-bit because an offset near the int32 maximum plus 6 would wrap negative and
  // pass. With n = 12, a 6-row block fits at row 6 but not at 7.
  RIGCAL_ASSERT(std::int64_t{key.row} + key.rows <= n && std::int64_t{key.col} + key.cols <= n);
}

void SparseHashAccumulator<double>::checkSegment(int offset, Eigen::Index length) const {
  RIGCAL_ASSERT(offset >= 0 && offset + length <= rhs_.size());
}

void SparseHashAccumulator<double>::subtractFromRhs6(int offset,
                                                     const Eigen::Matrix<double, 6, 1>& v) {
  checkSegment(offset, 6);
  rhs_.segment<6>(offset) -= v;
}

void SparseHashAccumulator<double>::collectTriplets() {
  const Eigen::Index n = rhs_.size();
  std::vector<Eigen::Triplet<double, int>> triplets;
  triplets.reserve(kTripletsPerBlock * blocks_.size() + static_cast<std::size_t>(n));
  for (const auto& [key, block] : blocks_) {
    for (int i = 0; i < key.rows; ++i) {
      for (int j = 0; j < key.cols; ++j) {
        triplets.emplace_back(key.row + i, key.col + j, block(i, j));
      }
    }
  }
  // Every diagonal coefficient exists, so damping can be added in place and an untouched
  // parameter has a pivot that is not exactly zero.
  for (int i = 0; i < n; ++i) {
    // setFromTriplets sums entries at equal positions, which merges overlapping blocks and makes
    // this term vanish in rounding on any ordinary diagonal value.
    triplets.emplace_back(i, i, std::numeric_limits<double>::min());
  }
  systemMatrix_ = SparseMatrix(n, n);
  systemMatrix_.setFromTriplets(triplets.begin(), triplets.end());
}

SparseHashAccumulator<double>::VectorX SparseHashAccumulator<double>::systemDiagonal() const {
  return systemMatrix_.diagonal();
}

std::optional<SparseHashAccumulator<double>::VectorX>
SparseHashAccumulator<double>::solveLinearSystem(const VectorX* d) const {
  const auto start = std::chrono::system_clock::now();
  RIGCAL_ASSERT(systemMatrix_.rows() == rhs_.size());
  SparseMatrix damped = systemMatrix_;
  if (d != nullptr) {
    RIGCAL_ASSERT(d->size() == rhs_.size());
    // Each diagonal entry already exists after collectTriplets, so coeffRef finds it without
    // inserting into the compressed storage.
    for (Eigen::Index i = 0; i < d->size(); ++i) damped.coeffRef(i, i) += (*d)[i];
  }

  std::optional<VectorX> x;
  if (rhs_.size() == 0) {
    // An empty system is solved by an empty vector; no value would signal failure.
    x = VectorX();
  } else if (!useIterativeSolver) {
    Eigen::SimplicialLDLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> solver(damped);
    if (solver.info() == Eigen::Success) x = solver.solve(rhs_);
  } else {
    // The lower triangle, like the direct solve: callers add each coupling only below the
    // diagonal, so the matrix as stored is not symmetric.
    Eigen::ConjugateGradient<SparseMatrix, Eigen::Lower> solver;
    solver.setTolerance(cgTolerance);
    solver.compute(damped);
    // The last iterate, converged or not.
    x = solver.solve(rhs_);
  }
  // Applies to both solvers, so a diverged iterative solve is reported as a failure too.
  if (x && !x->allFinite()) x.reset();

  if (printSolveTime) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() - start);
    std::cout << "Solving linear system: " << static_cast<double>(elapsed.count()) * 1e-6 << "s."
              << std::endl;
  }
  return x;
}

}  // namespace rigcal
