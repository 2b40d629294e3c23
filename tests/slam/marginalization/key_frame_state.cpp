/*
 * Snapshots a key frame by value, so later map changes don't reach it.
 */
#include "tests/slam/marginalization/key_frame_state.h"

namespace test_support {

MapKeyFrameState stateOf(const slam::SlamMap& map, std::int32_t id) {
  return {map.keyFrame(id, true).pose, map.inertialState(id)};
}

}  // namespace test_support
