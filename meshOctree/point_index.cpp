/*
 * Finds the points near a position by sorting them along a Z-order curve. Building gives each
 * point the Morton code of its grid cell and keeps codes and point pointers in two parallel arrays
 * sorted by code. A radius query picks a block size, finds by binary search the runs of codes that
 * share a block prefix, and its iterator walks those runs and stops at the points that pass the
 * distance test. The index stores pointers, so the caller's points must stay in place while it is
 * used, and a query must not outlive its index.
 */
#include "meshOctree/internal/point_index.h"

#include <algorithm>
#include <cmath>

namespace meshOctree {

namespace {

// Places the 21 low bits of v three bits apart.
std::uint64_t spreadBits(std::uint64_t v) {
  // Bits above the 21st are dropped here, so cell indices must stay below 2^21 for codes to be
  // unique. Each step below splits the bit groups and widens the gaps, so that 0b101 ends as
  // 0b1000001.
  v &= 0x1fffff;
  v = (v | v << 32) & 0x1f00000000ffffULL;
  v = (v | v << 16) & 0x1f0000ff0000ffULL;
  v = (v | v << 8) & 0x100f00f00f00f00fULL;
  v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
  v = (v | v << 2) & 0x1249249249249249ULL;
  return v;
}

// One level is three bits, one per axis, so the result names an aligned block of 2^level cells a
// side: code 143 at level 2 loses its low six bits and becomes 128.
std::uint64_t clearLowBits(std::uint64_t code, int level) {
  return level == 0 ? code : code & ~((std::uint64_t{1} << (3 * level)) - 1);
}

}  // namespace

// x takes the lowest bit of each group of three, then y, then z: cell (3, 5, 1) gives 143.
std::uint64_t mortonCode(std::uint32_t ix, std::uint32_t iy, std::uint32_t iz) {
  return spreadBits(ix) | spreadBits(iy) << 1 | spreadBits(iz) << 2;
}

template <typename T>
PointIndex<T>::PointIndex(const std::array<T, 3>& center, T cellSize, int depth)
    : center(center), cellSize(cellSize), depth(depth) {}

// Shifts the centred coordinate by half the grid: at depth 4 the 16 cells reach from -8 to just
// under 8 cell sizes, and the centre falls in cell 8. Indices outside 0 to 15 are returned too;
// the callers reject or clamp them.
template <typename T>
std::int64_t PointIndex<T>::gridIndex(T coordinate, int axis) const {
  const std::int64_t cells = std::int64_t{1} << depth;
  const T u = (coordinate - center[axis]) / cellSize;
  // Casting a value that is not a number to an integer is undefined, so it gets an index that
  // code() rejects.
  if (std::isnan(u)) return -1;
  // Bounds the value before the cast, which a huge or infinite one would overflow. The bounds
  // themselves still lie outside the grid: at depth 4, -16 becomes -8 and 16 becomes 24.
  const T clamped = std::min(std::max(u, -static_cast<T>(cells)), static_cast<T>(cells));
  return static_cast<std::int64_t>(std::floor(clamped)) + cells / 2;
}

template <typename T>
std::uint64_t PointIndex<T>::code(const std::array<T, 3>& p) const {
  const std::int64_t cells = std::int64_t{1} << depth;
  std::uint32_t cell[3];
  for (int a = 0; a < 3; ++a) {
    const std::int64_t i = gridIndex(p[a], a);
    if (i < 0 || i >= cells) return kOutsideGrid;
    cell[a] = static_cast<std::uint32_t>(i);
  }
  return mortonCode(cell[0], cell[1], cell[2]);
}

template <typename T>
void PointIndex<T>::build(const std::array<T, 3>* points, size_t n) {
  insertionOrder.clear();
  insertedCodes.clear();
  insertedPoints.clear();
  for (size_t i = 0; i < n; ++i) {
    insertedPoints.push_back(&points[i]);
    insertedCodes.push_back(code(points[i]));
    insertionOrder.push_back(i);
  }
  // Sorts indices instead of the data, so that codes and pointers can both be read out in one
  // order. Points of the same cell come in no particular order.
  std::sort(insertionOrder.begin(), insertionOrder.end(),
            [this](size_t a, size_t b) { return insertedCodes[a] < insertedCodes[b]; });
  sortedCodes.clear();
  sortedPoints.clear();
  for (const size_t i : insertionOrder) {
    // Relies on kOutsideGrid comparing greater than every real code: the points outside the grid
    // then all stand at the end and are left out.
    if (insertedCodes[i] == kOutsideGrid) break;
    sortedCodes.push_back(insertedCodes[i]);
    sortedPoints.push_back(insertedPoints[i]);
  }
  // Swapping with an empty vector gives the memory back, which clear() would keep.
  std::vector<size_t>().swap(insertionOrder);
  std::vector<std::uint64_t>().swap(insertedCodes);
  std::vector<const std::array<T, 3>*>().swap(insertedPoints);
}

template <typename T>
typename PointIndex<T>::RadiusQuery PointIndex<T>::radiusQuery(const std::array<T, 3>& q,
                                                               T r) const {
  return RadiusQuery(*this, q, r);
}

template <typename T>
size_t PointIndex<T>::count(const std::array<T, 3>& q, T r) const {
  const RadiusQuery query = radiusQuery(q, r);
  size_t n = 0;
  for (auto it = query.begin(); it != query.end(); ++it) ++n;
  return n;
}

template <typename T>
PointIndex<T>::RadiusQuery::RadiusQuery(const PointIndex& index, const std::array<T, 3>& q, T r)
    : index_(index), q_(q), rSquared_(r * r) {
  const std::int64_t last = (std::int64_t{1} << index.depth) - 1;
  const auto clampToGrid = [last](std::int64_t i) {
    return std::min(std::max(i, std::int64_t{0}), last);
  };
  std::int64_t low[3];
  std::int64_t high[3];
  for (int a = 0; a < 3; ++a) {
    low[a] = clampToGrid(index.gridIndex(q[a] - r, a));
    high[a] = clampToGrid(index.gridIndex(q[a] + r, a));
  }
  // The finest block level at which the box covers at most eight blocks.
  int level = 0;
  // With cells 3 to 6 on each axis, level 0 has 64 blocks, level 1 has 27 (blocks 1 to 3) and
  // level 2 has 8 (blocks 0 to 1), so the loop stops at 2. It ends at the latest when the level
  // reaches the depth, where the grid is one block.
  for (;; ++level) {
    std::int64_t blocks = 1;
    for (int a = 0; a < 3; ++a) blocks *= (high[a] >> level) - (low[a] >> level) + 1;
    if (blocks <= 8) break;
  }
  const auto maskedBelow = [level](std::uint64_t prefix) {
    return [level, prefix](std::uint64_t code) { return clearLowBits(code, level) < prefix; };
  };
  const std::vector<std::uint64_t>& codes = index.sortedCodes;
  for (const T sx : {-r, r}) {
    for (const T sy : {-r, r}) {
      for (const T sz : {-r, r}) {
        const std::array<T, 3> corner = {q[0] + sx, q[1] + sy, q[2] + sz};
        std::uint32_t cell[3];
        for (int a = 0; a < 3; ++a)
          cell[a] = static_cast<std::uint32_t>(clampToGrid(index.gridIndex(corner[a], a)));
        const std::uint64_t prefix = clearLowBits(mortonCode(cell[0], cell[1], cell[2]), level);
        // Several corners often fall into one block; a second run for it would yield its points
        // twice.
        const bool seen = std::any_of(runs_.begin(), runs_.end(), [prefix](const PrefixRun& run) {
          return run.prefix == prefix;
        });
        if (seen) continue;
        // Clearing low bits keeps the sorted order, so a block's codes are contiguous and both
        // ends can be found by bisection. A block without points gives an empty run, which
        // settle() passes over.
        const auto first = std::partition_point(codes.begin(), codes.end(), maskedBelow(prefix));
        const auto end = std::partition_point(
            first, codes.end(),
            [level, prefix](std::uint64_t code) { return clearLowBits(code, level) <= prefix; });
        runs_.push_back({&index, level, prefix, static_cast<size_t>(first - codes.begin()),
                         static_cast<size_t>(end - codes.begin())});
      }
    }
  }
}

template <typename T>
typename PointIndex<T>::RadiusQuery::Iterator PointIndex<T>::RadiusQuery::begin() const {
  return Iterator(this, 0, runs_.empty() ? 0 : runs_[0].first);
}

template <typename T>
typename PointIndex<T>::RadiusQuery::Iterator PointIndex<T>::RadiusQuery::end() const {
  return Iterator(this, runs_.size(), 0);
}

template <typename T>
PointIndex<T>::RadiusQuery::Iterator::Iterator(const RadiusQuery* query, size_t run,
                                               size_t position)
    : query_(query), run_(run), position_(position) {
  // Moves at once to the first point in range, so a new iterator is either at a match or at the
  // end.
  settle();
}

template <typename T>
const std::array<T, 3>& PointIndex<T>::RadiusQuery::Iterator::operator*() const {
  return *query_->index_.sortedPoints[position_];
}

template <typename T>
typename PointIndex<T>::RadiusQuery::Iterator& PointIndex<T>::RadiusQuery::Iterator::operator++() {
  ++position_;
  settle();
  return *this;
}

template <typename T>
void PointIndex<T>::RadiusQuery::Iterator::settle() {
  const std::vector<PrefixRun>& runs = query_->runs_;
  while (run_ < runs.size()) {
    for (; position_ < runs[run_].end; ++position_) {
      const std::array<T, 3>& p = *query_->index_.sortedPoints[position_];
      const T dx = p[0] - query_->q_[0];
      const T dy = p[1] - query_->q_[1];
      const T dz = p[2] - query_->q_[2];
      // The comparison is strict: a point exactly at distance r is not found, and a radius of zero
      // finds nothing.
      if ((dx * dx + dy * dy) + dz * dz < query_->rSquared_) return;
    }
    if (++run_ < runs.size()) {
      position_ = runs[run_].first;
    } else {
      // Takes the same state that end() constructs, so that an exhausted iterator can compare
      // equal to it.
      position_ = 0;
    }
  }
}

// The template bodies are in this source file, so a further coordinate type needs its own line
// here to link.
template class PointIndex<float>;
template class PointIndex<double>;

}  // namespace meshOctree
