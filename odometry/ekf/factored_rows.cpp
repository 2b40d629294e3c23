/*
 * Shapes, expands and compares measurement rows held as small blocks plus a point product. reset
 * fixes the shape before blocks are added, writeDense sums both parts, and identical compares the
 * parts without forming that sum.
 */
#include "odometry/ekf/factored_rows.h"

#include <cstring>

namespace odometry {

void FactoredRows::reset(int rowCount, int columnCount, bool withPoint) {
  rows = rowCount;
  width = columnCount;
  blocks.clear();
  if (withPoint) {
    pointRows.setZero(rowCount, 3);
    pointJacobian.setZero(3, columnCount);
  } else {
    // Zero columns make hasPoint() false, so writeDense clears the output instead of multiplying.
    pointRows.resize(rowCount, 0);
    pointJacobian.resize(0, columnCount);
  }
}

void FactoredRows::writeDense(Eigen::Ref<Eigen::MatrixXd> out) const {
  if (hasPoint()) {
    out.leftCols(width).noalias() = pointRows * pointJacobian;
    out.rightCols(out.cols() - width).setZero();
  } else {
    out.setZero();
  }
  for (const Block& block : blocks) {
    // Adds rather than assigns, since blocks may overlap each other and the point product.
    out.block(block.row, block.column, kBlockRows, block.columns) +=
        block.values.leftCols(block.columns);
  }
}

Eigen::MatrixXd FactoredRows::dense() const {
  Eigen::MatrixXd out(rows, width);
  writeDense(out);
  return out;
}

namespace {

bool sameBits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  // Bitwise, so 0.0 and -0.0 differ while equal NaN patterns match.
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

}  // namespace

bool FactoredRows::identical(const FactoredRows& other) const {
  if (rows != other.rows || width != other.width || blocks.size() != other.blocks.size() ||
      !sameBits(pointRows, other.pointRows) || !sameBits(pointJacobian, other.pointJacobian)) {
    return false;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& a = blocks[i];
    const Block& b = other.blocks[i];
    // Column-major storage puts the used columns first: 7 columns compare 14 doubles, leaving out
    // the unset tail.
    if (a.row != b.row || a.column != b.column || a.columns != b.columns ||
        std::memcmp(a.values.data(), b.values.data(), sizeof(double) * kBlockRows * a.columns) !=
            0) {
      return false;
    }
  }
  return true;
}

}  // namespace odometry
