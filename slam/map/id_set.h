#ifndef QUORLIS_SLAM_MAP_ID_SET_H
#define QUORLIS_SLAM_MAP_ID_SET_H

#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace slam {

// A set of key-frame, map-point or tag ids.
using IdSet = absl::flat_hash_set<std::int32_t>;

// Odometry track id to map-point id, or map-point id to track id.
using TrackMapPoints = absl::flat_hash_map<std::int32_t, std::int32_t>;

// Empties a scratch set without giving its storage back (a plain clear frees large tables), so
// that operations which refill it every call allocate nothing once it has grown.
template <class Set>
void emptyKeepingCapacity(Set& set) {
  for (auto it = set.begin(); it != set.end();) set.erase(it++);
}

}  // namespace slam

#endif
