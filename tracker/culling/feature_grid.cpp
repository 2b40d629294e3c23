/*
 * Buckets ids by image position and answers neighbourhood lookups from a packed copy of the
 * buckets. Inserting appends to per-cell lists, flattening copies these into one array with a
 * start offset per cell, and a lookup goes from the nearest vertex through a precomputed table to
 * at most four ranges of that array. Filing and lookup scale positions by the same area and cell
 * counts, which keeps cells and vertices aligned.
 */
#include "tracker/culling/feature_grid.h"

#include <algorithm>

#include "util/errors.h"

namespace tracker {
namespace {

// Cells along one side: the side divided by the cell size, rounded up past an exact multiple,
// capped. Also caps a quotient that is too large to convert.
std::int32_t cellsAlong(int length, float cellSide) {
  // For 640 x 480 and a cell factor of 0.25 the side is 120: 640 / 120 = 5.33 gives 6 columns, and
  // 480 / 120 = 4 gives 5 rows.
  const float quotient = static_cast<float>(length) / cellSide;
  if (!(quotient < static_cast<float>(FeatureGrid::kMaxCells - 1))) return FeatureGrid::kMaxCells;
  return static_cast<std::int32_t>(quotient) + 1;
}

// The truncated cell coordinate of `position`, clamped to 0 .. cells - 1 (NaN to 0).
std::size_t cellCoordinate(float position, std::int32_t length, std::int32_t cells) {
  // Scales by the cell count, not by the requested side, so the cells divide the area evenly. With
  // 6 columns over 640 pixels a cell is about 106.7 wide, and x = 200 gives 1.875, column 1.
  const float scaled = position / static_cast<float>(length) * static_cast<float>(cells);
  // Both range tests must precede the conversion, since converting a float that does not fit the
  // integer type is undefined. NaN fails this test and is caught by the negated one below.
  if (scaled >= static_cast<float>(cells)) return static_cast<std::size_t>(cells - 1);
  if (!(scaled > 0.0f)) return 0;
  return static_cast<std::size_t>(scaled);
}

// The nearest vertex coordinate of `position`, clamped to 0 .. cells (NaN to 0).
std::size_t vertexCoordinate(float position, std::int32_t length, std::int32_t cells) {
  const float scaled = position / static_cast<float>(length) * static_cast<float>(cells);
  // Added in double: in float, the largest value below 0.5 plus 0.5 would round to 1 and pick the
  // wrong vertex. For x = 200 above, 1.875 + 0.5 = 2.375 gives vertex 2.
  const double rounded = static_cast<double>(scaled) + 0.5;
  if (rounded >= static_cast<double>(cells)) return static_cast<std::size_t>(cells);
  if (!(rounded > 0.0)) return 0;
  return static_cast<std::size_t>(rounded);
}

}  // namespace

void FeatureGrid::reset(int width, int height, float cellFactor) {
  // Checked before any member changes, so a rejected call leaves the grid as it was. The negated
  // comparison also rejects a NaN factor.
  if (width < 1 || height < 1 || !(cellFactor > 0.0f)) {
    util::fail("Feature grid needs a positive area and cell factor, got %d x %d and %g.", width,
               height, static_cast<double>(cellFactor));
  }
  const float side = static_cast<float>(std::min(width, height)) * cellFactor;
  const std::int32_t cellsX = cellsAlong(width, side);
  const std::int32_t cellsY = cellsAlong(height, side);
  const std::size_t count = static_cast<std::size_t>(cellsX) * static_cast<std::size_t>(cellsY);

  cells_.resize(count);
  for (std::vector<std::size_t>& cell : cells_) cell.clear();
  // Queries before the next flatten find nothing rather than ids of the previous use.
  offsets_.assign(count, 0);
  ids_.clear();

  // Only the vertex table depends on the sizes alone, so this return must stay below the emptying
  // of the lists.
  if (width == width_ && height == height_ && cellsX == cellsX_ && cellsY == cellsY_) return;
  width_ = width;
  height_ = height;
  cellsX_ = cellsX;
  cellsY_ = cellsY;

  const auto cell = [&](std::int32_t row, std::int32_t column) -> std::int32_t {
    if (row < 0 || row >= cellsY || column < 0 || column >= cellsX) return -1;
    return column + row * cellsX;
  };
  vertexCells_.clear();
  for (std::int32_t r = 0; r <= cellsY; ++r) {
    for (std::int32_t c = 0; c <= cellsX; ++c) {
      // Pushed in the order that vertexIndex computes, row by row with cellsX + 1 entries each.
      // With 6 columns and 5 rows, vertex (0, 0) gets {-1, -1, -1, 0} and vertex (1, 1) gets {0,
      // 6, 1, 7}.
      vertexCells_.push_back({cell(r - 1, c - 1), cell(r, c - 1), cell(r - 1, c), cell(r, c)});
    }
  }
}

std::size_t FeatureGrid::cellIndex(float x, float y) const {
  return cellCoordinate(y, height_, cellsY_) * static_cast<std::size_t>(cellsX_) +
         cellCoordinate(x, width_, cellsX_);
}

std::size_t FeatureGrid::vertexIndex(float x, float y) const {
  return vertexCoordinate(x, width_, cellsX_) +
         vertexCoordinate(y, height_, cellsY_) * static_cast<std::size_t>(cellsX_ + 1);
}

std::size_t FeatureGrid::insert(std::size_t id, float x, float y) {
  const std::size_t index = cellIndex(x, y);
  // Before the first reset there are no cells, and at() throws std::out_of_range.
  cells_.at(index).push_back(id);
  return index;
}

// Copies the cells and leaves them filled, so further inserts followed by another flatten pack old
// and new ids together. Cells holding 2, 0 and 1 ids get the offsets 0, 2 and 2.
void FeatureGrid::flatten() {
  ids_.clear();
  for (std::size_t k = 0; k < cells_.size(); ++k) {
    offsets_[k] = ids_.size();
    ids_.insert(ids_.end(), cells_[k].begin(), cells_[k].end());
  }
}

void FeatureGrid::collectNeighbours(std::vector<std::size_t>& out, float x, float y) const {
  const std::array<std::int32_t, 4>& cells = vertexCells_.at(vertexIndex(x, y));
  out.clear();
  for (const std::int32_t cell : cells) {
    if (cell < 0) continue;
    const std::size_t k = static_cast<std::size_t>(cell);
    // A cell's range ends where the next one starts; the last cell has no successor and ends with
    // the list.
    const std::size_t end = k + 1 < offsets_.size() ? offsets_[k + 1] : ids_.size();
    out.insert(out.end(), ids_.begin() + static_cast<std::ptrdiff_t>(offsets_[k]),
               ids_.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

}  // namespace tracker
