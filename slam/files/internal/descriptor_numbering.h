#ifndef QUORLIS_SLAM_FILES_INTERNAL_DESCRIPTOR_NUMBERING_H
#define QUORLIS_SLAM_FILES_INTERNAL_DESCRIPTOR_NUMBERING_H

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace slam {
namespace map_files {

// Numbers stored descriptors by the identity of their storage, not their content: observations
// that share one stored descriptor get one number, two equal descriptors stored apart get two.
// Numbers start at 1 and follow the order in which descriptors are first met.
class DescriptorNumbering {
 public:
  std::int32_t number(const std::uint8_t* storage) {
    const auto [found, inserted] =
        indices_.try_emplace(storage, static_cast<std::int32_t>(storage_.size() + 1));
    if (inserted) storage_.push_back(storage);
    return found->second;
  }
  // Entry i is the storage of number i + 1.
  const std::vector<const std::uint8_t*>& byNumber() const { return storage_; }

 private:
  absl::flat_hash_map<const std::uint8_t*, std::int32_t> indices_;
  std::vector<const std::uint8_t*> storage_;
};

}  // namespace map_files
}  // namespace slam

#endif
