/*
 * Streams a snapshot of the map to a debug sink, turning the state of the map and of the last
 * bundle adjustment into flag bits on each key frame and map point. The whole-map function gathers
 * its lookup sets first, then walks key frames, map points and segments, and calls the
 * single-key-frame function for each key frame it meets. Both need camera 0, whose transform
 * carries key frame poses over to that camera before they are published. A small adapter lets the
 * marginalization runner publish its prior through the same sink.
 */
#include "slam/vio/debug_map.h"

#include <limits>
#include <memory>
#include <set>

#include <absl/container/flat_hash_set.h>

#include "slam/backend/bundle_adjuster.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/loops/loop_candidate.h"
#include "slam/map/debug_sink.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/map_view_sink.h"
#include "slam/marginalization/marginalization_runner.h"
#include "slam/pose_sample.h"
#include "slam/vio/pose_trail_module.h"
#include "tracker/frames/frame_set.h"

namespace slam {
namespace {

// Shows the marginalization runner's views as debug-map key frames and points.
class DebugMapViewSink : public MapViewSink {
 public:
  // The sink is borrowed and must outlive this adapter.
  explicit DebugMapViewSink(DebugSink& sink) : sink_(&sink) {}

  void pose(std::int32_t id, const Eigen::Matrix4d& pose, const std::int32_t* style,
            double time) override {
    // A null style means no flags; otherwise the style number itself is published as the flags.
    std::uint64_t flags = style != nullptr ? static_cast<std::uint64_t>(*style) : 0;
    sink_->publishKeyFrame(id, pose, flags, time);
  }

  void point(std::int32_t id, const double* position, const std::int32_t* style) override {
    // Only the id and the position are filled in; the other fields keep their defaults.
    MapPoint mapPoint;
    mapPoint.id = id;
    mapPoint.position = Eigen::Vector3d(position[0], position[1], position[2]);
    std::uint64_t flags = style != nullptr ? static_cast<std::uint64_t>(*style) : 0;
    sink_->publishMapPoint(id, mapPoint, flags);
  }

 private:
  DebugSink* sink_;
};

// An absolute-pose source as the sink's pose-sample record: orientation w, x, y, z (zero without
// one), the orientation variance from the covariance's first diagonal entry.
PoseSampleMaybeWgs poseSampleOf(const PoseSource::Sample& sample) {
  PoseSampleMaybeWgs record;
  record.time = sample.time;
  record.position = sample.position;
  record.positionCovariance = sample.positionCovariance;
  if (sample.hasOrientation) {
    // Written out by component because Eigen stores a quaternion's coefficients with w last, while
    // this record wants w first, the order addPendingGlobalPose reads.
    record.orientation = Eigen::Vector4d(sample.orientation.w(), sample.orientation.x(),
                                         sample.orientation.y(), sample.orientation.z());
  }
  // Samples made by addPendingGlobalPose have one value along the whole diagonal, so the first
  // entry stands for all three; it is infinite for those without an orientation.
  record.orientationVariance = sample.orientationCovariance(0, 0);
  return record;
}

}  // namespace

// Goes through the pose sources first, because an inertial prior among them adds a flag and the
// key frame is published once with its final flags. For example, 0x1 passed in becomes 0x201.
void publishDebugKeyFrame(DebugSink& sink, SlamMap& map, MapQueries& queries,
                          const KeyFrame& keyFrame, std::uint64_t flags) {
  if (!map.hasCamera(0)) return;
  for (const PoseSource& source : map.poseSources(keyFrame.id)) {
    if (source.kind == PoseSource::ABSOLUTE_POSE) {
      sink.publishPosePrior(poseSampleOf(source.sample), util::Transform::toMatrix(keyFrame.pose));
    } else if (source.kind == PoseSource::INERTIAL_STATE_PRIOR) {
      flags |= KEY_FRAME_INERTIAL_STATE_PRIOR;
    }
  }
  // Composed on the right of a key frame's pose, this gives the pose of camera 0, which is what
  // the sink shows. The pose priors above are published with the key frame's own pose instead.
  const util::Transform cameraToBody = util::Transform::inverse(map.camera(0).transform);
  sink.publishKeyFrame(
      keyFrame.id, util::Transform::toMatrix(util::Transform::compose(keyFrame.pose, cameraToBody)),
      flags, keyFrame.time);
  if (map.hasInertialState(keyFrame.id)) {
    const InertialState& state = map.inertialState(keyFrame.id);
    // Takes three neighbouring state values as floats; the calls below cover values 0 to 2, 3 to 5
    // and 6 to 8.
    const auto triple = [&](int first) {
      return Eigen::Vector3f(static_cast<float>(state.values[first]),
                             static_cast<float>(state.values[first + 1]),
                             static_cast<float>(state.values[first + 2]));
    };
    sink.publishInertialState(keyFrame.id, triple(0), triple(3), triple(6));
  }
  // Having a predecessor is not enough: the link is drawn only while the map holds a constraint
  // between the two.
  if (keyFrame.previous != nullptr && map.hasConstraint(keyFrame.previous->id, keyFrame.id)) {
    sink.publishLink(keyFrame.id, keyFrame.previous->id, CHAIN_LINK);
  }
  queries.covisibleKeyFrames(
      map, keyFrame,
      [&](std::int32_t other) {
        // Covisibility holds both ways, so the pair is published from its newer side only: 3 and 7
        // are linked when 7 is visited, not when 3 is.
        if (other < keyFrame.id) sink.publishLink(other, keyFrame.id, COVISIBILITY_LINK);
      },
      1);
  if (keyFrame.pointCloud != nullptr) sink.publishPointCloud(keyFrame.id, keyFrame.pointCloud);
  for (const auto& [otherId, link] : map.loopClosuresOf(keyFrame.id)) {
    const KeyFrame& a = map.keyFrame(link.fromId, true);
    const KeyFrame& b = map.keyFrame(link.toId, true);
    // The ends are the key frames' own translations, without the shift to camera 0.
    sink.publishLoopClosure(a.pose.translation, b.pose.translation, a, link.score);
  }
  for (const AprilTagDetection& detection : map.detectionsOf(keyFrame.id)) {
    // Pairs the marker's pose as the map estimates it with the pose from this single detection, so
    // the two can be compared.
    sink.publishMarker(util::Transform::toMatrix(map.marker(detection.tagId).tagToWorld),
                       util::Transform::toMatrix(detection.tagPose), detection.verified);
  }
}

void publishDebugMap(DebugSink& sink, SlamMap& map, const KeyFrame& keyFrame,
                     const std::vector<DebugSegment>& debugSegments,
                     const BundleAdjuster& bundleAdjuster, const DebugMapSources& sources) {
  const std::unique_ptr<MapQueries> queries = MapQueries::create();
  // Checked before beginMap, so an early return leaves no map begun without its endMap.
  if (!map.hasCamera(0)) return;
  const util::Transform cameraToBody = util::Transform::inverse(map.camera(0).transform);
  sink.beginMap();
  if (sources.frameSet != nullptr) {
    if (sources.frameSet->debugRecord != nullptr) {
      sink.publishFrameSetExtras(sources.frameSet->debugRecord.get(),
                                 sources.frameSet->sequenceNumber);
    }
    std::vector<tracker::CameraFrame*> frames;
    sources.frameSet->selectInputFrames(frames);
    sink.publishFrames(frames, keyFrame.id);
  }
  sink.setMap(map);
  if (sources.marginalizationRunner != nullptr) {
    // The adapter lives only for this block, so the runner may use it only during the call.
    DebugMapViewSink view(sink);
    sources.marginalizationRunner->publishPrior(view);
  }

  // Collected once up front, so the map point loop below needs only a lookup for each point.
  absl::flat_hash_set<std::int32_t> covisiblePoints;
  queries->covisibleMapPoints(
      map, keyFrame, [&](std::int32_t id) { covisiblePoints.insert(id); }, true, 1);

  if (const LoopCandidate* candidate = sources.loopCandidate) {
    if (sources.loopClosingRan) sink.publishLoopEstimate(candidate->diagnostics);
    if (candidate->keyFrame != nullptr) {
      // The link needs both ends in the map, while the proposed pose below is published in either
      // case. A step whose key frame is not committed therefore shows the proposal without a link.
      if (map.findKeyFrame(candidate->keyFrame->id, false) != nullptr &&
          map.findKeyFrame(keyFrame.id, false) != nullptr) {
        sink.publishLink(keyFrame.id, candidate->keyFrame->id, LOOP_CANDIDATE_LINK);
      }
      // This value contains the bits of the single flags as well (0x7ff & 0x4 is 0x4), so a reader
      // has to compare the whole value before testing bits.
      std::uint64_t flags = LOOP_PROPOSAL;
      sink.publishKeyFrame(
          -2, util::Transform::toMatrix(util::Transform::compose(candidate->pose, cameraToBody)),
          flags, keyFrame.time);
    }
  }

  std::set<std::int32_t> priorIds;
  if (map.hasPriorVariables()) {
    for (const VariableKey& key : map.priorVariables()) priorIds.insert(key.id);
  }
  // The conditions are independent and their bits add up: a key frame that was selected and held
  // in the last adjustment gets 0x1 | 0x2 = 0x3.
  for (const auto& [id, committed] : map.keyFrames()) {
    std::uint64_t flags = 0;
    if (bundleAdjuster.selectionHasKeyFrame(id)) flags |= KEY_FRAME_IN_LAST_ADJUSTMENT;
    if (bundleAdjuster.isKeyFrameFixed(id)) flags |= KEY_FRAME_HELD_IN_LAST_ADJUSTMENT;
    if (committed.frameNumber < 0) flags |= KEY_FRAME_WITHOUT_FRAME;
    if (priorIds.count(id) != 0) flags |= KEY_FRAME_IN_MAP_PRIOR;
    if (sources.variables != nullptr &&
        sources.variables->contains(VariableKey{VariableKind::KEY_FRAME, id})) {
      flags |= KEY_FRAME_IN_VARIABLE_SET;
    }
    publishDebugKeyFrame(sink, map, *queries, committed, flags);
  }
  // The loop above covers committed key frames only. The step's own key frame is published here
  // when it is not among them, so it does not appear twice.
  if (map.findKeyFrame(keyFrame.id, false) == nullptr) {
    publishDebugKeyFrame(sink, map, *queries, keyFrame, KEY_FRAME_UNCOMMITTED);
  }

  for (const auto& [id, mapPoint] : map.mapPoints()) {
    std::uint64_t flags = 0;
    // Also set for a point with no observer left.
    if (map.observerCount(id) <= 1) flags |= MAP_POINT_SINGLE_OBSERVER;
    if (map.hasDescriptors(id)) flags |= MAP_POINT_WITH_DESCRIPTORS;
    if (map.hasObservation(keyFrame.id, id)) flags |= MAP_POINT_SEEN_BY_STEP;
    if (covisiblePoints.contains(id)) flags |= MAP_POINT_COVISIBLE;
    // The two trackers are separate sources with a bit each; a null one leaves its bit clear.
    if (sources.poseTrail != nullptr && sources.poseTrail->isTrackedMapPoint(id)) {
      flags |= MAP_POINT_TRACKED;
    }
    if (sources.landmarkVisibility != nullptr &&
        sources.landmarkVisibility->isTrackedMapPoint(id)) {
      flags |= MAP_POINT_TRACKED_BY_VISIBILITY;
    }
    if (bundleAdjuster.selectionHasMapPoint(id)) flags |= MAP_POINT_IN_LAST_ADJUSTMENT;
    if (bundleAdjuster.isMapPointFixed(id)) flags |= MAP_POINT_HELD_IN_LAST_ADJUSTMENT;
    sink.publishMapPoint(id, mapPoint, flags);
  }
  for (const DebugSegment& segment : debugSegments) {
    // Turns the segment's plain arrays into the vectors the sink takes.
    const auto point = [](const std::array<double, 3>& p) {
      return Eigen::Vector3d(p[0], p[1], p[2]);
    };
    sink.publishSegment(point(segment.a), point(segment.b), point(segment.c), segment.tag,
                        segment.flag, static_cast<float>(segment.value));
  }
  sink.endMap();
}

}  // namespace slam
