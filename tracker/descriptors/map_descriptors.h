#ifndef QUORLIS_TRACKER_DESCRIPTORS_MAP_DESCRIPTORS_H
#define QUORLIS_TRACKER_DESCRIPTORS_MAP_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace slam {

class MapDescriptors;

// Designates one descriptor row of one map point.
struct HashListCursor {
  const MapDescriptors* map = nullptr;
  std::uint32_t id = 0;
  std::size_t index = 0;

  // The first byte of the designated row (MapDescriptors::descriptorSize bytes long);
  // std::out_of_range when the index is beyond the point's rows.
  const std::uint8_t* get() const;

  HashListCursor& operator++() {
    ++index;
    return *this;
  }
  bool operator==(const HashListCursor& other) const { return index == other.index; }
  bool operator!=(const HashListCursor& other) const { return index != other.index; }
};

// What the descriptor matcher reads of the SLAM map: the map points that key frames observe and
// the descriptor rows stored for them. Read-only; the map must not change while it is read.
class MapDescriptors {
 public:
  virtual ~MapDescriptors() = default;

  // Bytes of every descriptor row stored in the map.
  virtual std::size_t descriptorSize() const = 0;
  // The map points recorded as observed by the key frame, in recording order;
  // std::out_of_range for a key frame without a list.
  virtual const std::vector<std::uint32_t>& keyFrameMapPointIds(int keyFrameId) const = 0;
  // Whether the map point has at least one descriptor row; std::out_of_range for an unknown id.
  virtual bool hasDescriptors(std::uint32_t mapPointId) const = 0;
  // (begin, end) over the map point's rows in stored order: index 0 to the point's row count;
  // std::out_of_range for an unknown id.
  virtual std::pair<HashListCursor, HashListCursor> descriptorsOf(
      std::uint32_t mapPointId) const = 0;
  // Row `index` of the map point; std::out_of_range for an unknown id or an index beyond its rows.
  virtual const std::uint8_t* descriptorRow(std::uint32_t mapPointId, std::size_t index) const = 0;
};

inline const std::uint8_t* HashListCursor::get() const { return map->descriptorRow(id, index); }

}  // namespace slam

#endif
