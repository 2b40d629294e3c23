#ifndef QUORLIS_TRACKER_DESCRIPTORS_MAP_DESCRIPTORS_H
#define QUORLIS_TRACKER_DESCRIPTORS_MAP_DESCRIPTORS_H

#include <cstdint>
#include <type_traits>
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

// A pair of iterators or cursors [begin, end). A cursor range's cursors name their list by id and
// their position by index, so a range made before the list grew still reaches the entries it
// covered.
template <class Iterator>
struct Range {
  Iterator first;
  Iterator last;

  Iterator begin() const { return first; }
  Iterator end() const { return last; }
  bool empty() const { return first == last; }
  // The number of entries of a cursor range.
  std::uint64_t size() const { return last.index - first.index; }
};

// Designates entry `index` of list `id` of a map; `get` looks both up again through the map with
// Resolve::at(map, id, index). Two cursors are equal when their indexes are.
template <class Map, class Resolve>
struct ListCursor {
  Map* map = nullptr;
  std::int32_t id = 0;
  std::uint64_t index = 0;

  decltype(auto) get() const { return Resolve::at(*map, id, index); }
  // The entry read-only (a value entry is returned as it is).
  decltype(auto) getConst() const {
    using Entry = decltype(get());
    if constexpr (std::is_reference_v<Entry>) {
      return static_cast<const std::remove_reference_t<Entry>&>(get());
    } else {
      return get();
    }
  }
  decltype(auto) operator*() const { return get(); }
  ListCursor& operator++() {
    ++index;
    return *this;
  }
  bool operator==(const ListCursor& other) const { return index == other.index; }
  bool operator!=(const ListCursor& other) const { return index != other.index; }
};

struct DescriptorAt {
  template <class Map>
  static DescriptorView at(Map& map, std::int32_t id, std::uint64_t index) {
    return map.descriptorAt(id, index);
  }
};

// The descriptor at position `index` of the active list of map point `id`; `get` throws
// std::out_of_range when the map point has no descriptor bank or the index is beyond it.
using HashListCursor = ListCursor<const MapDescriptors, DescriptorAt>;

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
  virtual Range<HashListCursor> descriptors(std::int32_t mapPointId) const = 0;
  // The descriptor a cursor designates.
  virtual DescriptorView descriptorAt(std::int32_t mapPointId, std::uint64_t index) const = 0;
};

}  // namespace slam

#endif
