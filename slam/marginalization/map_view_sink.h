#ifndef QUORLIS_SLAM_MARGINALIZATION_MAP_VIEW_SINK_H
#define QUORLIS_SLAM_MARGINALIZATION_MAP_VIEW_SINK_H

#include <cstdint>

#include <Eigen/Core>

namespace slam {

// Receives a view of a map, one pose and one point at a time, for debug display. Styles are bit
// sets (see MapViewStyle); the pointers are valid during the call only.
class MapViewSink {
 public:
  virtual ~MapViewSink() = default;
  // A key frame's pose (body to world) and its time in seconds.
  virtual void pose(std::int32_t id, const Eigen::Matrix4d& pose, const std::int32_t* style,
                    double time) = 0;
  // A map point's world position (3 values).
  virtual void point(std::int32_t id, const double* position, const std::int32_t* style) = 0;
};

// Style bits of the views the marginalization components publish.
enum MapViewStyle : std::int32_t {
  // A key frame the last prior was kept on.
  KEPT_KEY_FRAME = 1 << 6,
  KEY_FRAME = 1 << 8,
  MAP_POINT = 1 << 10,
};

}  // namespace slam

#endif
