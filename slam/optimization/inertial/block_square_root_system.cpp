/*
 * Holds a least-squares system in square-root form as small dense blocks, grouped by column key,
 * with one residual per row key, and triangularises chosen columns by Householder reflections.
 * Callers fill it through addBlock and setResidual; eliminate then builds each reflection from one
 * column group and applies it to every column group and the residual alike, which keeps the
 * least-squares cost unchanged. The read-outs use the keys as scalar indices, so a key is the
 * first row or column its block covers. Removed blocks and residuals stay in their vectors marked
 * kRemoved, which keeps the other positions valid, so a loop over that storage has to skip them.
 */
#include "slam/optimization/inertial/block_square_root_system.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "slam/optimization/inertial/internal/block_square_root_system_impl.h"
#include "util/errors.h"

namespace slam {
namespace {

// Below this squared length a reflection vector is degenerate.
constexpr double kDegenerateReflection = 1e-6;

// The position a new entry of `items` takes: the one freed last, else a new one at the end.
template <class Item>
std::int32_t takePosition(std::vector<std::int32_t>& freed, std::vector<Item>& items) {
  // Reuse is last in, first out. The reused entry still holds its old contents, so the caller has
  // to set the key, shape and values itself.
  if (!freed.empty()) {
    const std::int32_t position = freed.back();
    freed.pop_back();
    return position;
  }
  items.emplace_back();
  return static_cast<std::int32_t>(items.size() - 1);
}

}  // namespace

// Stores a block under its key pair, replacing the shape and values of one already there. The
// first block of a new column key also creates the column group, so an indexed column has at least
// one entry in `blocks`; the front() calls elsewhere rely on this.
void BlockSquareRootSystemImpl::addBlock(int rowKey, int colKey,
                                         const Eigen::Ref<const Eigen::MatrixXd>& block) {
  // The limit is on rows times columns, because the values lie in a fixed-size array. Checking
  // before the index is touched means a throw leaves the system as it was.
  if (block.size() > kMaxValues) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: a block of the square-root system holds at most %d values, got %dx%d",
        kMaxValues, static_cast<int>(block.rows()), static_cast<int>(block.cols())));
  }
  auto column = columnIndex_.find(colKey);
  if (column == columnIndex_.end()) {
    column = columnIndex_.emplace(colKey, takePosition(freeColumns_, columns_)).first;
  }
  ColumnGroup& group = columns_[column->second];
  auto row = group.rowIndex.find(rowKey);
  if (row == group.rowIndex.end()) {
    row = group.rowIndex.emplace(rowKey, takePosition(group.recycled, group.blocks)).first;
  }
  Block& stored = group.blocks[row->second];
  stored.rowKey = rowKey;
  stored.rows = static_cast<std::int32_t>(block.rows());
  stored.cols = static_cast<std::int32_t>(block.cols());
  // Values are packed column by column with the block's own row count as stride: in a 3x2 block,
  // element (1, 1) is at 1 * 3 + 1 = 4.
  Eigen::Map<Eigen::MatrixXd>(stored.values.data(), block.rows(), block.cols()) = block;
}

void BlockSquareRootSystemImpl::setResidual(int rowKey,
                                            const Eigen::Ref<const Eigen::VectorXd>& values) {
  if (values.size() > kMaxValues) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: a residual of the square-root system holds at most %d values, got %d",
        kMaxValues, static_cast<int>(values.size())));
  }
  auto found = residualIndex_.find(rowKey);
  if (found == residualIndex_.end()) {
    found = residualIndex_.emplace(rowKey, static_cast<std::int32_t>(residuals_.size())).first;
    residuals_.emplace_back();
  }
  // An existing residual of the row group is overwritten, not added to.
  Residual& residual = residuals_[found->second];
  residual.rowKey = rowKey;
  residual.rows = static_cast<std::int32_t>(values.size());
  residual.cols = 1;
  Eigen::Map<Eigen::VectorXd>(residual.values.data(), values.size()) = values;
}

// Finds the column group's block for a row key or creates a zero one. Creation may grow `blocks`,
// so pointers and references into it taken earlier must not be used afterwards.
BlockSquareRootSystemImpl::Block& BlockSquareRootSystemImpl::blockOf(ColumnGroup& group,
                                                                     std::int32_t rowKey,
                                                                     std::int32_t rows) {
  const auto found = group.rowIndex.find(rowKey);
  if (found != group.rowIndex.end()) return group.blocks[found->second];
  // The front block may be a removed one, but removal changes only its rowKey, so its column count
  // still holds for the group.
  const std::int32_t cols = group.blocks.front().cols;
  const std::int32_t position = takePosition(group.recycled, group.blocks);
  group.rowIndex.emplace(rowKey, position);
  Block& block = group.blocks[position];
  block.rowKey = rowKey;
  block.rows = rows;
  block.cols = cols;
  // The fill is needed because a recycled entry still carries the values of the block removed from
  // it.
  std::fill(block.values.begin(), block.values.begin() + rows * cols, 0.0);
  return block;
}

BlockSquareRootSystemImpl::Residual& BlockSquareRootSystemImpl::residualOf(std::int32_t rowKey,
                                                                           std::int32_t rows) {
  const auto found = residualIndex_.find(rowKey);
  if (found != residualIndex_.end()) return residuals_[found->second];
  residualIndex_.emplace(rowKey, static_cast<std::int32_t>(residuals_.size()));
  Residual& residual = residuals_.emplace_back();
  residual.rowKey = rowKey;
  residual.rows = rows;
  residual.cols = 1;
  std::fill(residual.values.begin(), residual.values.begin() + rows, 0.0);
  return residual;
}

// Gives every column group and the residual an entry for each participating row group, since a
// reflection mixes these rows and can turn a zero block non-zero. It then lists the entries in
// `touched_`, one run of participants_.size() pointers per group, in the order of `reflected_`.
void BlockSquareRootSystemImpl::prepareReflections(std::int32_t eliminatedPosition) {
  // Zero blocks and residuals first: adding them may move the storage the pointers point into.
  for (const auto& [key, position] : columnIndex_) {
    for (const Participant& p : participants_) blockOf(columns_[position], p.rowKey, p.rows);
  }
  for (const Participant& p : participants_) residualOf(p.rowKey, p.rows);
  reflected_.clear();
  touched_.clear();
  for (const auto& [key, position] : columnIndex_) {
    ColumnGroup& group = columns_[position];
    reflected_.push_back({group.blocks.front().cols, position == eliminatedPosition});
    for (const Participant& p : participants_) {
      touched_.push_back(&group.blocks[group.rowIndex.find(p.rowKey)->second]);
    }
  }
  // The residual as one more column group of one column.
  reflected_.push_back({1, false});
  for (const Participant& p : participants_) {
    touched_.push_back(&residuals_[residualIndex_.find(p.rowKey)->second]);
  }
}

// Applies I - 2uuᵀ, with the unit vector u in `reflection_`, to each column c as c -= 2(u·c)u. For
// u = (8, 4)/√80 and c = (1, 2), the factor 2(u·c) is 32/√80 and c becomes (-2.2, 0.4), with its
// squared length still 5.
void BlockSquareRootSystemImpl::applyReflection(int step) {
  const std::size_t count = participants_.size();
  for (std::size_t g = 0; g < reflected_.size(); ++g) {
    Block* const* blocks = touched_.data() + g * count;
    // In the eliminated group only the columns after the step's remain to be reflected.
    for (int k = reflected_[g].eliminated ? step + 1 : 0; k < reflected_[g].cols; ++k) {
      double dot = 0;
      for (std::size_t n = 0; n < count; ++n) {
        const Participant& p = participants_[n];
        // The stride is the participant's row count, so a row group must have the same number of
        // rows in every column group and in the residual.
        const double* column = blocks[n]->values.data() + k * p.rows;
        const double* u = reflection_.data() + p.offset;
        for (int i = 0; i < p.rows; ++i) dot += u[i] * column[i];
      }
      const double scale = 2 * dot;
      for (std::size_t n = 0; n < count; ++n) {
        const Participant& p = participants_[n];
        double* column = blocks[n]->values.data() + k * p.rows;
        const double* u = reflection_.data() + p.offset;
        for (int i = 0; i < p.rows; ++i) column[i] -= scale * u[i];
      }
    }
  }
}

// Reduces the column group to upper-trapezoidal form in the pivot row group and to zero in the
// other rows for the reflected columns. With `drop`, the pivot rows and the column group are then
// removed, and the other rows keep what the reflections left there. Both keys must exist, or at()
// throws. It returns false on a degenerate or non-finite column: at the first step nothing has
// changed, but at a later one the earlier reflections stay applied.
bool BlockSquareRootSystemImpl::eliminate(int rowKey, int colKey, bool drop) {
  const std::int32_t columnPosition = columnIndex_.at(colKey);
  ColumnGroup& eliminated = columns_[columnPosition];
  const std::int32_t pivotPosition = eliminated.rowIndex.at(rowKey);

  // Stacks the rows of the column's live blocks in storage order, and `offset` is where each row
  // group starts in the reflection vector. Blocks of 3, 2 and 3 rows get offsets 0, 3 and 5, with
  // totalRows 8.
  participants_.clear();
  std::int32_t totalRows = 0;
  int pivotOffset = 0;
  for (std::int32_t position = 0; position < static_cast<std::int32_t>(eliminated.blocks.size());
       ++position) {
    const Block& block = eliminated.blocks[position];
    if (block.rowKey == kRemoved) continue;
    if (position == pivotPosition) pivotOffset = totalRows;
    participants_.push_back({block.rowKey, position, block.rows, totalRows});
    totalRows += block.rows;
  }
  reflection_.assign(totalRows, 0.0);

  const Block& pivotShape = eliminated.blocks[pivotPosition];
  // A pivot with fewer rows than columns gives only as many steps as it has rows: a 2x3 pivot
  // reduces two columns.
  const int steps = std::min(pivotShape.rows, pivotShape.cols);
  for (int h = 0; h < steps; ++h) {
    // The reflection vector over the pivot's rows h and below and all rows of the others.
    double squaredNorm = 0;
    for (const Participant& p : participants_) {
      Block& block = eliminated.blocks[p.blockPosition];
      const int first = p.blockPosition == pivotPosition ? h : 0;
      for (int i = 0; i < p.rows; ++i) {
        // Pivot rows above h get zero in the vector, so this reflection leaves the rows finished
        // by earlier steps alone.
        const double value = i < first ? 0.0 : block.at(i, h);
        reflection_[p.offset + i] = value;
        squaredNorm += value * value;
      }
    }
    const double diagonal = eliminated.blocks[pivotPosition].at(h, h);
    // beta takes the sign opposite to the diagonal, so diagonal - beta adds magnitudes and loses
    // no digits to cancellation. For a column (3, 4), beta is -5, the vector is (8, 4) with
    // squared length 80, and the column becomes (-5, 0).
    const double beta = diagonal > 0 ? -std::sqrt(squaredNorm) : std::sqrt(squaredNorm);
    reflection_[pivotOffset + h] = diagonal - beta;
    double length = 0;
    for (const double value : reflection_) length += value * value;
    // A NaN or infinite vector would spread through every row it touches.
    if (!std::isfinite(length) || length < kDegenerateReflection) return false;
    length = std::sqrt(length);
    for (double& value : reflection_) value /= length;

    // Runs once, after the first vector has passed its check. The pointers stay good for the later
    // steps because nothing is added to the storage in between.
    if (h == 0) prepareReflections(columnPosition);
    applyReflection(h);
    // Column h is written directly instead of reflected, which makes its zeros exact. This has to
    // follow the reflection of the other columns only in that `reflection_` is already built from
    // the old values.
    for (const Participant& p : participants_) {
      Block& block = eliminated.blocks[p.blockPosition];
      const bool isPivot = p.blockPosition == pivotPosition;
      for (int i = isPivot ? h + 1 : 0; i < p.rows; ++i) block.at(i, h) = 0;
      if (isPivot) block.at(h, h) = beta;
    }
  }

  if (drop) {
    // Takes the pivot rows out of the remaining columns and the residual as well, because those
    // rows define the dropped variables in terms of the others.
    removeRowGroup(rowKey);
    eliminated.rowIndex.clear();
    eliminated.blocks.clear();
    eliminated.recycled.clear();
    // The emptied record stays in `columns_` for reuse, so the positions of the other column
    // groups do not shift.
    freeColumns_.push_back(columnPosition);
    columnIndex_.erase(colKey);
  }
  return true;
}

// Columns without a block in this row group are passed over, and so is a missing residual. Erasing
// from rowIndex is fine here because the loop runs over columnIndex_.
void BlockSquareRootSystemImpl::removeRowGroup(std::int32_t rowKey) {
  for (const auto& [key, position] : columnIndex_) {
    ColumnGroup& group = columns_[position];
    const auto found = group.rowIndex.find(rowKey);
    if (found == group.rowIndex.end()) continue;
    group.blocks[found->second].rowKey = kRemoved;
    group.recycled.push_back(found->second);
    group.rowIndex.erase(found);
  }
  const auto residual = residualIndex_.find(rowKey);
  if (residual != residualIndex_.end()) {
    residuals_[residual->second].rowKey = kRemoved;
    removedResiduals_.push_back(residual->second);
    residualIndex_.erase(residual);
  }
}

void BlockSquareRootSystemImpl::clear() {
  columnIndex_.clear();
  residualIndex_.clear();
  residuals_.clear();
  removedResiduals_.clear();
  freeColumns_.clear();
  // The column records are kept and all listed as free, so their vectors can reuse their capacity.
  // freeColumns_ was emptied first, since a position listed twice would be handed to two columns.
  for (std::size_t position = 0; position < columns_.size(); ++position) {
    ColumnGroup& group = columns_[position];
    group.rowIndex.clear();
    group.blocks.clear();
    group.recycled.clear();
    freeColumns_.push_back(static_cast<std::int32_t>(position));
  }
}

// Rows without a residual read as zero. The returned reference is to a member buffer that the next
// call overwrites.
const Eigen::VectorXd& BlockSquareRootSystemImpl::residualVector(int size) {
  residualBuffer_.setZero(size);
  for (const Residual& residual : residuals_) {
    if (residual.rowKey == kRemoved) continue;
    // A residual with key 6 and 3 rows fills rows 6 to 8, so it needs a size of at least 9.
    if (residual.rowKey + residual.rows > size) {
      throw std::invalid_argument(util::formatMessage(
          "Quorlis error: the residual of row group %d reaches beyond the %d requested rows",
          residual.rowKey, size));
    }
    residualBuffer_.segment(residual.rowKey, residual.rows) =
        Eigen::Map<const Eigen::VectorXd>(residual.values.data(), residual.rows);
  }
  return residualBuffer_;
}

const Eigen::MatrixXd& BlockSquareRootSystemImpl::denseBlock(int firstColumn, int rows, int cols) {
  denseBuffer_.setZero(rows, cols);
  for (const auto& [key, position] : columnIndex_) {
    // Selection is by the group's first column alone. With firstColumn 15 and 15 columns, key 15
    // lands in column 0 and key 30 is skipped, while key 24 with 9 columns is selected but would
    // end at 18, so it throws below.
    if (key < firstColumn || key >= firstColumn + cols) continue;
    for (const Block& block : columns_[position].blocks) {
      if (block.rowKey == kRemoved) continue;
      if (block.rowKey + block.rows > rows || key - firstColumn + block.cols > cols) {
        throw std::invalid_argument(util::formatMessage(
            "Quorlis error: the block (%d, %d) reaches beyond the requested %dx%d read-out",
            block.rowKey, key, rows, cols));
      }
      denseBuffer_.block(block.rowKey, key - firstColumn, block.rows, block.cols) =
          Eigen::Map<const Eigen::MatrixXd>(block.values.data(), block.rows, block.cols);
    }
  }
  return denseBuffer_;
}

// Takes the matrix size from the furthest row and column in use, so unused keys in between become
// empty rows or columns. Zeros inside a block are exported as explicit entries.
void BlockSquareRootSystemImpl::exportSparse(Eigen::SparseMatrix<double>& matrix,
                                             Eigen::SparseVector<double>& vector) const {
  int rows = 0;
  int cols = 0;
  std::vector<Eigen::Triplet<double>> entries;
  for (const auto& [key, position] : columnIndex_) {
    const ColumnGroup& group = columns_[position];
    cols = std::max(cols, key + group.blocks.front().cols);
    for (const Block& block : group.blocks) {
      if (block.rowKey == kRemoved) continue;
      rows = std::max(rows, block.rowKey + block.rows);
      for (int j = 0; j < block.cols; ++j) {
        for (int i = 0; i < block.rows; ++i) {
          entries.emplace_back(block.rowKey + i, key + j, block.values[j * block.rows + i]);
        }
      }
    }
  }
  // A residual of a row group without blocks still gets its rows.
  for (const Residual& residual : residuals_) {
    if (residual.rowKey != kRemoved) rows = std::max(rows, residual.rowKey + residual.rows);
  }
  matrix.resize(rows, cols);
  // setFromTriplets sums entries at the same position, so blocks whose key ranges overlap would
  // add up here, whereas denseBlock keeps the one written last.
  matrix.setFromTriplets(entries.begin(), entries.end());
  vector.resize(rows);
  for (const Residual& residual : residuals_) {
    if (residual.rowKey == kRemoved) continue;
    for (int i = 0; i < residual.rows; ++i) {
      vector.insert(residual.rowKey + i) = residual.values[i];
    }
  }
}

// Returns the index into `columns_`, or -1 for an unknown key. A dropped column's index can later
// belong to another key.
int BlockSquareRootSystemImpl::columnRecordPosition(int colKey) const {
  const auto found = columnIndex_.find(colKey);
  return found == columnIndex_.end() ? -1 : found->second;
}

// The position counts entries of that column's own `blocks`, so it is neither a row number nor
// comparable between columns; -1 means that the column or the block is absent.
int BlockSquareRootSystemImpl::blockPosition(int rowKey, int colKey) const {
  const auto column = columnIndex_.find(colKey);
  if (column == columnIndex_.end()) return -1;
  const ColumnGroup& group = columns_[column->second];
  const auto found = group.rowIndex.find(rowKey);
  return found == group.rowIndex.end() ? -1 : found->second;
}

std::unique_ptr<BlockSquareRootSystem> createBlockSquareRootSystem() {
  return std::make_unique<BlockSquareRootSystemImpl>();
}

}  // namespace slam
