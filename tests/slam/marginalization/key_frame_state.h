#ifndef QUORLIS_TESTS_SLAM_MARGINALIZATION_KEY_FRAME_STATE_H
#define QUORLIS_TESTS_SLAM_MARGINALIZATION_KEY_FRAME_STATE_H

#include <cstdint>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_tour_slam_map.h"

namespace test_support {

// A key frame's pose and velocity-and-biases state, for comparisons of maps.
struct MapKeyFrameState {
  util::Transform pose;
  slam::InertialState state;
};
MapKeyFrameState stateOf(const slam::SlamMap& map, std::int32_t id);

}  // namespace test_support

#endif
