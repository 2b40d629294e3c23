/*
 * Fills a variable record by copying a source that lists variables or, failing that, by
 * enumerating the whole map.
 */
#include "slam/backend/ba_problem_variables.h"

#include "slam/map/slam_map.h"

namespace slam {

void BaProblemVariables::assign(const SlamMap& map, const BaProblemVariables* source) {
  // A record may be its own source: a non-empty one is then left as it is, while an empty one
  // loses its fixed sets too.
  const bool otherSource = source != nullptr && source != this;
  if (source != nullptr && !source->variables.empty()) {
    if (otherSource) *this = *source;
    return;
  }
  variables.clear();
  fixed.clear();
  fixedPoses.clear();
  gaugeKeyFrameId = -1;
  fixGaugeOrientation = true;
  for (const auto& [id, camera] : map.cameras()) {
    variables.push_back({VariableKind::CAMERA, id});
  }
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    variables.push_back({VariableKind::KEY_FRAME, id});
  }
  for (const auto& [id, mapPoint] : map.mapPoints()) {
    variables.push_back({VariableKind::MAP_POINT, id});
  }
  if (otherSource) {
    fixed = source->fixed;
    fixedPoses = source->fixedPoses;
  }
}

}  // namespace slam
