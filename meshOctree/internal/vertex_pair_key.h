#ifndef QUORLIS_MESH_OCTREE_INTERNAL_VERTEX_PAIR_KEY_H
#define QUORLIS_MESH_OCTREE_INTERNAL_VERTEX_PAIR_KEY_H

#include <algorithm>
#include <cstdint>

namespace meshOctree {

// One key for the edge between two vertex indices, whichever way round it is walked.
inline std::uint64_t vertexPairKey(int a, int b) {
  const auto low = static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::min(a, b)));
  const auto high = static_cast<std::uint64_t>(static_cast<std::uint32_t>(std::max(a, b)));
  return low << 32 | high;
}

}  // namespace meshOctree

#endif
