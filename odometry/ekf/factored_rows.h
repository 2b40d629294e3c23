#ifndef QUORLIS_ODOMETRY_EKF_FACTORED_ROWS_H
#define QUORLIS_ODOMETRY_EKF_FACTORED_ROWS_H

// Measurement rows given in their sparse form H = blocks + pointRows · pointJacobian:
// - blocks: small dense pieces of two rows, each over a few consecutive state columns (a track's
//   observation of one pose: its position and orientation columns); blocks may overlap;
// - pointRows (m x 3) times pointJacobian (3 x width): the rows' dependence on a 3-vector (a
//   triangulated point) that itself depends on many state columns.
// A track seen from 20 trail poses has rows that are dense over all those poses only through the
// point; in this form H P and H P Hᵀ cost what the blocks and the three point rows need.
// writeDense forms the sum where H itself is needed.

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct FactoredRows {
  static constexpr int kBlockRows = 2;
  // A pose's position and orientation columns (3 + 4) fit one block.
  static constexpr int kMaxBlockColumns = 8;

  struct Block {
    int row = 0;      // first of the block's two rows
    int column = 0;   // first state column
    int columns = 0;  // 1 .. kMaxBlockColumns
    Eigen::Matrix<double, kBlockRows, kMaxBlockColumns> values;
  };

  int rows = 0;
  int width = 0;
  std::vector<Block> blocks;
  // Empty (0 columns) when the rows have no point part.
  Eigen::MatrixXd pointRows;      // rows x 3
  Eigen::MatrixXd pointJacobian;  // 3 x width

  // Empties the rows and sets the shape; keeps storage.
  void reset(int rowCount, int columnCount, bool withPoint);
  // Adds values (2 x columns) at (row, column); continues the latest block when they adjoin it.
  template <typename Derived>
  void addBlock(int row, int column, const Eigen::MatrixBase<Derived>& values) {
    const int columns = static_cast<int>(values.cols());
    if (!blocks.empty()) {
      Block& last = blocks.back();
      if (last.row == row && last.column + last.columns == column &&
          last.columns + columns <= kMaxBlockColumns) {
        last.values.middleCols(last.columns, columns) = values;
        last.columns += columns;
        return;
      }
    }
    Block& block = blocks.emplace_back();
    block.row = row;
    block.column = column;
    block.columns = columns;
    block.values.leftCols(columns) = values;
  }
  bool hasPoint() const { return pointRows.cols() > 0; }
  // out = blocks + pointRows · pointJacobian; `out` is rows x width, or wider with zeros beyond.
  void writeDense(Eigen::Ref<Eigen::MatrixXd> out) const;
  Eigen::MatrixXd dense() const;
  // The same shape and the same bits in every part.
  bool identical(const FactoredRows& other) const;
};

}  // namespace odometry

#endif
