// The result of a SLAM step and its debug map.

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/entry/internal/sync_slam_core.h"
#include "slam/map/debug_sink.h"
#include "slam/pose_sample.h"
#include "tracker/frames/frame_set.h"
#include "util/profiler.h"

namespace slam {
namespace {

// Turns the state left by a step into two outputs: the caller's result and a drawing sent to the
// debug sink. fillResult settles the ready and lost flags and collects map points; when tracking
// succeeded, fillFrames then walks back along the key frames and cross-links their keypoints with
// those points by index, so the points must be in place first. publishDebugMap reads the map, the
// adjuster's selection and the trackers' verdicts, hands each key frame to drawKeyFrame, and
// finally clears the loop match held in frameMatch_ so that it is not drawn again.
constexpr std::size_t kMaxResultKeyFrames = 5;
// The key-frame id of an auxiliary pose in the debug map.
constexpr std::int32_t kAuxiliaryPoseId = -2;

// Debug-map flags of a key frame.
enum KeyFrameFlag : std::uint64_t {
  KEY_FRAME_ADJUSTED = 1,
  KEY_FRAME_HELD = 2,
  KEY_FRAME_UNCOMMITTED = 4,
  REFERENCE_POSE = 16,
  KEY_FRAME_GAUGE = 1024,
  // Not a single bit like the others: 2047 sets bits 0 to 10 and so contains all the flags above.
  // It is passed as a whole value, never combined, and a reader has to compare for equality to
  // recognise it.
  LOOP_CANDIDATE_POSE = 2047,
};

// Debug-map flags of a map point.
enum MapPointFlag : std::uint64_t {
  SEEN_ONCE = 1,
  POINT_ADJUSTED = 2,
  POINT_HELD = 4,
  HAS_DESCRIPTORS = 8,
  SEEN_BY_STEP = 16,
  INCONSISTENT = 32,
  HAS_TRACK = 64,
  PLACE_RECOGNITION_MATCH = 128,
  LOCAL_MAP_TRACKED = 256,
  LOCAL_MAP_REJECTED = 512,
};

Eigen::Matrix4d matrixOf(const util::Transform& pose) { return util::Transform::toMatrix(pose); }

// Key-frame poses map into the world, as their product with a tag pose in drawKeyFrame shows, so
// the result's camera pose needs the inverse. The debug map uses the uninverted matrix instead.
Eigen::Matrix4d worldToCamera(const util::Transform& pose) {
  return util::Transform::toMatrix(util::Transform::inverse(pose));
}

PoseSampleMaybeWgs debugSample(const PoseSource::Sample& sample) {
  PoseSampleMaybeWgs out;
  out.time = sample.time;
  out.position = sample.position;
  const Eigen::Quaterniond q = sample.orientation;
  // The order is written out as w, x, y, z because Eigen stores a quaternion's coefficients as x,
  // y, z, w; copying coeffs() would shift them.
  out.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
  out.positionCovariance = sample.positionCovariance;
  // One number stands for the whole covariance: the mean of its diagonal. Variances 0.01, 0.02 and
  // 0.03 give 0.02, and the correlations between axes are dropped.
  out.orientationVariance = sample.orientationCovariance.trace() / 3.0;
  return out;
}

}  // namespace

// Map points are appended, not replaced, so the caller must pass a result whose mapPoints are
// empty. It must also hold at least one entry in keyFrames, because the branch for failed tracking
// writes into the front one.
void SyncSlamCore::fillResult(const KeyFrame& keyFrame, Slam::Result& result, bool trackingOk,
                              bool numericalFailure) {
  const odometry::SlamParameters& slam = parameters_.slam;
  SlamMap& map = this->map();
  result.lost = numericalFailure;
  if (slam.useLandmarks) {
    result.ready = landmarkAnchoring_->isAnchored();
  } else if (slam.absolutePositionAnchoring) {
    const PoseSource* source = map.findPoseSource(keyFrame.id, PoseSource::ABSOLUTE_POSE);
    // Readiness advances 0, 1, 2 over separate key frames: the first absolute position becomes the
    // anchor, and a later one must lie strictly farther away than anchoringDistance. With a
    // distance of 10, a sample 10 away leaves the state at 1 and one 10.5 away makes it 2. Nothing
    // here lowers the state, so returning to the anchor keeps the result ready, and a key frame
    // without such a source changes nothing.
    if (anchorState_ == 0 && source) {
      anchorPosition_ = source->sample.position;
      anchorState_ = 1;
    } else if (anchorState_ == 1 && source &&
               (source->sample.position - anchorPosition_).norm() > slam.anchoringDistance) {
      anchorState_ = 2;
    }
    result.ready = anchorState_ == 2;
  } else {
    result.ready = initialized_;
  }

  // The whole map is reported even when tracking failed; these entries carry track id -1, meaning
  // no track.
  if (slam.resultWholeMap) {
    for (const auto& [id, point] : map.mapPoints()) {
      Slam::Result::MapPoint& entry = result.mapPoints.emplace_back();
      entry.id = id;
      entry.trackId = -1;
      entry.position = point.position;
    }
  }
  if (trackingOk) {
    if (!slam.resultWholeMap) {
      for (const Observation& observation : map.observationsOf(keyFrame.id)) {
        const std::int32_t id = observation.mapPointId;
        const std::int32_t trackId = vioConstraints_->trackOfMapPoint(id);
        // A point seen by a single key frame is kept only while a track still backs it: one
        // observer with track 7 passes, one observer with track -1 does not. Descriptors are
        // required in both cases.
        if ((map.observerCount(id) > 1 || trackId != -1) && map.hasDescriptors(id)) {
          Slam::Result::MapPoint& entry = result.mapPoints.emplace_back();
          entry.id = id;
          entry.trackId = trackId;
          entry.position = map.mapPoint(id).position;
        }
      }
    }
    fillFrames(keyFrame, result);
  } else {
    Slam::Result::KeyFrame& entry = result.keyFrames.front();
    entry.time = keyFrame.time;
    entry.frameId = keyFrame.frameNumber;
    entry.cameraPose = worldToCamera(keyFrame.pose);
  }
}

void SyncSlamCore::fillFrames(const KeyFrame& keyFrame, Slam::Result& result) {
  SlamMap& map = this->map();
  result.keyFrames.clear();
  std::size_t i = 0;
  // Newest first, so index 0 is the step's own key frame. The index i is also what each point's
  // observations store, so it must stay equal to the position in result.keyFrames.
  for (const KeyFrame* k = &keyFrame; k && i < kMaxResultKeyFrames; k = k->previous, ++i) {
    Slam::Result::KeyFrame& frame = result.keyFrames.emplace_back();
    frame.time = k->time;
    frame.frameId = k->frameNumber;
    frame.cameraPose = worldToCamera(k->pose);
    for (std::size_t j = 0; j < result.mapPoints.size(); ++j) {
      Slam::Result::MapPoint& point = result.mapPoints[j];
      if (!map.hasObservation(k->id, point.id)) continue;
      // Only the first entry is used, so a point measured several times in one key frame still
      // yields one keypoint.
      const ObservationEntry& measurement = map.observation(k->id, point.id).entries.at(0);
      const CameraRecord& camera = map.camera(measurement.cameraId);
      Eigen::Vector2d normalized;
      // Skipping before the keypoint is added keeps both directions aligned: the pair stored below
      // always names a keypoint that exists.
      if (!camera.model->unproject({measurement.x, measurement.y}, normalized)) continue;
      Slam::Result::Keypoint& keypoint = frame.keypoints.emplace_back();
      keypoint.mapPointIndex = j;
      keypoint.normalized = normalized.cast<float>();
      point.observations.emplace_back(i, frame.keypoints.size() - 1);
    }
  }
}

void SyncSlamCore::publishDebugMap(const KeyFrame& keyFrame, const RegistrationResult* icpMatch,
                                   const LoopClosureInfo& info,
                                   const tracker::FrameSet& frameSet) {
  // Without a sink nothing below runs, including the reset of frameMatch_ at the end.
  if (!debugSink_) return;
  const std::unique_ptr<util::Profiler::Timer> timer =
      util::startTimer(util::slamProfiler, "SyncSlam::publishDebugMap", "");
  DebugSink& sink = *debugSink_;
  SlamMap& map = this->map();
  BundleAdjuster& adjuster = backend_.bundleAdjuster();

  sink.beginMap();
  sink.setMap(map);
  frameSet.selectInputFrames(selectedFrames_);
  sink.publishFrames(selectedFrames_, keyFrame.id);

  // The point-level breach the map can hold: a point nobody observes.
  inconsistentPoints_.clear();
  for (const auto& [id, point] : map.mapPoints()) {
    if (map.observerCount(id) == 0) inconsistentPoints_.insert(id);
  }

  if (map.findPoseSource(keyFrame.id, PoseSource::ODOMETRY_POSE_PRIOR)) {
    std::uint64_t flags = REFERENCE_POSE;
    sink.publishKeyFrame(kAuxiliaryPoseId, matrixOf(keyFrame.odometryPose), flags, keyFrame.time);
  }
  sink.publishLoopEstimate(frameMatch_.diagnostics);
  if (frameMatch_.keyFrame) {
    // The link needs both ends in the map, while the matched pose below is drawn regardless. The
    // matched key frame's id is read before the lookup, so the pointer must still be valid here.
    if (map.findKeyFrame(frameMatch_.keyFrame->id, false) &&
        map.findKeyFrame(keyFrame.id, false)) {
      sink.publishLink(keyFrame.id, frameMatch_.keyFrame->id, 2);
    }
    std::uint64_t flags = LOOP_CANDIDATE_POSE;
    sink.publishKeyFrame(kAuxiliaryPoseId, matrixOf(frameMatch_.pose), flags, keyFrame.time);
  }

  for (const auto& [id, other] : map.keyFrames()) {
    std::uint64_t flags = 0;
    if (adjuster.selectionHasKeyFrame(id)) flags |= KEY_FRAME_ADJUSTED;
    if (adjuster.isKeyFrameFixed(id)) flags |= KEY_FRAME_HELD;
    if (adjuster.isGaugeKeyFrame(id)) flags |= KEY_FRAME_GAUGE;
    drawKeyFrame(other, flags);
  }
  // A key frame that is not in the map was missed by the loop above, so it is drawn separately
  // under its own flag.
  if (!map.findKeyFrame(keyFrame.id, false)) drawKeyFrame(keyFrame, KEY_FRAME_UNCOMMITTED);

  for (const auto& [id, point] : map.mapPoints()) {
    std::uint64_t flags = 0;
    // A point with no observers also counts here, so it carries both SEEN_ONCE and INCONSISTENT, 1
    // + 32 = 33.
    if (map.observerCount(id) <= 1) flags |= SEEN_ONCE;
    if (adjuster.selectionHasMapPoint(id)) flags |= POINT_ADJUSTED;
    if (adjuster.isMapPointFixed(id)) flags |= POINT_HELD;
    if (map.hasDescriptors(id)) flags |= HAS_DESCRIPTORS;
    if (map.hasObservation(keyFrame.id, id)) flags |= SEEN_BY_STEP;
    if (inconsistentPoints_.contains(id)) flags |= INCONSISTENT;
    if (vioConstraints_->isTrackedMapPoint(id)) flags |= HAS_TRACK;
    if (landmarkVisibility_->isTrackedMapPoint(id)) flags |= PLACE_RECOGNITION_MATCH;
    if (localMapTracker_->isTrackedMapPoint(id)) flags |= LOCAL_MAP_TRACKED;
    if (localMapTracker_->isRejectedMapPoint(id)) flags |= LOCAL_MAP_REJECTED;
    sink.publishMapPoint(id, point, flags);
  }

  // The registrations carry no point sets.
  const DebugSink::Points none = std::make_shared<const std::vector<Eigen::Vector3d>>();
  // Registrations hold poses relative to their first key frame; composing them with its current
  // pose places the second frame in the world, once as guessed and once as refined.
  const auto registration = [](const KeyFrame& first, const RegistrationResult& match,
                               Eigen::Matrix4d& prior, Eigen::Matrix4d& refined) {
    prior = matrixOf(first.pose * match.priorRelativePose);
    refined = matrixOf(first.pose * match.relativePose);
  };
  Eigen::Matrix4d prior, refined;
  if (icpMatch && keyFrame.previous) {
    registration(*keyFrame.previous, *icpMatch, prior, refined);
    sink.publishVioIcp(keyFrame.previous->id, matrixOf(keyFrame.previous->pose), prior, refined,
                       none, none);
  }
  if (info.useIcp && info.candidate) {
    registration(*info.candidate, info.icpMatch, prior, refined);
    sink.publishRelocalizationIcp(info.candidate->id, matrixOf(info.candidate->pose), prior,
                                  refined, none, none);
  }
  if (info.icpLoopAttempted && info.icpLoopCandidate) {
    registration(*info.icpLoopCandidate, info.icpLoopMatch, prior, refined);
    sink.publishLoopIcp(info.icpLoopCandidate->id, matrixOf(info.icpLoopCandidate->pose), prior,
                        refined, none, none);
  }
  for (const DebugSegment& line : backend_.residualLines()) {
    // Each end is read through a raw pointer, so a, b and c must each hold at least three doubles.
    sink.publishSegment(Eigen::Vector3d(line.a.data()), Eigen::Vector3d(line.b.data()),
                        Eigen::Vector3d(line.c.data()), line.tag, line.flag,
                        static_cast<float>(line.value));
  }
  for (const auto& [tagId, marker] : map.markers()) sink.publishMarkerPose(matrixOf(marker.tagToWorld));
  sink.endMap();

  frameMatch_.keyFrame = nullptr;
  frameMatch_.matches.clear();
  frameMatch_.diagnostics = LoopDiagnostics();
}

// Dereferences the sink unchecked; publishDebugMap calls it only after its own null test. Links
// are published with kind 0 for the previous key frame and 1 for covisibility, next to the 2 used
// for a loop match.
void SyncSlamCore::drawKeyFrame(const KeyFrame& keyFrame, std::uint64_t flags) {
  DebugSink& sink = *debugSink_;
  SlamMap& map = this->map();
  sink.publishKeyFrame(keyFrame.id, matrixOf(keyFrame.pose), flags, keyFrame.time);
  if (keyFrame.previous) sink.publishLink(keyFrame.id, keyFrame.previous->id, 0);
  if (map.findKeyFrame(keyFrame.id, false)) {
    mapQueries_->covisibleKeyFrames(
        map, keyFrame,
        [&](std::int32_t neighbour) {
          // Publishing only towards lower ids avoids drawing a pair twice: key frames 3 and 7 are
          // linked while 7 is drawn and skipped while 3 is.
          if (neighbour < keyFrame.id) sink.publishLink(neighbour, keyFrame.id, 1);
        },
        1);
  }
  if (keyFrame.pointCloud) sink.publishPointCloud(keyFrame.id, keyFrame.pointCloud);
  for (const auto& entry : map.loopClosuresOf(keyFrame.id)) {
    const LoopClosure& edge = entry.second;
    const KeyFrame* other = map.findKeyFrame(edge.toId, false);
    if (!other) continue;
    sink.publishLoopClosure(keyFrame.pose.translation, other->pose.translation, keyFrame,
                            edge.score);
  }
  for (const PoseSource& source : map.poseSources(keyFrame.id)) {
    if (source.kind == PoseSource::ABSOLUTE_POSE) {
      sink.publishPosePrior(debugSample(source.sample), matrixOf(keyFrame.pose));
    }
  }
  for (const AprilTagDetection& detection : map.detectionsOf(keyFrame.id)) {
    if (!map.hasMarker(detection.tagId)) continue;
    // Where this key frame alone would put the tag, sent beside the map's own estimate so that any
    // gap between the two is visible.
    const util::Transform observed = keyFrame.pose * detection.tagPose;
    sink.publishMarker(matrixOf(map.marker(detection.tagId).tagToWorld), matrixOf(observed),
                       detection.verified);
  }
}

}  // namespace slam
