#ifndef QUORLIS_MESH_OCTREE_INTERNAL_REPLACE_BY_LAST_H
#define QUORLIS_MESH_OCTREE_INTERNAL_REPLACE_BY_LAST_H

#include <cstddef>
#include <utility>
#include <vector>

namespace meshOctree {

// Removes entry i by moving the last entry into its place: the linking scans of the case tables
// and of the extraction rely on this order of what remains.
template <typename Item>
void replaceByLast(std::vector<Item>& items, size_t i) {
  if (i + 1 != items.size()) items[i] = std::move(items.back());
  items.pop_back();
}

}  // namespace meshOctree

#endif
