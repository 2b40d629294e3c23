/*
 * Hands the mapper's newly made key frames to a mapping job and writes the job's results back into
 * the mapper's map. Submitting lists the variables to hand over and, inside the job runner's
 * callback, copies them into a job slot; collecting polls the runner and merges a finished result.
 * Both directions share the merged set: a submission adds its newest key frame and reads the set
 * to choose the job's protected key frames, and a merge rebuilds it from the result's window.
 * Before the first posted job and after the runner has stopped, collecting returns without
 * polling.
 */
#include "slam/vio/async_mapper_runner.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/backend/mapper_job_runner.h"
#include "slam/map/slam_map.h"
#include "slam/vio/mapping_job.h"
#include "util/errors.h"

namespace slam {
namespace {

class AsyncMapperRunnerImpl : public AsyncMapperRunner {
 public:
  AsyncMapperRunnerImpl(const odometry::Parameters& parameters, std::unique_ptr<MapperJob> job)
      : parameters_(parameters), jobRunner_(createMapperJobRunner(std::move(job), parameters_)) {
    variables_.fixGaugeOrientation = true;
  }

  bool collect(SlamMap& map, bool due, bool& failed) override {
    failed = false;
    // Before the first job a waiting poll would have nothing to wait for; after a stop the failure
    // has already been reported once.
    if (neverPosted_ || stopped_) return false;
    // With the slots set, a call polls whether due or not and does not wait. Otherwise only a due
    // call gets past the next line, and its poll waits.
    const bool nonBlocking = parameters_.slam.slamJobSlotsSet;
    if (!due && !nonBlocking) return false;
    bool merged = false;
    // The callback writes to locals and to `failed` by reference, so it must have run by the time
    // poll returns.
    jobRunner_->poll(
        [&](MapperJobResult& result) {
          if (result.stop) {
            // The runner takes no more work: no result will come to wait for.
            stopped_ = true;
            failed = true;
          } else if (result.failed) {
            failed = true;
          } else {
            mergeResult(map, result);
            merged = true;
          }
        },
        !nonBlocking);
    return merged;
  }

  bool submit(SlamMap& map, const VioFrameInput& frameInput,
              PendingGlobalPoses& pendingGlobalPoses) override {
    // The variable lists are a member reused by each call; entries left from the last submission
    // would go into this job as well.
    variables_.variables.clear();
    variables_.fixed.clear();
    variables_.gaugeKeyFrameId = -1;
    variables_.fixGaugeOrientation = true;
    for (const auto& [id, camera] : map.cameras()) {
      variables_.variables.push_back({VariableKind::CAMERA, id});
    }

    submittedMapPoints_.clear();
    std::int32_t lastKeyFrame = lastSubmittedKeyFrame_;
    std::int32_t maxMapPoint = maxSubmittedMapPoint_;
    // Walks from the newest key frame back to the last submitted one. With key frames 0 to 7 and 5
    // submitted last, it takes 7, 6 and 5 and stops at 4. Key frame 5 goes in again without
    // listing its map points, which ties the new part to what was submitted before. At the first
    // call the mark is -1, so no key frame is left out.
    for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
      if (id < lastSubmittedKeyFrame_) break;
      variables_.variables.push_back({VariableKind::KEY_FRAME, id});
      if (id == lastSubmittedKeyFrame_) continue;
      lastKeyFrame = std::max(lastKeyFrame, id);
      for (const Observation& observation : map.observationsOf(id)) {
        const std::int32_t mapPointId = observation.mapPointId;
        // A point seen from several new key frames is listed once.
        if (!submittedMapPoints_.insert(mapPointId).second) continue;
        variables_.variables.push_back({VariableKind::MAP_POINT, mapPointId});
        maxMapPoint = std::max(maxMapPoint, mapPointId);
      }
    }
    // Still -1 only when the map has had no key frame at any call so far.
    if (lastKeyFrame == -1) return !neverPosted_;
    // The mark moves on even if nothing is posted below, so the next call starts from this key
    // frame. It must be set before the job is prepared, which reads it as the newest submitted key
    // frame.
    lastSubmittedKeyFrame_ = lastKeyFrame;
    maxSubmittedMapPoint_ = maxMapPoint;

    // With a setting of 2, the first two calls that get here post nothing and the third one may
    // post. The counter is not reset, so this delays only the start.
    if (skippedSubmissions_ < parameters_.slam.mappingSkippedSubmissions) {
      ++skippedSubmissions_;
      return !neverPosted_;
    }
    // A stopped job runner would take the job without running it.
    if (stopped_) return !neverPosted_;
    // The job is filled inside the callback, which reads the variable lists built above; they must
    // be complete by now.
    const bool posted = jobRunner_->submit(
        [&](MapperJobSlot& slot) { prepareJob(slot, map, frameInput, pendingGlobalPoses); });
    if (posted) neverPosted_ = false;
    return posted;
  }

  const VariableSet& mergedVariables() const override { return merged_; }
  const std::vector<VariableKey>& mergedKeyFrames() const override { return mergedKeyFrameList_; }

 private:
  void prepareJob(MapperJobSlot& slot, SlamMap& map, const VioFrameInput& frameInput,
                  PendingGlobalPoses& pendingGlobalPoses) {
    // A slot keeps its map once it has one, so later jobs in the same slot copy into that map
    // again.
    if (slot.mapDelta == nullptr) slot.mapDelta = SlamMap::create();
    SlamMap& delta = *slot.mapDelta;
    variables_.copyMapSubset(map, delta);

    // Still set while the first job is prepared, because submit clears it only after the runner
    // has accepted the job. The lookup avoids a second prior where the copied key frame already
    // carries one.
    if (neverPosted_ && delta.keyFrameCount() > 0) {
      const std::int32_t oldest = delta.keyFrames().begin()->first;
      if (delta.findPoseSource(oldest, PoseSource::INITIAL_INERTIAL_STATE_PRIOR) == nullptr &&
          !parameters_.slam.globalBaNeverGauge) {
        delta.appendPoseSource(oldest)->initKind4();
      }
    }

    // Reset first, so that a reused slot does not hold on to an earlier job's frames.
    slot.frameSet = nullptr;
    if (map.keyFrameCount() > 0 && delta.keyFrameCount() > 0 &&
        map.keyFramesReversed().begin()->first == delta.keyFramesReversed().begin()->first) {
      slot.frameSet = frameInput.sharedFrameSet;
    }

    for (const auto& [id, record] : pendingGlobalPoses) {
      if (delta.findKeyFrame(id, false) == nullptr) continue;
      delta.appendPoseSource(id)->initFrom(record);
    }
    // Empties the whole record, including poses whose key frame was not copied into this job.
    pendingGlobalPoses.clear();

    const VariableKey newest{VariableKind::KEY_FRAME, lastSubmittedKeyFrame_};
    slot.pairs.clear();
    // Added at once, not only at the merge, so the mapper's window keeps this key frame while its
    // job is under way.
    merged_.insert(newest);
    slot.pairs.insert(newest);
    if (parameters_.slam.mappingPermanentMarginalization) protectSharingKeyFrames(map, slot.pairs);
  }

  // The older merged key frames, newest first, that share enough map points with the newest
  // submitted one, while the job keeps fewer than W - D - 1.
  void protectSharingKeyFrames(SlamMap& map, VariableSet& pairs) {
    const odometry::Parameters& parameters = parameters_;
    sharedMapPoints_.clear();
    for (const Observation& observation : map.observationsOf(lastSubmittedKeyFrame_)) {
      sharedMapPoints_.insert(observation.mapPointId);
    }
    olderMergedKeyFrames_.clear();
    for (const VariableKey& key : merged_) {
      if (key.kind != VariableKind::KEY_FRAME || key.id >= lastSubmittedKeyFrame_) continue;
      if (map.findKeyFrame(key.id, false) != nullptr) olderMergedKeyFrames_.insert(key.id);
    }
    // The newest key frame already counts in `pairs`. With a trail length of 10 and an interval of
    // 3 the limit is 6, which leaves room for five older ones; a limit of 1 or less adds none.
    const std::int64_t limit = static_cast<std::int64_t>(parameters.odometry.cameraTrailLength) -
                               parameters.slam.mappingInterval - 1;
    // The set is ascending, so walking it backwards offers the places to the newest key frames
    // first. One that shares too few points is passed over and the search goes on.
    for (auto it = olderMergedKeyFrames_.rbegin(); it != olderMergedKeyFrames_.rend(); ++it) {
      if (static_cast<std::int64_t>(pairs.size()) >= limit) break;
      std::int64_t shared = 0;
      for (const Observation& observation : map.observationsOf(*it)) {
        if (sharedMapPoints_.contains(observation.mapPointId)) ++shared;
      }
      if (shared > parameters.slam.mappingSharedMapPoints) {
        pairs.insert({VariableKind::KEY_FRAME, *it});
      }
    }
  }

  void mergeResult(SlamMap& map, MapperJobResult& result) {
    const odometry::SlamParameters& slam = parameters_.slam;
    if (result.aligned) {
      map.setAligned(true);
      map.updateKeyFramePoses(result.alignment);
    }
    for (const VariableKey& key : result.window) {
      // A missing window key frame ends the merge here: the merged set, the prior and the single
      // key frames stay as they were, and only an alignment has been applied.
      if (map.findKeyFrame(key.id, false) != nullptr) continue;
      if (!slam.slamJobSlotsSet) std::fputs("Quorlis WARN: unexpected missing variable\n", stderr);
      return;
    }

    merged_.clear();
    mergedKeyFrameList_.clear();
    merged_.insert(result.window.begin(), result.window.end());
    // The last submission may be newer than this result's window, so its key frame is added to
    // keep it in the mapper's window.
    merged_.insert({VariableKind::KEY_FRAME, lastSubmittedKeyFrame_});
    // Without a marginal window the map keeps the prior it has; with one, the old prior is cleared
    // before the new one is set.
    if (result.marginalWindow) {
      if (map.hasPriorVariables()) map.clearPriorVariables();
      map.setPrior(result.windowPrior, result.window);
    }
    if (result.submap == nullptr) util::fail("unexpected");

    // A job that estimated nothing hands back the states the mapper submitted, which the mapper
    // has refined since: written back and held, they would undo that and pin the window to an
    // older estimate.
    SlamMap& resultMap = *result.submap;
    for (const auto& [id, keyFrame] : resultMap.keyFrames()) {
      const VariableKey key{VariableKind::KEY_FRAME, id};
      if (!slam.mappingDropDetachedKeyFrames) {
        if (!result.reestimated) continue;
        // The spread window takes older key frames of the job's map, which the mapper may have
        // removed since: there is nothing of theirs to update.
        KeyFrame* target = map.findKeyFrame(id, true);
        if (target == nullptr) continue;
        target->pose = keyFrame.pose;
        mergedKeyFrameList_.push_back(key);
        if (resultMap.hasInertialState(id)) map.inertialState(id) = resultMap.inertialState(id);
        continue;
      }
      // In this mode the result's key frames all count as merged, even those whose states are not
      // written back below.
      merged_.insert(key);
      if (map.findKeyFrame(id, true) == nullptr) {
        KeyFrame& added = map.addKeyFrame(id);
        added.assign(keyFrame);
        // A pointer taken over from the job's map would lead to a key frame of that map, not of
        // this one.
        added.previous = nullptr;
        for (const Observation& observation : resultMap.observationsOf(id)) {
          // The mapper may have removed the point since the submission; an observation needs its
          // map point here.
          if (!map.hasMapPoint(observation.mapPointId)) continue;
          map.addObservation(id, observation.mapPointId).assign(observation);
        }
      } else if (!result.reestimated) {
        continue;
      } else {
        map.keyFrame(id, true).pose = keyFrame.pose;
        if (resultMap.hasInertialState(id) && map.hasInertialState(id)) {
          map.inertialState(id) = resultMap.inertialState(id);
        }
        // The result's sources replace the present ones; appending alone would repeat them with
        // each merge.
        map.removeAllPoseSources(id);
        for (const PoseSource& source : resultMap.poseSources(id)) {
          *map.appendPoseSource(id) = source;
        }
      }
      mergedKeyFrameList_.push_back(key);
    }
  }

  // Declared before the job runner, whose initializer reads this copy.
  const odometry::Parameters parameters_;
  std::unique_ptr<MapperJobRunner> jobRunner_;
  VariableSet merged_;
  std::vector<VariableKey> mergedKeyFrameList_;
  bool neverPosted_ = true;
  // The job runner stopped after a job's unrecoverable failure.
  bool stopped_ = false;
  std::int32_t lastSubmittedKeyFrame_ = -1;
  std::int32_t maxSubmittedMapPoint_ = -1;
  std::int32_t skippedSubmissions_ = 0;
  BaProblemVariables variables_;
  absl::flat_hash_set<std::int32_t> submittedMapPoints_;
  absl::flat_hash_set<std::int32_t> sharedMapPoints_;
  std::set<std::int32_t> olderMergedKeyFrames_;
};

}  // namespace

std::unique_ptr<AsyncMapperRunner> AsyncMapperRunner::create(const odometry::Parameters& parameters,
                                                             DebugSink* debugSink) {
  return create(parameters, createMappingJob(parameters, debugSink));
}

std::unique_ptr<AsyncMapperRunner> AsyncMapperRunner::create(const odometry::Parameters& parameters,
                                                             std::unique_ptr<MapperJob> job) {
  return std::make_unique<AsyncMapperRunnerImpl>(parameters, std::move(job));
}

}  // namespace slam
