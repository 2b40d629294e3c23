#include "odometry/ekf/factored_rows.h"

namespace odometry {

void FactoredRows::reset(int rowCount, int columnCount, bool withPoint) {
  rows = rowCount;
  width = columnCount;
  blocks.clear();
  if (withPoint) {
    pointRows.setZero(rowCount, 3);
    pointJacobian.setZero(3, columnCount);
  } else {
    pointRows.resize(rowCount, 0);
    pointJacobian.resize(0, columnCount);
  }
}

void FactoredRows::formDense() {
  if (hasPoint()) {
    dense.resize(rows, width);
    dense.noalias() = pointRows * pointJacobian;
  } else {
    dense.setZero(rows, width);
  }
  for (const Block& block : blocks) {
    dense.block(block.row, block.column, kBlockRows, block.columns) +=
        block.values.leftCols(block.columns);
  }
}

}  // namespace odometry
