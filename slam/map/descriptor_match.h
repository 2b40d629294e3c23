#ifndef QUORLIS_SLAM_MAP_DESCRIPTOR_MATCH_H
#define QUORLIS_SLAM_MAP_DESCRIPTOR_MATCH_H

#include <cstdint>

namespace slam {

// A proposed pair of a query group and a map point. The view-angle selector fills `query` with the
// index of the group's first query in the caller's list; place recognition, the merger and the
// loop closer use it for the map point of the newest key frame that was matched.
struct DescriptorMatch {
  std::int32_t query = 0;
  std::int32_t mapPointId = 0;
  std::int32_t tag = -1;
  // The smallest descriptor distance found for the pair.
  float distance = 0.0f;
};

}  // namespace slam

#endif
