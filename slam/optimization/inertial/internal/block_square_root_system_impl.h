#ifndef QUORLIS_SLAM_OPTIMIZATION_INERTIAL_INTERNAL_BLOCK_SQUARE_ROOT_SYSTEM_IMPL_H
#define QUORLIS_SLAM_OPTIMIZATION_INERTIAL_INTERNAL_BLOCK_SQUARE_ROOT_SYSTEM_IMPL_H

#include <array>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/optimization/inertial/block_square_root_system.h"

namespace slam {

// The block square-root system on open-addressing hash maps. Blocks live inline in their column
// group's list; removed blocks and column group records are recycled last-in first-out.
class BlockSquareRootSystemImpl : public BlockSquareRootSystem {
 public:
  void addBlock(int rowKey, int colKey, const Eigen::Ref<const Eigen::MatrixXd>& block) override;
  void setResidual(int rowKey, const Eigen::Ref<const Eigen::VectorXd>& values) override;
  bool eliminate(int rowKey, int colKey, bool drop) override;
  void clear() override;
  const Eigen::VectorXd& residualVector(int size) override;
  const Eigen::MatrixXd& denseBlock(int firstColumn, int rows, int cols) override;
  void exportSparse(Eigen::SparseMatrix<double>& matrix,
                    Eigen::SparseVector<double>& vector) const override;

  // Where the storage of a column group and of a block lives (-1 when absent), for the tests of
  // the recycling.
  int columnRecordPosition(int colKey) const;
  int blockPosition(int rowKey, int colKey) const;

 private:
  static constexpr int kMaxValues = 16;
  static constexpr std::int32_t kRemoved = -1;

  // A dense column-major block; rowKey is kRemoved once the block is removed.
  struct Block {
    std::int32_t rowKey;
    std::int32_t rows;
    std::int32_t cols;
    std::array<double, kMaxValues> values;

    double& at(int row, int col) { return values[col * rows + row]; }
  };

  struct ColumnGroup {
    // Row-group key to the position of its block in `blocks`.
    absl::flat_hash_map<std::int32_t, std::int32_t> rowIndex;
    std::vector<Block> blocks;
    std::vector<std::int32_t> recycled;
  };

  // The residual of a row group, stored like a one-column block.
  using Residual = Block;

  // A row group taking part in an elimination: its block in the eliminated column group and
  // where its share of the reflection vector starts.
  struct Participant {
    std::int32_t rowKey;
    std::int32_t blockPosition;
    std::int32_t rows;
    std::int32_t offset;
  };

  // The block of (rowKey, group), added as zeros of `rows` rows when missing.
  Block& blockOf(ColumnGroup& group, std::int32_t rowKey, std::int32_t rows);
  Residual& residualOf(std::int32_t rowKey, std::int32_t rows);
  // Gives every participant a block in every column group and a residual, and collects them.
  void prepareReflections(std::int32_t eliminatedPosition);
  // Reflects the participants' rows in every column group and the residual; in the eliminated
  // group only the columns after `step`.
  void applyReflection(int step);
  void removeRowGroup(std::int32_t rowKey);

  Eigen::VectorXd residualBuffer_;
  Eigen::MatrixXd denseBuffer_;
  absl::flat_hash_map<std::int32_t, std::int32_t> columnIndex_;
  std::vector<ColumnGroup> columns_;
  absl::flat_hash_map<std::int32_t, std::int32_t> residualIndex_;
  std::vector<Residual> residuals_;
  std::vector<std::int32_t> removedResiduals_;
  std::vector<std::int32_t> freeColumns_;
  // Scratch of eliminate(): the participants and the unit reflection vector over their rows.
  std::vector<Participant> participants_;
  std::vector<double> reflection_;
  // The column groups an elimination reflects (the residual last) and, group after group, the
  // participants' blocks in them.
  struct ReflectedGroup {
    std::int32_t cols;
    bool eliminated;
  };
  std::vector<ReflectedGroup> reflected_;
  std::vector<Block*> touched_;
};

}  // namespace slam

#endif
