#ifndef QUORLIS_SLAM_FRAMES_DEPTH_POINT_H
#define QUORLIS_SLAM_FRAMES_DEPTH_POINT_H

#include <Eigen/Core>

#include "util/transform.h"

namespace slam {

struct Observation;
class SlamMap;

// The world position of the point that `observation` measured at its distance along the bearing of
// its first entry, seen from a key frame at `keyFramePose` through the map's camera of that entry.
// False, leaving `out` unchanged, when the observation has no distance (negative) or the entry's
// camera model gives no bearing. A distance without an entry is the consistency error x:1301.
bool pointFromDepth(const Observation& observation, const util::Transform& keyFramePose,
                    const SlamMap& map, Eigen::Vector3d& out);

}  // namespace slam

#endif
