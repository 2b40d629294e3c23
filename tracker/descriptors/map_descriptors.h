#ifndef QUORLIS_TRACKER_DESCRIPTORS_MAP_DESCRIPTORS_H
#define QUORLIS_TRACKER_DESCRIPTORS_MAP_DESCRIPTORS_H

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace slam {

class MapDescriptors;

// Where a stored descriptor was seen from.
struct FeatureRecord {
  // Unit vector from the observing key frame's position towards the map point.
  Eigen::Vector3f viewDirection = Eigen::Vector3f::Zero();
  // Free for the writer: the odometry's feature records carry their size factor here; 0 elsewhere.
  float reserved = 0.0f;
  // Natural logarithm of the feature's metric size at the map point (pyramid scale of the
  // detection level × distance / focal length); -1 when unknown.
  float logScale = -1.0f;
};

// One descriptor handed out by a descriptor store: its feature record, by value, and the address
// of its first byte. A view into the map stays valid until the map point's descriptors change.
class DescriptorView {
 public:
  DescriptorView() = default;
  DescriptorView(const FeatureRecord& record, const std::uint8_t* bytes)
      : feature(record), bytes_(bytes) {}
  DescriptorView(const DescriptorView&) = default;
  DescriptorView& operator=(const DescriptorView&) = default;

  virtual const std::uint8_t* descriptorBytes() const { return bytes_; }
  virtual ~DescriptorView() = default;

  FeatureRecord feature;

 private:
  const std::uint8_t* bytes_ = nullptr;
};

// A pair of cursors [begin, end) that a caller steps from begin to end. Each cursor names its list
// by id and its position by index, so a range made before the list grew still reaches the
// entries it covered.
template <class Cursor>
struct CursorRange {
  Cursor first;
  Cursor last;

  Cursor begin() const { return first; }
  Cursor end() const { return last; }
  std::uint64_t size() const { return last.index - first.index; }
  bool empty() const { return first.index == last.index; }
};

// Designates the descriptor at position `index` of the active list of map point `id`.
struct HashListCursor {
  const MapDescriptors* map = nullptr;
  std::int32_t id = 0;
  std::uint64_t index = 0;

  // std::out_of_range when the map point has no descriptors bank or the index is beyond them.
  DescriptorView get() const;
  DescriptorView operator*() const { return get(); }
  HashListCursor& operator++() {
    ++index;
    return *this;
  }
  bool operator==(const HashListCursor& other) const { return index == other.index; }
  bool operator!=(const HashListCursor& other) const { return index != other.index; }
};

// What the descriptor matcher reads of the SLAM map: the map points that key frames observe and
// the descriptors stored for them. The map must not change while a search reads it.
class MapDescriptors {
 public:
  virtual ~MapDescriptors() = default;

  // Bytes of every descriptor last added to the map.
  virtual std::uint64_t descriptorLength() const = 0;
  // The map points the key frame observes, in the order they were added; std::out_of_range for a
  // key frame without a list.
  virtual const std::vector<std::int32_t>& mapPointIdList(std::int32_t keyFrameId) const = 0;
  // Whether the map point has at least one descriptor; std::out_of_range without a bank.
  virtual bool hasDescriptors(std::int32_t mapPointId) const = 0;
  // Cursors 0 to the number of the map point's descriptors; std::out_of_range without a bank.
  virtual CursorRange<HashListCursor> descriptors(std::int32_t mapPointId) const = 0;
  // The descriptor a cursor designates.
  virtual DescriptorView descriptorAt(std::int32_t mapPointId, std::uint64_t index) const = 0;
};

inline DescriptorView HashListCursor::get() const { return map->descriptorAt(id, index); }

}  // namespace slam

#endif
