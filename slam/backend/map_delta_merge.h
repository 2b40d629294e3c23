#ifndef QUORLIS_SLAM_BACKEND_MAP_DELTA_MERGE_H
#define QUORLIS_SLAM_BACKEND_MAP_DELTA_MERGE_H

namespace slam {

class SlamMap;

// Adds to `map` every camera, map point and key frame of `delta` that `map` lacks: cameras whole;
// map points with their position and, when they have descriptors, their descriptor bank; key
// frames (by ascending id) with their record, the link to their previous key frame (null when
// `map` lacks it), the constraint from that key frame, the velocity-and-biases state, the pose
// sources and the observations. What `map` holds already keeps all of its data, including its
// constraints, states and observations. Observations of map points that neither map holds are
// copied unchecked. `delta` is only read.
void mergeDelta(SlamMap& map, const SlamMap& delta);

}  // namespace slam

#endif
