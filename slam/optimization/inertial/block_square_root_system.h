#ifndef QUORLIS_SLAM_OPTIMIZATION_INERTIAL_BLOCK_SQUARE_ROOT_SYSTEM_H
#define QUORLIS_SLAM_OPTIMIZATION_INERTIAL_BLOCK_SQUARE_ROOT_SYSTEM_H

#include <memory>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace slam {

// A small linear least-squares problem min |A x + b|² kept in square-root form. A is stored as
// dense blocks: its rows fall into row groups and its columns into column groups, each group
// named by a non-negative integer key that is also the group's first row or column in the dense
// read-outs. b is stored per row group.
//
// eliminate() removes one column group by Householder reflections against a pivot row group and
// can drop the pivot rows with the column group: the remaining rows then hold the marginal
// information of the other variables, without normal equations ever being formed.
//
// Blocks hold at most 16 values (3x3 in all current use), residuals at most 16. The callers keep
// the shapes consistent: all blocks of a row group have as many rows as its residual, all blocks
// of a column group as many columns. Storage, removed blocks and column groups are recycled, and
// clear() keeps the memory, so a reused system allocates only while it grows.
class BlockSquareRootSystem {
 public:
  // Stores a copy as the block of (rowKey, colKey), replacing the pair's earlier block.
  // std::invalid_argument for a block of more than 16 values.
  virtual void addBlock(int rowKey, int colKey, const Eigen::Ref<const Eigen::MatrixXd>& block) = 0;
  // Stores a copy as the residual of the row group, replacing an earlier one.
  // std::invalid_argument for more than 16 values.
  virtual void setResidual(int rowKey, const Eigen::Ref<const Eigen::VectorXd>& values) = 0;
  // Eliminates column group colKey with row group rowKey as pivot: one reflection per row of the
  // pivot block, applied to every row group that has a block in the column group, over all column
  // groups and the residual. Afterwards the pivot rows hold the triangular factor of the column
  // group (the reflected norms on its diagonal) and the other rows are zero in it. With `drop`
  // the pivot rows and the column group are removed. False when a reflection is degenerate
  // (squared length below 1e-6, or not finite); the steps before it stay applied, and a failure
  // at the first step leaves the system as it was. A missing column group or pivot block throws
  // std::out_of_range ("absl::container_internal::raw_hash_map<>::at").
  virtual bool eliminate(int rowKey, int colKey, bool drop) = 0;
  // Removes every block, residual and column group.
  virtual void clear() = 0;
  // The residuals as a dense vector of `size` entries: zeros, with every residual at the rows
  // starting at its row key. Valid until the next call or the system's destruction. A residual
  // reaching beyond `size` throws std::invalid_argument.
  virtual const Eigen::VectorXd& residualVector(int size) = 0;
  // The columns firstColumn .. firstColumn + cols - 1 as a dense rows x cols matrix: zeros, with
  // every block of a column group whose key lies in that range at (row key, key - firstColumn).
  // Valid until the next call or the system's destruction. A block of that range reaching beyond
  // the requested rows or columns throws std::invalid_argument.
  virtual const Eigen::MatrixXd& denseBlock(int firstColumn, int rows, int cols) = 0;
  // The whole system: `matrix` with every entry of every block (zeros included), `vector` with
  // every residual value, sized to the largest key plus extent over the blocks and residuals.
  virtual void exportSparse(Eigen::SparseMatrix<double>& matrix,
                            Eigen::SparseVector<double>& vector) const = 0;
  virtual ~BlockSquareRootSystem() = default;
};

std::unique_ptr<BlockSquareRootSystem> createBlockSquareRootSystem();

}  // namespace slam

#endif
