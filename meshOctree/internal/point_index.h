#ifndef QUORLIS_MESH_OCTREE_INTERNAL_POINT_INDEX_H
#define QUORLIS_MESH_OCTREE_INTERNAL_POINT_INDEX_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Points sorted by the Morton (Z-order) code of the grid cell that holds them, with a radius
// query that reduces a ball to at most eight contiguous runs of that order. The index keeps
// pointers to the caller's points, which must stay in place while it is used.
namespace meshOctree {

// Code of every point outside the grid (or with a coordinate that is not a number); it sorts
// after every valid code.
constexpr std::uint64_t kOutsideGrid = ~std::uint64_t{0};

// Morton code of grid cell (ix, iy, iz): the 21 low bits of each interleaved, x lowest.
std::uint64_t mortonCode(std::uint32_t ix, std::uint32_t iy, std::uint32_t iz);

template <typename T>
class PointIndex {
 public:
  struct PrefixRun;
  class RadiusQuery;

  // The indexed cube spans center +- 2^depth / 2 * cellSize on each axis; depth is at most 20.
  PointIndex(const std::array<T, 3>& center, T cellSize, int depth);

  // Indexes the n points from `points` on; points outside the grid are left out.
  void build(const std::array<T, 3>* points, size_t n);

  // The points p with |p - q|^2 < r^2, each once. The ball is searched in the blocks that its
  // box's eight corners fall in, at the finest block level with at most eight blocks in the box:
  // all of it when that leaves at most two blocks per axis, as for a ball centred on a cell of the
  // tree over the cube with that cell's width as radius (the hint's queries); a ball that is much
  // longer on one axis of the clamped box than on another can miss points.
  RadiusQuery radiusQuery(const std::array<T, 3>& q, T r) const;
  // How many points the radius query yields.
  size_t count(const std::array<T, 3>& q, T r) const;

  // Grid cell index of a coordinate along `axis` (the result may lie outside 0 .. 2^depth - 1;
  // a coordinate that is not a number gives -1).
  std::int64_t gridIndex(T coordinate, int axis) const;
  // Code of the grid cell holding p, or kOutsideGrid.
  std::uint64_t code(const std::array<T, 3>& p) const;

  const std::vector<std::uint64_t>& codes() const { return sortedCodes; }

 private:
  // Scratch of build(), released when it ends.
  std::vector<size_t> insertionOrder;
  std::vector<std::uint64_t> insertedCodes;
  std::vector<const std::array<T, 3>*> insertedPoints;

  std::array<T, 3> center;
  T cellSize;
  int depth;
  std::vector<std::uint64_t> sortedCodes;
  std::vector<const std::array<T, 3>*> sortedPoints;
};

// The sorted positions whose codes, with their lowest 3 * level bits cleared, equal `prefix`:
// all points of one aligned block of 2^level cells per axis.
template <typename T>
struct PointIndex<T>::PrefixRun {
  const PointIndex* index;
  int level;
  std::uint64_t prefix;
  size_t first;
  size_t end;
};

// A forward range over the matching points of at most eight prefix runs.
template <typename T>
class PointIndex<T>::RadiusQuery {
 public:
  class Iterator {
   public:
    const std::array<T, 3>& operator*() const;
    Iterator& operator++();
    bool operator==(const Iterator& other) const {
      return run_ == other.run_ && position_ == other.position_;
    }
    bool operator!=(const Iterator& other) const { return !(*this == other); }

   private:
    friend class RadiusQuery;
    Iterator(const RadiusQuery* query, size_t run, size_t position);
    // Moves forward to the next matching point, or to the end.
    void settle();

    const RadiusQuery* query_;
    size_t run_;
    size_t position_;
  };

  RadiusQuery(const PointIndex& index, const std::array<T, 3>& q, T r);
  Iterator begin() const;
  Iterator end() const;

 private:
  const PointIndex& index_;
  std::array<T, 3> q_;
  T rSquared_;
  std::vector<PrefixRun> runs_;
};

}  // namespace meshOctree

#endif
