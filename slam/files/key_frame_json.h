#ifndef QUORLIS_SLAM_FILES_KEY_FRAME_JSON_H
#define QUORLIS_SLAM_FILES_KEY_FRAME_JSON_H

#include <string>

#include "slam/map/slam_map.h"
#include "util/transform.h"

namespace slam {

// Writes the key-frame trajectory as JSON lines, one compact object per key frame in ascending id:
// {"id", ["loopClosureIds", "loopClosureLinkColors",] "orientation": {w, x, y, z},
// "position": {x, y, z}, "time"}. The pose written is (pose ∘ T2) ∘ inverse(T1), where T1 and T2
// are the rigid transforms of the matrices `first` and `second`. A link's colour is
// "#rrgg00" with red (1 − score)·255 and green score·255, truncated. Creates or truncates the
// file; throws "Quorlis error: failed to open <name> for writing" or "Quorlis error: failed to
// write map".
void saveKeyFrameJson(SlamMap& map, const util::Transform::Matrix4& first,
                      const util::Transform::Matrix4& second, const std::string& fileName);

}  // namespace slam

#endif
