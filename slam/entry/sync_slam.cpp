/*
 * Runs one SLAM step per request on the calling thread. A step adds a pending key frame,
 * optionally corrects it with ICP, then closes loops, tracks or relocalises, and from the outcome
 * either commits or discards it. A committed key frame goes through bundle adjustment before the
 * result is filled, and only then is the key frame before it judged for removal. The tracking
 * flags and failure counters carry over between steps and choose the branch of the next one.
 * Construction may load a map, and destruction runs the final optimisation and writes the files.
 */
#include "slam/entry/sync_slam.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "slam/entry/internal/sync_slam_core.h"
#include "slam/files/key_frame_json.h"
#include "slam/files/map_files.h"
#include "slam/frames/depth_point.h"
#include "slam/map/debug_sink.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"
#include "util/errors.h"
#include "util/profiler.h"

namespace slam {
namespace {

// Debug image channels and status codes of the step.
enum DebugChannel : std::int32_t {
  VISIBILITY_SEARCH_IMAGE = 4,
  LOCAL_MAP_TRACKING_IMAGE = 5,
  RELOCALIZATION_IMAGE = 6,
};
enum StepStatus : std::int32_t {
  LOOP_CLOSURE_BEGUN = 0,
  LOOP_CLOSURE_REJECTED = 6,
  LOOP_CLOSURE_ACCEPTED = 7,
};

// A point cloud of a key frame, copied field by field.
std::shared_ptr<KeyFramePointCloud> copyCloud(const PointCloudData& source) {
  auto cloud = std::make_shared<KeyFramePointCloud>();
  *cloud = source;
  return cloud;
}

// Times one part of the step on the process-wide SLAM profiler, when there is one.
std::unique_ptr<util::Profiler::Timer> timePart(const char* label) {
  // A null timer is harmless to its holders: they only reset it or let it go out of scope, which
  // ends the measurement.
  return util::slamProfiler ? util::startTimer(util::slamProfiler, label, "") : nullptr;
}

// The third column of the rotation is the camera's z axis in map coordinates: the identity gives
// (0, 0, 1). Normalising first keeps the matrix a pure rotation if the quaternion's length has
// drifted.
Eigen::Vector3d opticalAxis(const util::Transform& pose) {
  return pose.rotation.normalized().toRotationMatrix().col(2);
}

// Whether a loop closure starts or ends at the key frame.
bool carriesLoopEdge(const SlamMap& map, std::int32_t id) {
  // Edges are looked up by their starting key frame, so one that ends here is found only by asking
  // every key frame.
  if (!map.loopClosuresOf(id).empty()) return true;
  for (const auto& [otherId, keyFrame] : map.keyFrames()) {
    if (map.hasLoopClosure(otherId, id)) return true;
  }
  return false;
}

// Points that one key frame alone sees stay out of the adjustment, where its stereo depth put them
// from the pose it had then; the adjustment has moved the key frame since. Placed again from its
// final pose, they agree with it in a saved map.
void placeLonePoints(SlamMap& map) {
  for (auto& [id, point] : map.mapPoints()) {
    // With exactly one observer, the front of the observer list is that key frame.
    if (map.observerCount(id) != 1) continue;
    const std::int32_t keyFrameId = map.sortedObservers(id).front();
    pointFromDepth(map.observation(keyFrameId, id), map.keyFrame(keyFrameId, false).pose, map,
                   point.position);
  }
}

// The odometry's outputs follow the map only as closely as their tie's update distance lets them
// (slamTransformUpdateDistance), so they can stand centimetres off the map the run saves, and a
// later run that relocalises in that map as far off them. The shift that puts the newest key frame
// whose request carried the tie where the outputs had it moves the map into the outputs'
// coordinates. Only a shift: the tie turns the map by the odometry's heading drift since its last
// update, a fraction of a degree, and turning it would turn every stored viewing direction too.
// Zero for a map that stands in other coordinates of its own: a loaded one, one anchored by
// absolute poses or by markers.
Eigen::Vector3d outputFrameShift(SlamMap& map,
                                 const std::map<std::int32_t, Eigen::Vector3d>& outputPositions) {
  if (map.firstSessionKeyFrameId() > 0 || !map.markers().empty()) return Eigen::Vector3d::Zero();
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    if (map.findPoseSource(id, PoseSource::ABSOLUTE_POSE)) return Eigen::Vector3d::Zero();
  }
  // Goes from the newest to the oldest, so that a key frame without a recorded position, or a
  // recorded one since removed from the map, is simply passed over. With the outputs at x = 1.02
  // and the key frame at x = 1.00 the shift is 0.02 along x.
  for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
    const auto found = outputPositions.find(id);
    if (found != outputPositions.end()) return found->second - keyFrame.pose.translation;
  }
  return Eigen::Vector3d::Zero();
}

// Key frames and points move by the same vector, so relative poses and the points' places in each
// camera stay as they were.
void shiftMap(SlamMap& map, const Eigen::Vector3d& shift) {
  for (auto& [id, keyFrame] : map.keyFrames()) keyFrame.pose.translation += shift;
  for (auto& [id, point] : map.mapPoints()) point.position += shift;
}

}  // namespace

void mergeOutKeyFrame(const KeyFrame& a, const KeyFrame& b, const KeyFrame& c, SlamMap& map) {
  // Ids and both constraints are copied before anything is removed: `b` no longer exists after
  // removeKeyFrame, and references to the old constraints would dangle.
  const std::int32_t aId = a.id, bId = b.id, cId = c.id;
  const KeyFrameConstraint ab = map.constraint(aId, bId);
  const KeyFrameConstraint bc = map.constraint(bId, cId);
  map.removeConstraint(aId, bId);
  map.removeConstraint(bId, cId);
  map.removeKeyFrame(bId, false);
  std::array<float, 18> weights;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Weights 4 and 6 in one slot give 10 for the joined constraint.
    weights[i] = ab.relativePose.weights[i] + bc.relativePose.weights[i];
  }
  // Both measurements are inverse(to) ∘ from, so (c⁻¹ b)(b⁻¹ a) = c⁻¹ a.
  map.addConstraint(aId, cId)
      .setRelativePose(bc.relativePose.measurement * ab.relativePose.measurement, weights);
}

// Creation order matters: the loop closer takes the merger, ICP the map queries, the relocaliser
// the landmark visibility and the anchoring the loop closer, so each of those must exist first.
SyncSlamCore::SyncSlamCore(const odometry::Parameters& parameters, const Slam::Input& request,
                           odometry::MapperOutputSink* mapperOutputs, DebugSink* debugSink)
    : parameters_(parameters), debugSink_(debugSink), backend_(parameters, "SLAM") {
  const odometry::SlamParameters& slam = parameters.slam;
  // Checked before the modules are made, since several of them are built from the dereferenced
  // frame set.
  if (!request.frameSet) throw std::invalid_argument("Quorlis error: SLAM request without a frame set");
  const tracker::FrameSet& frameSet = *request.frameSet;

  vioConstraints_ = VioConstraintModule::create(&nextMapPointId_, frameSet, parameters, debugSink);
  localMapTracker_ = KeyFramePoseRefiner::create(parameters);
  mapPointMerger_ = MapPointMerger::create(parameters);
  loopCloser_ = LoopCloser::create(*mapPointMerger_, parameters, debugSink);
  landmarkVisibility_ = LandmarkVisibility::create(parameters, debugSink);
  mapPruner_ = MapPruner::create(slam);
  mapQueries_ = MapQueries::create();
  denseReconstruction_ = mapping::DenseReconstruction::create(slam);
  icp_ = ICP::create(parameters, mapQueries_.get());
  submapLoopCloser_ = SubmapLoopCloser::create(parameters);
  // A dense reconstruction takes its input through the builder's output hook, so the builder is
  // made even when the host gave no sink. Without one, a builder is worth making only if the host
  // has a callback.
  if (denseReconstruction_) {
    mapperOutputBuilder_ = mapping::MapperOutputBuilder::create(
        mapperOutputs ? *mapperOutputs : silentSink_, denseReconstruction_->outputHook(), frameSet);
  } else if (mapperOutputs && mapperOutputs->hasMapperCallback()) {
    mapperOutputBuilder_ = mapping::MapperOutputBuilder::create(*mapperOutputs, {}, frameSet);
  }
  relocalizer_ = RelocalizationModule::create(*landmarkVisibility_, slam);
  aprilTagModule_ = AprilTagModule::create(parameters);
  landmarkAnchoring_ = LandmarkAnchoring::create(slam, *loopCloser_);

  useRequestPointCloud_ = slam.keyFramePointCloudFromRequest;
  outputTransform_ = Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data());

  // Comes after the modules, because loading uses the map queries for its check and the constraint
  // module for the next id.
  if (!slam.mapLoadPath.empty()) loadMap();
  // The application sees the loaded map from the first output on, not only what this run adds.
  if (mapperOutputBuilder_ && map().firstSessionKeyFrameId() > 0) {
    mapperOutputBuilder_->addLoadedKeyFrames(map(), frameSet);
  }

  frameSet.selectInputFrames(selectedFrames_);
  // `at` throws when the frame set selects no input frame.
  cameraExtrinsic_ = selectedFrames_.at(0)->imuToCamera();

  // A loaded map starts untracked: the run's first key frame has to be relocalised in it. A map
  // file without key frames counts as no map, and tracking starts at once.
  mapLoaded_ = map().keyFrameCount() > 0;
  tracking_ = !mapLoaded_;
}

// Fills the still empty map from the file, checks it and moves both id counters past the loaded
// ids, so that new records cannot collide with stored ones.
void SyncSlamCore::loadMap() {
  const odometry::SlamParameters& slam = parameters_.slam;
  if (!slam.fixedMap) util::fail("mapLoadPath requires: -fixedMap");
  SlamMap& map = this->map();
  slam::loadMap(map, slam.mapLoadPath, slam.allowOtherMapVersion);
  // Points without key frames, or key frames without points, are refused; a map empty of both
  // passes.
  util::checkConsistency((map.mapPointCount() == 0) == (map.keyFrameCount() == 0), 845);
  try {
    mapQueries_->checkConsistency(map);
  } catch (const std::runtime_error& error) {
    // Raised again with the file's path, which the consistency check does not know.
    util::fail("map file %s is inconsistent (%s)", slam.mapLoadPath.c_str(), error.what());
  }
  if (map.mapPointCount() > 0) {
    std::int32_t largest = 0;
    for (const auto& entry : map.mapPoints()) largest = std::max(largest, entry.first);
    // Loaded ids 3, 9 and 7 make the next one 10. The module holds the counter's address, so it
    // sees the change.
    nextMapPointId_ = largest + 1;
  }
  if (map.keyFrameCount() > 0) {
    // If the newest loaded key frame is 40, this run starts at 41, and ids below 41 are recognised
    // as loaded from then on.
    const std::int32_t nextKeyFrameId = map.keyFramesReversed().begin()->first + 1;
    vioConstraints_->setNextKeyFrameId(nextKeyFrameId);
    map.setFirstSessionKeyFrameId(nextKeyFrameId);
  }
}

// The destructor's body runs before any member is destroyed, so teardown can still use all
// modules.
SyncSlamCore::~SyncSlamCore() { teardown(); }

// Called from the catch blocks of teardown: the error is printed and the outputs that follow are
// still attempted.
void SyncSlamCore::reportTeardownError(const char* what, const std::string& path,
                                       const std::exception& e) {
  std::fprintf(stderr, "Quorlis ERROR: %s %s failed: %s\n", what, path.c_str(), e.what());
}

void SyncSlamCore::teardown() {
  const odometry::SlamParameters& slam = parameters_.slam;
  SlamMap& map = this->map();
  // The final optimisation is paid for only when a saved map or the mapper output will use it; a
  // key-frame JSON path alone does not switch it on.
  const bool mapWanted = !slam.mapSavePath.empty() || mapperOutputBuilder_ != nullptr;
  for (std::int32_t i = 0; i < slam.finalBaIterations; ++i) {
    // In each round the submap ICP goes first, so the global adjustment starts from the poses it
    // left.
    if (slam.finalSubmapIcp && mapWanted) submapLoopCloser_->run(map);
    if (slam.finalGlobalBa && mapWanted) backend_.bundleAdjuster().globalBa(map);
  }
  try {
    backend_.finishOnlineCalibration();
  } catch (const std::exception& e) {
    reportTeardownError("writing the calibration result to", slam.calibrationOutputPath, e);
  }
  // Only key frames of this run: a loaded map keeps its own. The trimming stops at a key frame
  // with a loop edge, which the loop closing usually puts on one of the newest key frames: it is
  // what ties the map's end to its start.
  for (std::int32_t i = 0; i < slam.dropNewestKeyFrames && map.keyFrameCount() > 0; ++i) {
    // Looked up anew each round, as the previous removal changed which one is newest. With 3 to
    // drop, newest 12 and a loop edge on 11, only 12 goes.
    const std::int32_t newest = map.keyFramesReversed().begin()->first;
    if (newest < map.firstSessionKeyFrameId() || carriesLoopEdge(map, newest)) break;
    map.removeKeyFrame(newest, false);
  }
  if (!slam.mapSavePath.empty()) {
    try {
      // Both calls change the map in place, so the mapper output and the JSON below also get the
      // re-placed points and shifted poses when a map is saved, and the unshifted ones otherwise.
      placeLonePoints(map);
      shiftMap(map, outputFrameShift(map, outputPositions_));
      saveMap(map, slam.mapSavePath);
    } catch (const std::exception& e) {
      reportTeardownError("saving the map to", slam.mapSavePath, e);
    }
  }
  if (mapperOutputBuilder_) {
    try {
      // The builder takes the final poses first; otherwise the last output would carry those from
      // before the final adjustment.
      mapperOutputBuilder_->updateKeyFrames(map);
      mapperOutputBuilder_->publishOutput(true);
      mapperOutputBuilder_->waitIdle();
    } catch (const std::exception& e) {
      reportTeardownError("publishing", "the final mapper output", e);
    }
  }
  if (!slam.keyFrameJsonPath.empty()) {
    try {
      saveKeyFrameJson(map, outputTransform_, cameraExtrinsic_, slam.keyFrameJsonPath);
    } catch (const std::exception& e) {
      reportTeardownError("writing the key frames to", slam.keyFrameJsonPath, e);
    }
  }
  // Modules go in reverse creation order (the members' order), the back end after them.
}

cv::Mat SyncSlamCore::bitmapMat(const util::Bitmap* bitmap) const {
  return bitmap ? bitmap->getMatConst() : cv::Mat();
}

void SyncSlamCore::publishImage(std::int32_t channel, const util::Bitmap* bitmap,
                                const cv::Mat& image) {
  // Without a bitmap the callers pass an empty image, which is dropped here.
  if (bitmap && debugSink_ && debugSink_->wants(channel)) debugSink_->publishImage(channel, image);
}

// Refines the pose against the local map, then judges tracking by the number of observed points
// that another key frame also sees and that have descriptors. Of 30 observations with 12 seen only
// here and 3 shared ones without descriptors, 15 count. `relaxed` picks the threshold used after a
// relocalisation.
bool SyncSlamCore::localMapTracking(KeyFrame& keyFrame, bool relaxed) {
  const auto timer = timePart("SyncSlam::localMapTracking");
  SlamMap& map = this->map();
  if (!localMapTracker_->refine(map, keyFrame, false)) return false;
  std::uint32_t count = 0;
  for (Observation& observation : map.observationsOf(keyFrame.id)) {
    const std::int32_t id = observation.mapPointId;
    // Such a point came from this key frame alone, so it says nothing about agreement with the map
    // and is not counted.
    if (map.observerCount(id) == 1) {
      // Seen only here: place it again from the refined pose.
      pointFromDepth(observation, keyFrame.pose, map, map.mapPoint(id).position);
    } else if (map.hasDescriptors(id)) {
      ++count;
    }
  }
  const odometry::SlamParameters& slam = parameters_.slam;
  return count >= (relaxed ? slam.minTrackedPointsRelocalization : slam.minTrackedPoints);
}

bool SyncSlamCore::icpRefinesMatches(bool icpUsable) const {
  const odometry::SlamParameters& slam = parameters_.slam;
  return icpUsable && slam.icpRelocalization && slam.icpRefineLoopClosures;
}

bool SyncSlamCore::icpSearchesLoops(bool icpUsable) const {
  const odometry::SlamParameters& slam = parameters_.slam;
  return icpUsable && slam.icpLoopClosure && slam.icpProximityDetection;
}

// Needs a match in frameMatch_, whose pose is the starting guess for ICP. The candidate and the
// registration are left in `info` even on failure, while `pose` is written only on success.
bool SyncSlamCore::relocalizeWithIcp(KeyFrame& keyFrame, LoopClosureInfo& info,
                                     util::Transform& pose) {
  SlamMap& map = this->map();
  info.candidate = map.findKeyFrame(frameMatch_.keyFrame->id, false);
  info.icpMatch =
      icp_->refineLoopClosureTransform(map, *info.candidate, keyFrame, frameMatch_.pose);
  if (!info.icpMatch.success) return false;
  // The registration gives the key frame's pose in the candidate's coordinates, so multiplying by
  // the candidate's pose puts it in the map.
  pose = info.candidate->pose * info.icpMatch.relativePose;
  return true;
}

void SyncSlamCore::addLoopEdge(const KeyFrame& keyFrame, const KeyFrame& candidate,
                               const util::Transform& relativePose) {
  const odometry::SlamParameters& slam = parameters_.slam;
  if (!slam.addLoopClosureEdges) return;
  SlamMap& map = this->map();
  // Stay zero for a key frame without a predecessor, which has no constraint to borrow from.
  std::array<float, 18> weights{};
  if (keyFrame.previous) {
    // The edge is weighted like the odometry link into this key frame, then scaled: 200 with a
    // scale of 0.5 gives 100.
    weights = map.constraint(keyFrame.previous->id, keyFrame.id).extractInformation();
  }
  for (float& w : weights) w *= slam.loopClosureEdgeWeightScale;
  LoopClosure& edge = map.addLoopClosure(keyFrame.id, candidate.id);
  edge.relativePose = relativePose;
  edge.weights = weights;
  edge.score = 1.0;
}

// Tries the visual match first and turns to the ICP proximity search only if that closed no loop.
// At most one loop is closed per call; `info` records which, and `mapChanged` is set but never
// cleared.
void SyncSlamCore::attemptLoopClosure(KeyFrame& keyFrame, const CameraRecord& camera,
                                      const util::Bitmap* bitmap, bool icpUsable,
                                      bool& mapChanged, LoopClosureInfo& info) {
  const auto timer = timePart("SyncSlam::attemptLoopClosure");
  const odometry::SlamParameters& slam = parameters_.slam;
  SlamMap& map = this->map();
  if (debugSink_) debugSink_->reportStatus(LOOP_CLOSURE_BEGUN);
  landmarkVisibility_->detect(map, keyFrame, camera, false, true, frameMatch_);
  if (frameMatch_.keyFrame) {
    publishImage(VISIBILITY_SEARCH_IMAGE, bitmap,
                 bitmap ? landmarkVisibility_->debugImage(bitmapMat(bitmap)) : cv::Mat());
    if (slam.loopClosureEnabled) {
      info.candidate = map.findKeyFrame(frameMatch_.keyFrame->id, false);
      util::Transform icpPose;
      // Stays null for a purely visual closure. With ICP it points to the key frame's pose in map
      // coordinates, not to one relative to the candidate.
      const util::Transform* relativePose = nullptr;
      if (icpRefinesMatches(icpUsable)) {
        info.useIcp = true;
        // A match that ICP cannot confirm ends the whole attempt; the proximity search below is
        // not tried either.
        if (!relocalizeWithIcp(keyFrame, info, icpPose)) return;
        relativePose = &icpPose;
      }
      info.visualLoopClosed =
          loopCloser_->closeLoop(map, keyFrame, frameMatch_.keyFrame->id, relativePose,
                                 frameMatch_.matches, true,
                                 static_cast<std::int32_t>(slam.loopCloserLimit),
                                 frameMatch_.diagnostics);
      if (debugSink_) {
        debugSink_->reportStatus(info.visualLoopClosed ? LOOP_CLOSURE_ACCEPTED
                                                       : LOOP_CLOSURE_REJECTED);
      }
    }
  }
  if (info.visualLoopClosed) {
    mapChanged = true;
    // Read after closeLoop, so without ICP the edge holds the relative pose as the closure left
    // it. With ICP it keeps the measured one.
    const util::Transform relative =
        info.useIcp ? info.icpMatch.relativePose
                    : util::Transform::inverse(info.candidate->pose) * keyFrame.pose;
    addLoopEdge(keyFrame, *info.candidate, relative);
    return;
  }
  if (!icpSearchesLoops(icpUsable)) return;
  info.icpLoopAttempted = true;
  info.icpLoopMatch = icp_->proximityDetection(map, info.icpLoopCandidate, keyFrame);
  // Success without a candidate is treated as no match. The attempted flag is taken back, so it
  // stays set only when a candidate went on to the loop closer.
  if (!info.icpLoopMatch.success || info.icpLoopCandidate == nullptr) {
    info.icpLoopAttempted = false;
    return;
  }
  const util::Transform pose = info.icpLoopCandidate->pose * info.icpLoopMatch.relativePose;
  // closeLoop wants a place for its diagnostics; a local one leaves those of the visual match
  // untouched.
  LoopDiagnostics scratch;
  info.icpLoopClosed = loopCloser_->closeLoop(map, keyFrame, info.icpLoopCandidate->id, &pose, {},
                                              true,
                                              static_cast<std::int32_t>(slam.loopCloserLimit),
                                              scratch);
  if (info.icpLoopClosed) {
    mapChanged = true;
    addLoopEdge(keyFrame, *info.icpLoopCandidate, info.icpLoopMatch.relativePose);
  }
}

// Takes 5 out of the chain 4, 5, 6 and leaves a constraint from 4 to 6. If either link is missing
// there is nothing to join, and 5 is just removed. `previous` must not be used after this call.
void SyncSlamCore::removePrevious(KeyFrame& previous, KeyFrame& keyFrame) {
  SlamMap& map = this->map();
  KeyFrame* before = previous.previous;
  if (before && map.hasConstraint(before->id, previous.id) &&
      map.hasConstraint(previous.id, keyFrame.id)) {
    mergeOutKeyFrame(*before, previous, keyFrame, map);
  } else {
    map.removeKeyFrame(previous.id, false);
  }
}

// Says whether the key frame adds too little to keep. Loop edges, marker detections while not
// tracking, and the first absolute pose after a key frame without one keep it regardless of its
// view; otherwise it goes if an older key frame has nearly the same position and direction.
bool SyncSlamCore::cullable(const KeyFrame& previous) {
  const odometry::SlamParameters& slam = parameters_.slam;
  SlamMap& map = this->map();
  if (map.loopClosuresOf(previous.id).begin() != map.loopClosuresOf(previous.id).end()) {
    return false;
  }
  if (map.detectionsOf(previous.id).begin() != map.detectionsOf(previous.id).end() &&
      notTracking()) {
    return false;
  }
  const bool hasAbsolute = map.findPoseSource(previous.id, PoseSource::ABSOLUTE_POSE) != nullptr;
  if (hasAbsolute && previous.previous &&
      map.findPoseSource(previous.previous->id, PoseSource::ABSOLUTE_POSE) == nullptr) {
    return false;
  }
  // The angle is in degrees. At 15 the cosine is 0.966: axes 10 degrees apart give 0.985 and pass
  // as similar, axes 20 degrees apart give 0.940 and do not. The distance must be small for the
  // same older key frame too.
  const float cosine = static_cast<float>(std::cos(slam.novelKeyFrameAngle * M_PI / 180.0));
  const double distance = slam.novelKeyFrameDistance;
  const Eigen::Vector3d axis = opticalAxis(previous.pose);
  for (const auto& [id, older] : map.keyFrames()) {
    // Key frames come in rising id order, so the first id that is not older ends the search, and
    // the newest key frame is never compared.
    if (id >= previous.id) break;
    if (axis.dot(opticalAxis(older.pose)) >= cosine &&
        (older.pose.translation - previous.pose.translation).squaredNorm() < distance * distance) {
      return true;
    }
  }
  return false;
}

bool SyncSlamCore::notTracking() const {
  return parameters_.slam.useLandmarks ? !landmarkAnchoring_->isAnchored() : !tracking_;
}

// Decides about the key frame before the new one, which can be judged only now that its successor
// is linked. `mapChanged` tells the caller that the odometry correction should jump instead of
// being smoothed.
void SyncSlamCore::keyFrameDecision(KeyFrame* previous, KeyFrame& keyFrame, bool& mapChanged) {
  const auto timer = timePart("SyncSlam::keyFrameDecision");
  const odometry::SlamParameters& slam = parameters_.slam;
  SlamMap& map = this->map();
  if (previous) {
    mapPruner_->finishKeyFrame(map, *previous);
    // In a fixed map the predecessor is removed at every step, so the run's own key frames do not
    // pile up.
    if (slam.fixedMap || cullable(*previous)) {
      mapChanged = true;
      removePrevious(*previous, keyFrame);
    } else {
      mapPruner_->pruneOld(map);
      // Only key frames that stay count towards the global adjustment interval.
      ++keyFramesSinceGlobalBa_;
    }
  }
  if (!slam.fixedMap && !slam.useLandmarks && !slam.absolutePositionAnchoring) {
    // The counter is compared before it rises: with a limit of 10 the values 0 to 10 pass, so
    // alignment is tried 11 times at most.
    if (alignmentAttempts_++ <= slam.maxAlignmentKeyFrames &&
        map.alignPoses(true, slam.alignmentParameter)) {
      mapChanged = true;
    }
  }
}

// The branches below reduce to three decisions: `check` tests tracking, `relocalize` searches for
// the place in the map, and `commit` says whether the pending key frame stays. Whatever the
// outcome, the result is filled, and returning normally gives 1.
int SyncSlamCore::process(const Slam::Input& request, Slam::Result& result) {
  const odometry::SlamParameters& slam = parameters_.slam;
  SlamMap& map = this->map();
  if (util::slamProfiler) util::slamProfiler->nextFrame();

  // The result may be a reused record, so everything an earlier step left in it is cleared first.
  result.ready = false;
  result.lost = false;
  result.chainFlag = false;
  result.mapPoints.clear();
  result.keyFrames.clear();
  result.mesh.reset();
  // The front of the trail is read here and again when the output position is stored.
  util::checkConsistency(!request.trailPoses.empty(), 913);
  {
    // The first entry carries the odometry's own pose for this frame, before any correction by the
    // map.
    Slam::Result::KeyFrame& entry = result.keyFrames.emplace_back();
    entry.frameId = request.frameNumber;
    entry.cameraPose = request.trailPoses.front().cameraPose;
    entry.time = request.trailPoses.front().time;
  }
  if (request.holdTracking) backend_.bundleAdjuster().disableGaugeFix();

  auto timer = timePart("SyncSlam::addKeyFrame");
  // While tracking is lost the key frame starts a new chain, so `previous` below is null.
  vioConstraints_->addKeyFrame(map, request, !tracking_);
  KeyFrame* pending = map.pendingKeyFrame();
  KeyFrame* previous = pending->previous;

  const tracker::FrameSet& frameSet = *request.frameSet;
  // The cloud comes from the request or from the depth frame, never from both. It may stay null,
  // which turns ICP off for this step.
  if (useRequestPointCloud_) {
    if (!request.lidarCloud.points.empty()) pending->pointCloud = copyCloud(request.lidarCloud);
  } else if (hasSlamDepthFrame(frameSet, selectedFrames_)) {
    const std::shared_ptr<tracker::DepthFrame> depth = slamDepthFrame(frameSet, selectedFrames_);
    if (depth) pending->pointCloud = copyCloud(depth->getPointCloud());
  }
  if (slam.aprilTagsEnabled) aprilTagModule_->processKeyFrame(frameSet, map);
  timer.reset();

  const bool icpUsable = slam.icpEnabled && pending->pointCloud != nullptr;
  // Registration between neighbours needs a cloud on both of them.
  const bool icpRan = icpUsable && previous && previous->pointCloud && slam.icpBetweenKeyFrames &&
                      slam.icpRefineVio;
  RegistrationResult vioIcp;
  if (icpRan) {
    vioIcp = icp_->refineVioTransform(map, *previous, *pending);
    if (vioIcp.success) {
      KeyFrameConstraint& constraint = map.constraint(previous->id, pending->id);
      KeyFrameConstraint replacement;
      // The constraint stores inverse(to) ∘ from, while ICP gives the new key frame in the
      // coordinates of the previous one, hence the inverse. The weights stay those of the
      // odometry.
      replacement.setRelativePose(util::Transform::inverse(vioIcp.relativePose),
                                  constraint.extractInformation());
      KeyFrameConstraint::swap(constraint, replacement);
      // The pose follows the new measurement, so that key frame and constraint agree before
      // tracking starts.
      pending->pose = previous->pose * vioIcp.relativePose;
      result.chainFlag = true;
    }
  }

  const CameraRecord& camera = map.cameras().begin()->second;
  const util::Bitmap* bitmap = bitmapDataAt(frameSet, 0, selectedFrames_);
  // The match is a member reused across steps; a stale key frame here would be taken for a match
  // of this one.
  frameMatch_.keyFrame = nullptr;
  bool mapChanged = false;
  LoopClosureInfo info;
  // Taken once, before the landmark relocalisation below can change the anchoring.
  const bool notTracking = this->notTracking();
  bool localized = false;

  bool trackingOk = false;
  bool commit = false;
  bool relocalize = false;
  bool check = false;
  // Loops are sought only while the map is being built. Held tracking, lost tracking and
  // localisation in a loaded fixed map take the other branch.
  if (!request.holdTracking && tracking_ && !(mapLoaded_ && slam.fixedMap)) {
    // With tracking_ set, this can be true only with useLandmarks, before the anchoring is
    // established.
    if (notTracking) {
      relocalize = true;
    } else {
      if (slam.loopClosureEnabled && !slam.useLandmarks) {
        attemptLoopClosure(*pending, camera, bitmap, icpUsable, mapChanged, info);
      } else if (slam.loopClosureEnabled) {
        localized = landmarkAnchoring_->relocalize(map, frameMatch_);
        if (!localized && landmarkAnchoring_->shouldResetMap(map)) {
          map.clear();
          // Clearing ends the life of `pending` and `previous`, so the step starts over with the
          // same request on the empty map and nothing below may run.
          return process(request, result);
        }
      }
      check = true;
    }
  } else {
    relocalize = notTracking;
    check = !notTracking;
  }

  if (check) {
    commit = true;
    // A closed loop or a landmark fix already ties the key frame to the map, so no tracking test
    // is needed.
    if (info.visualLoopClosed || info.icpLoopClosed || localized || !slam.checkTracking) {
      trackingOk = true;
    } else if (icpRan && vioIcp.success) {
      // After a successful ICP the refinement's own verdict is enough; the tracked points are not
      // counted.
      trackingOk = localMapTracker_->refine(map, *pending, true);
    } else {
      trackingOk = localMapTracking(*pending, false);
      publishImage(LOCAL_MAP_TRACKING_IMAGE, bitmap,
                   bitmap ? localMapTracker_->debugImage(map, bitmapMat(bitmap), *pending)
                          : cv::Mat());
    }
    if (trackingOk) {
      lostCount_ = relocalizationFailures_ = 0;
      // Once set, initialized_ stays set and makes later relocalisations begin from the current
      // pose.
      tracking_ = initialized_ = true;
    } else if (mapLoaded_ && slam.fixedMap && ++lostCount_ >= slam.lostFrameCount) {
      // Only failures in a row in a loaded fixed map get here: with lostFrameCount 3 the first two
      // key frames are still committed and the third is dropped. A map under construction keeps
      // its key frame in spite of failed tracking.
      tracking_ = false;
      if (previous) removePrevious(*previous, *pending);
      // The key frame was just removed, so the pointer must not survive.
      previous = nullptr;
      commit = false;
    }
  }

  if (relocalize && slam.useLandmarks) {
    localized = landmarkAnchoring_->relocalize(map, frameMatch_);
    // With landmarks the key frame is committed even if no anchor was found, so that the map goes
    // on collecting what anchoring needs.
    trackingOk = commit = true;
    relocalize = false;
  }
  if (relocalize) {
    timer = timePart("SyncSlam::relocalize");
    // ICP and local tracking overwrite the pose. A failed attempt must leave the predicted one for
    // the result.
    const util::Transform savedPose = pending->pose;
    // Before the first success there is no usable pose to search from, so the relocaliser is tried
    // at once. Afterwards the visibility search goes first.
    bool tryRelocalizer = !initialized_;
    bool tracked = false;
    util::Transform icpPose;
    // Shared by both searches: ICP decides alone when it is switched on, else local tracking with
    // the relaxed threshold.
    const auto trackAfterRelocalization = [&] {
      if (icpRefinesMatches(icpUsable) && frameMatch_.keyFrame) {
        info.useIcp = true;
        if (!relocalizeWithIcp(*pending, info, icpPose)) return false;
        pending->pose = icpPose;
        return true;
      }
      return localMapTracking(*pending, true);
    };
    if (initialized_) {
      landmarkVisibility_->detect(map, *pending, camera, false, true, frameMatch_);
      if (!frameMatch_.keyFrame) {
        ++relocalizationFailures_;
      } else {
        relocalizationFailures_ = 0;
        publishImage(VISIBILITY_SEARCH_IMAGE, bitmap,
                     bitmap ? landmarkVisibility_->debugImage(bitmapMat(bitmap)) : cv::Mat());
        // Merged before tracking, because localMapTracking counts only points that another key
        // frame sees too.
        mapPointMerger_->merge(map, frameMatch_.matches);
        tracked = trackAfterRelocalization();
      }
      // The count rises only when no match is found; a match that then fails to track has set it
      // back to 0. With lostFrameCount 3 the relocaliser joins in at the third miss in a row.
      if (!tracked) tryRelocalizer = relocalizationFailures_ >= slam.lostFrameCount;
    }
    if (!tracked && tryRelocalizer && relocalizer_->relocalize(map, camera, frameMatch_)) {
      mapPointMerger_->merge(map, frameMatch_.matches);
      publishImage(RELOCALIZATION_IMAGE, bitmap,
                   bitmap ? relocalizer_->debugImage(bitmapMat(bitmap)) : cv::Mat());
      tracked = trackAfterRelocalization();
    }
    if (tracked) {
      tracking_ = initialized_ = true;
      lostCount_ = relocalizationFailures_ = 0;
      // The pose may have leapt, so the odometry correction has to take it over in full.
      mapChanged = true;
      trackingOk = true;
      commit = true;
    } else {
      pending->pose = savedPose;
    }
    timer.reset();
  }

  // Without a commit the pending key frame still serves the result and the debug map, which is why
  // it is discarded only after both.
  KeyFrame* keyFrame = pending;
  bool numericalFailure = false;
  if (commit) {
    keyFrame = &map.commitPendingKeyFrame();
    if (request.odometryToOutput) {
      // The trail pose maps world to camera, so the last column of its inverse is the camera
      // centre in odometry coordinates. teardown uses the stored position to align the saved map.
      const Eigen::Vector4d centre = request.trailPoses.front().cameraPose.inverse().col(3);
      outputPositions_[keyFrame->id] = (*request.odometryToOutput * centre).head<3>();
    }
    if (slam.vioPriorOnLatestKeyFrameOnly && keyFrame->previous &&
        map.findPoseSource(keyFrame->id, PoseSource::ODOMETRY_POSE_PRIOR)) {
      // The prior moves along with the newest key frame, so the adjustment is not held by those of
      // its predecessors.
      map.removePoseSources(keyFrame->previous->id, PoseSource::ODOMETRY_POSE_PRIOR);
    }
    // A fixed map is never adjusted, neither its poses nor its points.
    if (!slam.fixedMap) {
      if (slam.submapLoopClosureEnabled && (info.visualLoopClosed || info.icpLoopClosed)) {
        // Runs ahead of the adjustment, which then starts from the submap result.
        submapLoopCloser_->run(map);
      }
      timer = timePart("SyncSlam::bundleAdjust");
      BaRequest baRequest;
      // An interval of 20 asks for a global adjustment once 20 key frames have been kept since the
      // last; 0 turns the interval off. Either trigger restarts the count.
      if ((slam.globalBaOnLoopClosure && info.visualLoopClosed) ||
          (slam.globalBaInterval > 0 && keyFramesSinceGlobalBa_ >= slam.globalBaInterval)) {
        baRequest.kind = BaRequest::GLOBAL;
        keyFramesSinceGlobalBa_ = 0;
      }
      // A numerical failure does not end the step: the key frame stays and the result carries the
      // flag.
      if (backend_.bundleAdjust(baRequest) == BA_FAILED) {
        std::fputs("Quorlis WARN: SLAM back-end: numerical error\n", stderr);
        numericalFailure = true;
      }
      timer.reset();
    }
  }
  timer = timePart("SyncSlam::fillResult");
  // Comes before keyFrameDecision, so the result still describes the map with the previous key
  // frame in it.
  fillResult(*keyFrame, result, trackingOk, numericalFailure);
  timer.reset();

  if (commit) {
    keyFrameDecision(previous, *keyFrame, mapChanged);
    // After the decision, since the alignment there can move the poses and set mapChanged. Held
    // tracking leaves the correction alone.
    if (!request.holdTracking) vioConstraints_->updateOdometryCorrection(keyFrame->pose, mapChanged);
    if (mapperOutputBuilder_) mapperOutputBuilder_->addKeyFrame(map, *keyFrame, frameSet);
  }
  vioConstraints_->resetCarriedMotion();
  publishDebugMap(*keyFrame, icpRan ? &vioIcp : nullptr, info, frameSet);
  // From here on `pending` and `keyFrame` may dangle; what follows uses only the map and the
  // modules.
  if (!commit) map.discardPendingKeyFrame();
  if (denseReconstruction_) result.mesh = denseReconstruction_->latestMesh();
  if (mapperOutputBuilder_) {
    // Refreshed at every step, committed or not, since earlier key frames can have moved or gone.
    mapperOutputBuilder_->updateKeyFrames(map);
    mapperOutputBuilder_->setMesh(result.mesh);
    mapperOutputBuilder_->publishOutput(false);
  }
  return 1;
}

std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         const Slam::Input& request,
                                         odometry::MapperOutputSink* mapperOutputs,
                                         DebugSink* debugSink) {
  return std::make_unique<SyncSlamCore>(parameters, request, mapperOutputs, debugSink);
}

}  // namespace slam
