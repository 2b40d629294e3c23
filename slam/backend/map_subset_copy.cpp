/*
 * Copies a chosen part of a map into a separate map and carries solved values from one map to
 * another. copyMapSubset works in two passes, first the items in `variables`, then what joins
 * them. applySolution takes over solved poses and map point positions, and can shift map points
 * outside the problem along with the key frames that see them. Both consult `fixed`: the copy
 * drops observations and loop closures between fixed ends, and the transfer leaves fixed map
 * points where they are.
 */
#include <algorithm>
#include <cmath>

#include "slam/backend/ba_problem_variables.h"
#include "slam/frames/depth_point.h"
#include "slam/map/slam_map.h"
#include "util/errors.h"
#include "util/rotation.h"

namespace slam {
namespace {

using Id = std::int32_t;

void copyLoopClosure(const LoopClosure& from, LoopClosure& to) {
  to.relativePose = from.relativePose;
  to.weights = from.weights;
  to.score = from.score;
}

double rotationAngleDegrees(const util::Transform& transform) {
  // The trace of a rotation matrix is 1 + 2 cos(angle), so a trace of 3 means no turn and a trace
  // of 1 means 90 degrees.
  const double trace = util::quaternionToMatrix3(transform).trace();
  return util::rotationAngleOfTrace(trace) * 180.0 / M_PI;
}

}  // namespace

void BaProblemVariables::copyMapSubset(const SlamMap& source, SlamMap& destination) const {
  destination.clear();
  for (const VariableKey& key : variables) {
    switch (key.kind) {
      case VariableKind::KEY_FRAME: {
        KeyFrame& keyFrame = destination.addKeyFrame(key.id);
        keyFrame.assign(source.keyFrame(key.id, true));
        // The link waits for the second pass, since the previous key frame may not be copied yet.
        // It must not point into `source`.
        keyFrame.previous = nullptr;
        break;
      }
      case VariableKind::MAP_POINT:
        destination.addMapPoint(key.id).assign(source.mapPoint(key.id));
        if (source.hasDescriptors(key.id)) source.copyDescriptorsTo(key.id, destination);
        break;
      case VariableKind::CAMERA:
        source.camera(key.id).copyTo(destination.addCamera(key.id));
        break;
    }
  }

  for (auto& [id, keyFrame] : destination.keyFrames()) {
    const KeyFrame& original = source.keyFrame(id, true);
    const bool keyFrameFixed = fixed.contains({VariableKind::KEY_FRAME, id});

    if (original.previous != nullptr) {
      const Id previousId = original.previous->id;
      keyFrame.previous = destination.findKeyFrame(previousId, false);
      if (keyFrame.previous != nullptr && source.hasConstraint(previousId, id)) {
        destination.addConstraint(previousId, id) = source.constraint(previousId, id);
      }
    }

    for (const Id mapPointId : source.mapPointIdList(id)) {
      if (!destination.hasMapPoint(mapPointId)) continue;
      // With both ends fixed, the observation has nothing to adjust. A fixed key frame still keeps
      // its observations of free map points.
      if (keyFrameFixed && fixed.contains({VariableKind::MAP_POINT, mapPointId})) continue;
      source.observation(id, mapPointId).copyTo(destination.addObservation(id, mapPointId));
    }

    // Markers enter the copy only here, on the first detection from a free key frame, so a marker
    // seen just from fixed key frames stays out.
    if (!keyFrameFixed) {
      for (const AprilTagDetection& detection : source.detectionsOf(id)) {
        if (!destination.hasMarker(detection.tagId)) {
          destination.addMarker(detection.tagId).assign(source.marker(detection.tagId));
        }
        destination.addDetection(id, detection.tagId, detection.cameraIndex).assign(detection);
      }
    }

    for (const auto& [otherId, link] : source.loopClosuresOf(id)) {
      if (destination.findKeyFrame(link.toId, false) == nullptr) continue;
      if (keyFrameFixed && fixed.contains({VariableKind::KEY_FRAME, link.toId})) continue;
      copyLoopClosure(link, destination.addLoopClosure(link.fromId, link.toId));
    }

    for (const PoseSource& poseSource : source.poseSources(id)) {
      *destination.appendPoseSource(id) = poseSource;
    }
    if (source.hasDescriptorIndex(id)) {
      destination.addDescriptorIndex(id) = source.descriptorIndex(id);
    }
    if (source.hasMotion(id)) destination.addMotion(id) = source.motion(id);
    if (source.hasInertialState(id)) destination.addInertialState(id) = source.inertialState(id);
  }
}

void BaProblemVariables::applySolution(SolutionTransfer& transfer) const {
  SlamMap& source = *transfer.source;
  SlamMap& destination = *transfer.destination;
  std::set<Id>& touched = transfer.touchedMapPoints;
  touched.clear();
  for (const VariableKey& key : variables) {
    if (key.kind != VariableKind::MAP_POINT) continue;
    // Entering the problem's own map points first keeps the key frame loop below from moving them
    // a second time.
    touched.insert(key.id);
    if (!fixed.contains(key)) {
      destination.mapPoint(key.id).position = source.mapPoint(key.id).position;
    }
  }

  const float squaredThreshold = transfer.translationThreshold * transfer.translationThreshold;
  // With both thresholds at zero, key frames pass unfiltered, fixed ones included. Lengths are
  // compared squared: a translationThreshold of 0.5 becomes 0.25, which a shift of 0.6 (0.36)
  // exceeds.
  const bool thresholds = squaredThreshold > 0.0f || transfer.angleThreshold > 0.0f;
  transfer.movedMapPoints = 0;
  transfer.movedKeyFrames = 0;
  for (const VariableKey& key : variables) {
    if (key.kind != VariableKind::KEY_FRAME) continue;
    const KeyFrame& solved = source.keyFrame(key.id, true);
    KeyFrame& updated = destination.keyFrame(key.id, true);
    const bool keyFrameFixed = fixed.contains(key);
    // Within one map the motion is exactly none, not a rounding of it.
    const util::Transform motion =
        &solved == &updated
            ? util::Transform::identity()
            : util::Transform::compose(solved.pose, util::Transform::inverse(updated.pose));

    bool propagate = true;
    if (thresholds) {
      propagate = !keyFrameFixed && (motion.translation.squaredNorm() >= squaredThreshold ||
                                     rotationAngleDegrees(motion) >= transfer.angleThreshold);
    }
    if (propagate) {
      if (!keyFrameFixed) ++transfer.movedKeyFrames;
      for (const Observation& observation : destination.observationsOf(key.id)) {
        const Id mapPointId = observation.mapPointId;
        // The first key frame in the order of `variables` claims a map point, so a point seen by
        // several moves at most once. A fixed key frame that gets here claims its map points
        // without moving them, which also holds them still for later key frames.
        if (!touched.insert(mapPointId).second || keyFrameFixed) continue;
        MapPoint& mapPoint = destination.mapPoint(mapPointId);
        if (transfer.rigid) {
          // `motion` leads from the old pose to the solved one, so the map point keeps its place
          // relative to the key frame.
          mapPoint.position = util::transformPoint(motion, mapPoint.position);
        } else {
          // A point without a measured distance, or without a bearing, stays where it is.
          pointFromDepth(observation, solved.pose, source, mapPoint.position);
        }
        ++transfer.movedMapPoints;
      }
    }

    for (const auto& [otherId, link] : source.loopClosuresOf(key.id)) {
      if (destination.hasLoopClosure(link.fromId, link.toId)) {
        LoopClosure& existing = destination.loopClosure(link.fromId, link.toId);
        // A link already present keeps its relative pose and weights; only its score is refreshed,
        // and 1.3 would be stored as 1.0.
        existing.score = std::clamp(link.score, 0.0, 1.0);
      } else {
        copyLoopClosure(link, destination.addLoopClosure(link.fromId, link.toId));
      }
    }
    // Written last, because `motion` is measured from the pose held here until now.
    updated.pose = solved.pose;
  }
}

}  // namespace slam
