/*
 * Works in the order cameras, map points, key frames, so that map points from `delta` are in place
 * before the observations that name them. The id alone decides whether an item is new, so merging
 * the same delta twice adds nothing.
 */
#include "slam/backend/map_delta_merge.h"

#include "slam/map/slam_map.h"

namespace slam {

void mergeDelta(SlamMap& map, const SlamMap& delta) {
  for (const auto& [id, camera] : delta.cameras()) {
    if (!map.hasCamera(id)) camera.copyTo(map.addCamera(id));
  }

  for (const auto& [id, mapPoint] : delta.mapPoints()) {
    if (map.hasMapPoint(id)) continue;
    map.addMapPoint(id).assign(mapPoint);
    // Every map point of a map has a descriptor bank, so this lookup cannot fail.
    if (delta.hasDescriptors(id)) delta.copyDescriptorsTo(id, map);
  }

  for (const auto& [id, source] : delta.keyFrames()) {
    if (map.findKeyFrame(id, false) != nullptr) continue;
    KeyFrame& keyFrame = map.addKeyFrame(id);
    keyFrame.assign(source);
    keyFrame.previous = nullptr;
    if (source.previous != nullptr) {
      const std::int32_t previousId = source.previous->id;
      // The link is looked up by id because it must point at a record of `map`, not of `delta`.
      // Ascending ids let it find an older key frame added by this same merge.
      keyFrame.previous = map.findKeyFrame(previousId, false);
      if (delta.hasConstraint(previousId, id)) {
        map.addConstraint(previousId, id) = delta.constraint(previousId, id);
      }
    }
    if (delta.hasInertialState(id)) map.addInertialState(id) = delta.inertialState(id);
    for (const PoseSource& poseSource : delta.poseSources(id)) {
      *map.appendPoseSource(id) = poseSource;
    }
    for (const Observation& observation : delta.observationsOf(id)) {
      map.addObservation(id, observation.mapPointId).assign(observation);
    }
  }
}

}  // namespace slam
