#ifndef QUORLIS_SLAM_MAP_VARIABLE_KEY_H
#define QUORLIS_SLAM_MAP_VARIABLE_KEY_H

#include <cstdint>
#include <utility>

#include <absl/container/flat_hash_set.h>

namespace slam {

// What a variable of a least-squares problem over the map is.
enum class VariableKind : std::int32_t {
  // The position of a map point.
  MAP_POINT = 0,
  // The pose of a key frame, with its velocity-and-biases block when the map holds one.
  KEY_FRAME = 1,
  // A camera's extrinsic pose and, when calibration is enabled, its intrinsics.
  CAMERA = 2,
};

// Names one variable by kind and the map's id.
struct VariableKey {
  VariableKind kind = VariableKind::MAP_POINT;
  std::int32_t id = 0;

  bool operator==(const VariableKey& other) const { return kind == other.kind && id == other.id; }
  bool operator!=(const VariableKey& other) const { return !(*this == other); }

  // kind × 2^25 + id in 32 bits, so that ids below 2^25 never collide across kinds.
  template <class H>
  friend H AbslHashValue(H state, const VariableKey& key) {
    const std::uint32_t value =
        static_cast<std::uint32_t>(key.kind) * (1u << 25) + static_cast<std::uint32_t>(key.id);
    return H::combine(std::move(state), value);
  }
};

using VariableSet = absl::flat_hash_set<VariableKey>;

}  // namespace slam

#endif
