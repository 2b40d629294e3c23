#ifndef QUORLIS_TRACKER_CULLING_FEATURE_GRID_H
#define QUORLIS_TRACKER_CULLING_FEATURE_GRID_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tracker {

// A uniform bucket grid over an image that finds the ids filed near a point without a search
// tree. Ids (indices into the caller's lists) are inserted at positions, the cells are packed
// into one flat list by `flatten`, and `collectNeighbours` returns the ids of the 2 x 2 cells
// around the grid vertex nearest to the query point: every id within half a cell of the point in
// each axis, and possibly more, so callers apply their own radius test.
//
// Cells are numbered row by row (cell (r, c) is c + r * cellsX); grid vertices too, with
// cellsX + 1 per row, vertex (r, c) being the top-left corner of cell (r, c). Positions outside
// the area are clamped into the edge cells and onto the edge vertices, so that a point of a
// larger image never lands in a cell of another row.
//
// Use: reset, any number of insert, flatten, then any number of queries. Queries see the packed
// state of the last flatten (nothing after a reset). Storage is kept between uses: reset never
// shrinks the per-cell lists and rebuilds the vertex table only when the area or the cell counts
// change. Not thread-safe while being filled; queries only read.
class FeatureGrid {
 public:
  // At most this many cells across and down.
  static constexpr int kMaxCells = 20;

  // Sizes the grid for a width x height area with square cells of side
  // min(width, height) * cellFactor (the counts rounded up, at most kMaxCells each) and empties
  // it. Fails on a width or height below 1 or a cell factor that is not positive.
  void reset(int width, int height, float cellFactor);
  // Files `id` in the cell that contains (x, y) and returns the cell's index.
  std::size_t insert(std::size_t id, float x, float y);
  // Packs the cells into the flat list that the queries read.
  void flatten();
  // Replaces `out` with the ids of the cells around the grid vertex nearest to (x, y), cell by
  // cell in the order top-left, bottom-left, top-right, bottom-right, each in insertion order.
  void collectNeighbours(std::vector<std::size_t>& out, float x, float y) const;

  // The index computations of insert and collectNeighbours.
  std::size_t cellIndex(float x, float y) const;
  std::size_t vertexIndex(float x, float y) const;

  // Number of packed ids; number of cells.
  std::size_t idCount() const { return ids_.size(); }
  std::size_t cellCount() const { return offsets_.size(); }

 private:
  std::vector<std::size_t> offsets_;  // per cell, where its ids start in ids_
  std::vector<std::size_t> ids_;      // all ids, cell by cell
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t cellsX_ = 0;
  std::int32_t cellsY_ = 0;
  // Per vertex, the four cells sharing it (-1 outside the grid).
  std::vector<std::array<std::int32_t, 4>> vertexCells_;
  std::vector<std::vector<std::size_t>> cells_;  // ids inserted since the last reset
};

}  // namespace tracker

#endif
