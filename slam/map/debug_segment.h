#ifndef QUORLIS_SLAM_MAP_DEBUG_SEGMENT_H
#define QUORLIS_SLAM_MAP_DEBUG_SEGMENT_H

#include <array>
#include <cstdint>

namespace slam {

// One element of the back end's debug-segment list, drawn by the debug map. Nothing in the back
// end produces segments yet, so the list is empty whenever it is published.
struct DebugSegment {
  std::array<double, 3> a{};
  std::array<double, 3> b{};
  std::array<double, 3> c{};
  bool flag = false;
  double value = 0.0;
  std::int32_t tag = 0;
};

}  // namespace slam

#endif  // QUORLIS_SLAM_MAP_DEBUG_SEGMENT_H
