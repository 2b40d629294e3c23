#ifndef QUORLIS_SLAM_MARGINALIZATION_KEY_FRAME_NOVELTY_H
#define QUORLIS_SLAM_MARGINALIZATION_KEY_FRAME_NOVELTY_H

#include <cstdint>

namespace slam {

class SlamMap;
struct KeyFrame;

// Whether `keyFrame` adds anything over the key frames before it: true when it has loop closures,
// when it starts a run of absolute-pose sources (it has one, its predecessor none), or when no
// key frame with minId <= id < its id lies closer than `distance` (strictly) with a viewing axis
// (the rotation's third column) within `angleDegrees` of its own. Current poses are compared.
bool isNovelKeyFrame(SlamMap& map, const KeyFrame& keyFrame, std::int32_t minId, float distance,
                     float angleDegrees);

}  // namespace slam

#endif
