/*
 * Works the mapper's submitted slots into a second map: each delta is merged, retracked, thinned,
 * searched for loops, adjusted and answered with a window of key frames. The steps of run share
 * the one map owned by backend_, and their order matters because later steps read what earlier
 * ones left in it. Besides that map, the protected key frames and the counters that space out loop
 * closing and pose alignment carry over between jobs. Destroying the job hands the same back end
 * to finishMappingRun, which can adjust the map a last time before the output files are written.
 */
#include "slam/vio/mapping_job.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.h"
#include "slam/backend/local_window_selector.h"
#include "slam/backend/map_delta_merge.h"
#include "slam/backend/slam_backend.h"
#include "slam/files/key_frame_json.h"
#include "slam/files/map_files.h"
#include "slam/frames/frame_set_access.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/loops/loop_candidate.h"
#include "slam/loops/loop_closer.h"
#include "slam/map/debug_sink.h"
#include "slam/map/map_point_merger.h"
#include "slam/marginalization/marginalization_runner.h"
#include "slam/vio/debug_map.h"
#include "slam/vio/global_alignment.h"
#include "slam/vio/pose_trail_module.h"
#include "slam/vio/trail_backend.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace slam {
namespace {

// What place recognition reports to the debug sink.
enum JobStatus : std::int32_t {
  PLACE_RECOGNITION_BEGUN = 0,
  LOOP_CLOSURE_REJECTED = 6,
  LOOP_CLOSURE_ACCEPTED = 7,
};
constexpr std::int32_t kVisibilitySearchImage = 4;

void reportFailure(const char* what, const std::string& path, const std::exception& error) {
  std::fprintf(stderr, "Quorlis ERROR: %s %s failed: %s\n", what, path.c_str(), error.what());
}

// The file a failing final adjustment keeps from being written.
const std::string& firstOutputPath(const odometry::SlamParameters& slam) {
  // Tries the map, key frame and calibration paths in that order; the last is returned even when
  // it is empty, so the message may name no file.
  if (!slam.mapSavePath.empty()) return slam.mapSavePath;
  if (!slam.keyFrameJsonPath.empty()) return slam.keyFrameJsonPath;
  return slam.calibrationOutputPath;
}

class MappingJob : public MapperJob {
 public:
  MappingJob(const odometry::Parameters& parameters, DebugSink* debugSink)
      : backend_(TrailBackend::initWithMode(parameters, debugSink, false)),
        mapPointMerger_(MapPointMerger::create(backend_->parameters())),
        loopCloser_(LoopCloser::create(*mapPointMerger_, backend_->parameters(), debugSink)),
        landmarkVisibility_(LandmarkVisibility::create(backend_->parameters(), debugSink)),
        marginalizationRunner_(
            createMarginalizationRunner(backend_->parameters(), protectedKeyFrames_)),
        windowSelector_(LocalWindowSelector::create(backend_->parameters())) {}

  // The body runs while the members are still alive, so the back end can be adjusted and saved
  // here. finishMappingRun catches std::exception around its steps, which matters because an
  // exception leaving a destructor ends the process.
  ~MappingJob() override {
    SlamBackend& core = backend_->core();
    finishMappingRun(*backend_, [&core] {
      BaRequest request;
      request.kind = BaRequest::GLOBAL;
      return core.bundleAdjust(request);
    });
  }

  void run(MapperJobSlot& slot, MapperJobResult& result) override {
    const odometry::SlamParameters& slam = backend_->parameters().slam;
    SlamMap& map = backend_->map();
    // The flags are reset before any early return. result.alignment is written only together with
    // aligned, so it has a meaning for this job only when aligned is true.
    result.stop = false;
    result.failed = false;
    result.aligned = false;
    result.window.clear();

    if (slot.mapDelta != nullptr) mergeDelta(map, *slot.mapDelta);
    // Runs after the merge, so the newest key frame is looked up in the map that already holds the
    // delta.
    const bool retracked = slot.frameSet != nullptr &&
                           backend_->poseTrail().retrackNewestKeyFrame(map, *slot.frameSet);
    bool localBa = slam.localBaEnabled;

    // The slot's pairs replace the set left by the previous job. An empty set skips both the
    // thinning here and the window selection below. A failed thinning returns before the job is
    // counted, so it does not shift the loop-closing rhythm.
    protectedKeyFrames_ = slot.pairs;
    if (!protectedKeyFrames_.empty() && !marginalizationRunner_->reduce(map)) {
      result.failed = true;
      return;
    }

    ++jobCount_;
    bool loopClosed = false;
    bool placeRecognitionRan = false;
    std::int32_t loopKeyFrameId = -1;
    // With an interval of 3, jobs 3, 6 and 9 are due, while jobs 1, 2, 4 and 5 enter this branch
    // and lose their local adjustment even with localBaEnabled. A due job that was not retracked
    // skips place recognition but keeps localBa.
    if (jobCount_ % slam.mappingLoopClosureInterval != 0) {
      localBa = false;
    } else if (retracked) {
      placeRecognitionRan = true;
      loopClosed = closeLoop(map, *slot.frameSet, loopKeyFrameId);
    }

    marginalizationRunner_->cullMapPoints(map, loopClosed);

    // Comes before the adjustment below, which therefore works on the moved poses. Resetting the
    // pointer makes this a one-time step: later jobs find it null.
    std::unique_ptr<GlobalAlignmentModule>& alignment = backend_->globalAlignment();
    if (alignment != nullptr && alignment->update(map) == GlobalAlignmentModule::ALIGNED) {
      const util::Transform transform = alignment->alignment();
      map.updateKeyFramePoses(transform);
      map.setAligned(true);
      result.alignment = transform;
      result.aligned = true;
      alignment.reset();
    }

    if (loopClosed || localBa) {
      if (static_cast<std::int64_t>(map.keyFrameCount()) > slam.mappingSkippedSubmissions) {
        // The count rises before it is compared, so a maxAlignmentKeyFrames of 5 allows four
        // alignPoses calls, at counts 1 to 4. Jobs stopped by the key frame count above use up no
        // attempt.
        ++alignmentCount_;
        if (alignmentCount_ < slam.maxAlignmentKeyFrames) {
          map.alignPoses(false, slam.alignmentParameter);
        }
      }
      BaRequest request;
      // A closed loop with id -1 keeps the request's default kind, just as a plain local
      // adjustment does. keyFrameId points at a local variable of run, which stays alive for the
      // whole call.
      if (loopClosed && loopKeyFrameId >= 0) {
        request.kind = BaRequest::LOOP_CLOSURE;
        request.keyFrameId = &loopKeyFrameId;
      }
      if (backend_->core().bundleAdjust(request) == BA_FAILED) result.failed = true;
    }

    // After a failed adjustment the window stays empty and the protected set keeps the slot's
    // pairs, but the debug map is still published. The set is also kept when the selector sets
    // stop.
    if (!protectedKeyFrames_.empty() && !result.failed) {
      windowSelector_->select(map, protectedKeyFrames_, result);
      if (!result.stop)
        protectedKeyFrames_ = VariableSet(result.window.begin(), result.window.end());
    }

    if (DebugSink* sink = backend_->debugSink()) {
      DebugMapSources sources;
      sources.marginalizationRunner = marginalizationRunner_.get();
      sources.poseTrail = &backend_->poseTrail();
      sources.variables = &protectedKeyFrames_;
      sources.landmarkVisibility = landmarkVisibility_.get();
      sources.loopClosingRan = placeRecognitionRan;
      sources.loopCandidate = placeRecognitionRan ? &loopCandidate_ : nullptr;
      sources.frameSet = slot.frameSet.get();
      publishDebugMap(*sink, map, map.keyFramesReversed().begin()->second,
                      backend_->core().residualLines(), backend_->core().bundleAdjuster(), sources);
    }
    // Cleared only now because the debug sources point at this member; a later job then starts
    // without the old candidate.
    if (placeRecognitionRan) loopCandidate_ = LoopCandidate();
  }

 private:
  // Place recognition on the newest key frame and, with matches, loop closing; whether the loop
  // closed. `loopKeyFrameId` is the key frame the follow-up adjustment holds, -1 for none.
  bool closeLoop(SlamMap& map, const tracker::FrameSet& frameSet, std::int32_t& loopKeyFrameId) {
    const odometry::SlamParameters& slam = backend_->parameters().slam;
    DebugSink* sink = backend_->debugSink();
    loopCandidate_ = LoopCandidate();
    if (sink != nullptr) sink->reportStatus(PLACE_RECOGNITION_BEGUN);
    const KeyFrame& newest = map.keyFramesReversed().begin()->second;
    landmarkVisibility_->detect(map, newest, map.cameras().begin()->second, true,
                                slam.mappingRelocalize, loopCandidate_);
    if (loopCandidate_.matches.empty()) return false;

    if (sink != nullptr && sink->wants(kVisibilitySearchImage)) {
      frameSet.selectInputFrames(frames_);
      if (const util::Bitmap* bitmap = bitmapDataAt(frameSet, 0, frames_)) {
        sink->publishImage(kVisibilitySearchImage,
                           landmarkVisibility_->debugImage(bitmap->getMatConst()));
      }
    }
    // The candidate is looked up by id in the map, and a key frame not found there ends the
    // attempt without a loop. The debug map then gets an empty candidate.
    const KeyFrame* loopKeyFrame = map.findKeyFrame(loopCandidate_.keyFrame->id, false);
    if (loopKeyFrame == nullptr) {
      loopCandidate_ = LoopCandidate();
      return false;
    }
    // Both factors count in key frame ids: a loopCloserLimit of 10 with a mappingInterval of 5
    // gives a largest gap of 50.
    const std::int32_t maxIdGap =
        static_cast<std::int32_t>(slam.loopCloserLimit) * slam.mappingInterval;
    const bool accepted =
        loopCloser_->closeLoop(map, newest, loopKeyFrame->id, nullptr, loopCandidate_.matches,
                               !loopCandidate_.poseGiven, maxIdGap, diagnostics_);
    if (sink != nullptr)
      sink->reportStatus(accepted ? LOOP_CLOSURE_ACCEPTED : LOOP_CLOSURE_REJECTED);
    // An accepted loop counts as closed only if matches remain. A rejected one has its matches
    // cleared, so the debug map shows none. The id is set on rejection too, but run reads it only
    // when the loop closed; a candidate that came with its pose yields -1 instead.
    const bool closed = accepted && !loopCandidate_.matches.empty();
    if (!accepted) loopCandidate_.matches.clear();
    loopKeyFrameId = loopCandidate_.poseGiven && closed ? -1 : loopKeyFrame->id;
    return closed;
  }

  // Declared first because the modules below are created from its parameters; it is therefore also
  // destroyed after them. mapPointMerger_ has to precede loopCloser_ for the same reason.
  std::unique_ptr<TrailBackend> backend_;
  VariableSet protectedKeyFrames_;
  std::unique_ptr<MapPointMerger> mapPointMerger_;
  std::unique_ptr<LoopCloser> loopCloser_;
  std::unique_ptr<LandmarkVisibility> landmarkVisibility_;
  std::unique_ptr<MarginalizationRunner> marginalizationRunner_;
  std::unique_ptr<LocalWindowSelector> windowSelector_;
  LoopCandidate loopCandidate_;
  std::uint64_t jobCount_ = 0;
  std::uint64_t alignmentCount_ = 0;
  LoopDiagnostics diagnostics_;
  FrameList frames_;
};

}  // namespace

std::unique_ptr<MapperJob> createMappingJob(const odometry::Parameters& parameters,
                                            DebugSink* debugSink) {
  // run takes the job count modulo this interval, so zero has to be rejected before a job exists.
  if (parameters.slam.mappingLoopClosureInterval == 0) {
    util::fail("mappingLoopClosureInterval must be at least 1");
  }
  return std::make_unique<MappingJob>(parameters, debugSink);
}

void finishMappingRun(TrailBackend& backend,
                      const std::function<std::uint32_t()>& globalAdjustment) {
  const odometry::Parameters& parameters = backend.parameters();
  const odometry::SlamParameters& slam = parameters.slam;
  if (slam.finalGlobalBa) {
    // Zero iterations go straight to writing. Otherwise the first failure, whether returned or
    // thrown, leaves before the calibration file as well as the map and key frames.
    for (std::int32_t i = 0; i < slam.finalBaIterations; ++i) {
      std::uint32_t result = BA_FAILED;
      try {
        result = globalAdjustment();
      } catch (const std::exception& error) {
        reportFailure("the final bundle adjustment before writing", firstOutputPath(slam), error);
        return;
      }
      if (result == BA_FAILED) {
        std::fputs("Quorlis ERROR: final BA failed, skipping serialization\n", stderr);
        return;
      }
    }
  }
  // From here on each output has its own try block, so a calibration file that cannot be written
  // does not keep the map or the key frames from being saved.
  try {
    backend.core().finishOnlineCalibration();
  } catch (const std::exception& error) {
    reportFailure("writing the calibration result to", slam.calibrationOutputPath, error);
  }
  if (!slam.mapSavePath.empty()) {
    try {
      saveMap(backend.map(), slam.mapSavePath);
    } catch (const std::exception& error) {
      reportFailure("saving the map to", slam.mapSavePath, error);
    }
  }
  if (!slam.keyFrameJsonPath.empty()) {
    try {
      saveKeyFrameJson(backend.map(),
                       Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data()),
                       Eigen::Matrix4d::Identity(), slam.keyFrameJsonPath);
    } catch (const std::exception& error) {
      reportFailure("writing the key frames to", slam.keyFrameJsonPath, error);
    }
  }
}

}  // namespace slam
