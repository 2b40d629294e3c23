/*
 * Carries frames to the SLAM core through three queues and feeds what comes back into the
 * odometry. A frame that qualifies joins candidates_, the pick of a full window moves to
 * delayQueue_, and once submitted it waits in inFlight_ until its result is taken. processFrame
 * drives all three once per frame, submitting due requests before it serves results. An applied
 * result updates the shared CoordinateTransformer, whose transforms later submissions and the
 * converted map points depend on. Without a SLAM object the same call stops early, after handing
 * depth and lidar data to the lidar module.
 */
#include "odometry/core/slam_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <utility>

#include "odometry/core/coordinate_transformer.h"
#include "odometry/core/ekf_odometry.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/lidar_queue.h"
#include "odometry/core/internal/slam_input.h"
#include "odometry/core/lidar_input.h"
#include "odometry/ekf/ekf.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/global_pose_fusion.h"
#include "odometry/modules/global_pose_matching.h"
#include "odometry/modules/visualization_sink.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/visual_update.h"
#include "parameters/parameters.h"
#include "slam/slam.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"

namespace odometry {
namespace {

// The tracking status's output status while tracking.
constexpr int kTracking = static_cast<int>(OutputStatus::TRACKING);
// The debug sink of the SLAM core.
constexpr int kSlamCoreDebugSink = 0;

// Whether the frame set carries something SLAM can make a key frame of: frames the tracker follows
// (images, or feature positions given with the frames), a pre-built tracker image, or keypoints
// with descriptors.
bool offersSlamInput(const tracker::FrameSet& frameSet) {
  return frameSet.hasTrackedFrame() || frameSet.hasFeatureCamera() ||
         frameSet.hasDepthFeatureCamera() || frameSet.images[0] != nullptr ||
         frameSet.hasDescriptorFrames();
}

// A higher priority wins the pick. The input is shared with the session's pool, so dropping a
// losing candidate is enough to let go of it.
struct Candidate {
  int frameNumber;
  float priority;
  std::shared_ptr<slam::Slam::Input> input;
};

// A picked candidate waiting out `delayFrames`. Its input has no trail poses yet; submit fills
// them in when the wait is over.
struct DelayedRequest {
  int frameNumber;
  std::shared_ptr<slam::Slam::Input> input;
};

// What the candidate step decided for one frame.
struct CandidateDecision {
  // A window of one means that a candidate is picked on the very frame that made it.
  unsigned windowSize = 1;
  bool makeCandidate = false;
};

// The frame number is the candidate's own, not that of the later frame on which it was submitted,
// so the age tested in serveResults includes the delay.
struct PendingResult {
  int frameNumber;
  std::shared_ptr<slam::Slam::AsyncResult> completion;
};

class SlamBridgeImpl : public SlamBridge {
 public:
  // singleRequestMode_ reads parameters_, which works because members are initialised in
  // declaration order and parameters_ is declared first.
  SlamBridgeImpl(OdometrySession& session, CoordinateTransformer& transformer,
                 LidarInput& lidarInput)
      : parameters_(session.parameters),
        session_(session),
        transformer_(transformer),
        lidarInput_(lidarInput),
        singleRequestMode_(parameters_.slam.keyframeCandidateInterval == 0) {}

  // Makes the SLAM object and checks that a frame is still in the trail when its result is due.
  void startSlam(const SlamFactory& makeSlam) {
    const SlamParameters& slam = parameters_.slam;
    // processFrame relies on a window above zero: with zero, an empty candidate list would count
    // as full and pickCandidate would read its missing first entry.
    util::checkConsistency(slam.slamCandidateWindowSize > 0, 1962);
    util::checkConsistency(!parameters_.tracker.slamIncompatibleTracker, 1968);
    if (!makeSlam) {
      throw std::invalid_argument("useSlam: no SLAM factory was handed to the odometry");
    }
    slam_ = makeSlam(parameters_, session_.outputProcessor);
    // A delay of 2 and a wait of 3 refuse a trail of 6 (6 <= 6) and accept one of 7. The failure
    // is thrown after slam_ was made; the bridge's destructor then releases it.
    const int trailLength = parameters_.odometry.cameraTrailLength;
    if (static_cast<std::uint32_t>(trailLength) <=
        slam.delayFrames + slam.waitForResultsFrames + 1) {
      util::fail(
          "Invalid SLAM config: odometry.cameraTrailLength (%d) <= slam.delayFrames (%d) + "
          "slam.waitForResultsFrames (%d) + 1",
          trailLength, static_cast<int>(slam.delayFrames),
          static_cast<int>(slam.waitForResultsFrames));
    }
  }

  // Every submitted request is seen through before the SLAM object goes, errors included.
  ~SlamBridgeImpl() override {
    // get() blocks until the result is there, and what it throws is swallowed because a destructor
    // must not let it escape. Requests still in delayQueue_ or candidates_ were never submitted,
    // so there is nothing to wait for.
    for (PendingResult& pending : inFlight_) {
      try {
        pending.completion->future.get();
      } catch (...) {
      }
    }
    inFlight_.clear();
    slam_.reset();
  }

  bool processFrame(const Eigen::Vector3d& gyroscope, Ekf& filter, FrameTrail& frameTrail,
                    EkfPoseTrail& poseTrail, GlobalPoseFusion* globalPoseFusion,
                    VisualUpdate& visualUpdate, int trackingStatus,
                    const std::shared_ptr<tracker::FrameSet>& frameSet,
                    const LidarQueue& lidarSamples,
                    const std::vector<tracker::CameraFrame*>& cameras,
                    const TrackingResult& tracking, bool frameUsable, bool& requestMade,
                    bool& lost) override {
    poseTrail.updateObservationPoses(cameras);
    // The scans of the selected lidar, as long as they start within the filter's trail.
    queueLidarScans(lidarSamples, parameters_.odometry.lidarModel, pendingLidarSamples_);
    // The cut-off is the second to last timed pose: with 10 timed poses, index 8.
    dropLidarScansBefore(filter.cameraPoseTime(filter.timedPoseCount() - 2), pendingLidarSamples_);
    requestMade = false;
    const int frameNumber = frameSet->sequenceNumber;
    // Without SLAM the scans are processed at the filter's current pose into the bridge's own
    // cloud. That pose needs the first camera's imuToCamera, so with no first camera the scans
    // stay queued for a later frame.
    if (!slam_) {
      if (!cameras.empty() && cameras[0] != nullptr) {
        lidarInput_.colourDepthPointCloud(*frameSet, cameras);
        const Eigen::Matrix4d current =
            worldToCamera(filter.position(), filter.orientation(), cameras[0]->imuToCamera());
        lidarInput_.processScan(poseTrail, pendingLidarSamples_, ownPointCloud_, frameNumber,
                                current, -1.0);
      }
      return false;
    }

    // The window size in the decision counts even when this frame is no candidate, since the test
    // for a full window below uses it. The call may also switch the mode and clear candidates_.
    const CandidateDecision decision =
        decideCandidate(*frameSet, tracking, frameUsable, trackingStatus);
    if (decision.makeCandidate) {
      // The source borrows this call's arguments by address, so it must not be kept beyond this
      // block.
      CandidateSource source;
      source.frameSet = &frameSet;
      source.tracking = &tracking;
      source.cameras = &cameras;
      source.filter = &filter;
      source.poseTrail = &poseTrail;
      source.gyroscope = gyroscope;
      source.frameNumber = frameNumber;
      source.windowSize = decision.windowSize;
      std::shared_ptr<slam::Slam::Input> input = session_.slamInputPool->next();
      const float priority = fillCandidate(*input, source, parameters_);
      // Keeps the frame's id in the trail until its request is submitted. The ids of candidates
      // that lose the pick stay until a later request drops everything below its own number.
      frameTrail.pushKeptId(frameNumber);
      candidates_.push_back({frameNumber, priority, std::move(input)});
      requestMade = true;
    }
    handOffToLidarModule(*frameSet, cameras, requestMade);
    // With a window of 4, the fourth candidate triggers the pick on its own frame. After a switch
    // to single request mode, one candidate left waiting matches the window of one and is picked
    // here.
    if (candidates_.size() == decision.windowSize) pickCandidate();

    const SlamParameters& slam = parameters_.slam;
    // With a delay of 3, the request of frame 20 leaves the queue at frame 23. The loop can
    // release several requests at once when frame numbers jump.
    while (!delayQueue_.empty() &&
           frameNumber - delayQueue_.front().frameNumber >= static_cast<int>(slam.delayFrames)) {
      DelayedRequest request = std::move(delayQueue_.front());
      delayQueue_.pop_front();
      // Only lower ids go: if 10, 11 and 12 are kept and 11 is due, 10 is dropped while 11 stays
      // for submit to use.
      frameTrail.dropIdsBelow(request.frameNumber);
      // A request that falls due while tracking is not in the TRACKING state is discarded, not
      // postponed, as it has already left the queue.
      if (trackingStatus == kTracking) {
        submit(request, frameNumber, filter, frameTrail, poseTrail, globalPoseFusion, cameras);
      }
    }
    // Comes after the submissions, so with `waitForResultsFrames` at 0 and blocking results a
    // request is submitted and its result awaited within the same frame. `lost` is written only
    // when a result is examined; otherwise the caller's value stands.
    return serveResults(frameNumber, filter, frameTrail, visualUpdate, cameras, lost);
  }

  bool slamReady() const override { return slamReady_; }

  bool isFilterCouplingOn() const override {
    return parameters_.slam.useSlamMapPoints || parameters_.slam.useSlamMapPointTracks;
  }

  // The next applied result replaces the contents behind these references. Read the points and the
  // track map together, since the map holds indices into the points.
  const std::vector<SlamPoint>& slamPoints() const override { return slamPoints_; }
  const TrackToSlamPoint& trackToSlamPoint() const override { return trackToSlamPoint_; }
  std::shared_ptr<const mapping::MeshData> latestMesh() const override { return latestMesh_; }

  // The sink is taken from the session, not from the argument, so the session must already hold
  // the new one when this is called.
  void setVisualizationSink(VisualizationSink*) override {
    VisualizationSink* sink = session_.sink();
    if (slam_ && sink != nullptr) slam_->setControlValue(sink->slamDebugSink(kSlamCoreDebugSink));
  }

 private:
  CandidateDecision decideCandidate(const tracker::FrameSet& frameSet,
                                    const TrackingResult& tracking, bool frameUsable,
                                    int trackingStatus) {
    const SlamParameters& slam = parameters_.slam;
    CandidateDecision decision;
    if (!offersSlamInput(frameSet)) {
      // A window of one never equals a longer list again: the waiting candidates go (their
      // inputs back to the pool, their kept ids with the next drop).
      if (!singleRequestMode_ && candidates_.size() > 1) candidates_.clear();
      // Nothing sets this back to false: one frame set without SLAM input puts the bridge in
      // single request mode for the rest of its life.
      singleRequestMode_ = true;
      return decision;
    }
    bool roomInWindow = true;
    if (singleRequestMode_) {
      if (frameSet.hasDescriptorFrames()) {
        std::fprintf(stderr, "Quorlis WARN: Switching SLAM mode.\n");
      }
    } else {
      decision.windowSize = slam.slamCandidateWindowSize;
      const int interval = static_cast<int>(slam.keyframeCandidateInterval);
      const int half = static_cast<int>(decision.windowSize / 2);
      // Opens the window half its size early, so that it lies around the wanted interval. With an
      // interval of 6, a window of 4 and frame 20 picked last, candidates start at 20 + (6 - 2) =
      // 24 and, if every frame qualifies, end at 27. The maximum with 0 stops a wide window from
      // reaching back before the last pick. Before any pick, frames from number 1 on qualify.
      const int threshold =
          lastSelectedFrame_ == -1 ? 1 : lastSelectedFrame_ + std::max(0, interval - half);
      if (frameSet.sequenceNumber < threshold) return decision;
      roomInWindow = candidates_.size() < decision.windowSize;
    }
    // Zero turns the limit off. The count covers submitted requests only, not those still in
    // delayQueue_.
    const unsigned limit = slam.slamInFlightLimit;
    // A frame without tracks (the tracker's first frames only detect) gives SLAM a key frame that
    // shares no map point with the next ones. As the first key frame, which SLAM never drops, it
    // keeps a resting device's map from ever tracking: each later key frame is linked only to
    // its predecessor, which gives way to it.
    decision.makeCandidate = frameUsable && !tracking.tracks.empty() && roomInWindow &&
                             trackingStatus == kTracking &&
                             (limit == 0 || limit >= inFlight_.size());
    return decision;
  }

  void handOffToLidarModule(const tracker::FrameSet& frameSet,
                            const std::vector<tracker::CameraFrame*>& cameras, bool requestMade) {
    // `requestMade` means that the frame became a candidate, so stereo depth is also computed for
    // candidates that later lose the pick.
    if (requestMade) {
      const TrackerParameters& tracker = parameters_.tracker;
      if (parameters_.slam.slamStereoDepth &&
          (tracker.computeStereoPointCloud || tracker.computeStereoDepth)) {
        lidarInput_.computeStereoDepth(frameSet);
      }
      lidarInput_.colourDepthPointCloud(frameSet, cameras);
    } else if (parameters_.slam.slamColorEveryFrame) {
      lidarInput_.colourDepthPointCloud(frameSet, cameras);
    }
  }

  // The candidate whose tracks move least; the earliest of equals.
  void pickCandidate() {
    std::size_t best = 0;
    // The strict comparison keeps the earlier of equals: priorities 0.2, 0.7, 0.7 give index 1.
    // The list must not be empty.
    for (std::size_t k = 1; k < candidates_.size(); ++k) {
      if (candidates_[k].priority > candidates_[best].priority) best = k;
    }
    // Only the input is moved out; the candidate's frame number is still intact for the next line.
    delayQueue_.push_back({candidates_[best].frameNumber, std::move(candidates_[best].input)});
    lastSelectedFrame_ = candidates_[best].frameNumber;
    candidates_.clear();
  }

  void submit(DelayedRequest& request, int frameNumber, const Ekf& filter,
              const FrameTrail& frameTrail, EkfPoseTrail& poseTrail,
              GlobalPoseFusion* globalPoseFusion,
              const std::vector<tracker::CameraFrame*>& cameras) {
    slam::Slam::Input& input = *request.input;
    // at(0) throws on an empty camera list, while a null first camera falls back to the
    // transformer's camera transform.
    const tracker::CameraFrame* first = cameras.at(0);
    const Eigen::Matrix4d imuToCamera =
        first != nullptr ? first->imuToCamera() : transformer_.cameraTransform;
    // The poses are read now, not when the candidate was made, so they include what the filter has
    // corrected during the delay. With no pose found the request ends here and never enters
    // inFlight_.
    fillTrailPoses(input, frameNumber, filter, frameTrail, transformer_, imuToCamera, parameters_);
    if (input.trailPoses.empty()) return;
    input.odometryToOutput = transformer_.odometryToSlam;
    // Points into the input, so it must not be used once the input is moved into SLAM at the end.
    const slam::Slam::TrailPose& newest = input.trailPoses.front();

    // Inputs come from a pool, so the cloud is emptied even when no scan is waiting; otherwise
    // points of an earlier request could go along.
    input.lidarCloud.points.clear();
    input.lidarCloud.normals.clear();
    input.lidarCloud.colors.clear();
    input.lidarCloud.mean.setZero();
    if (!pendingLidarSamples_.empty()) {
      poseTrail.updateObservationPoses(cameras);
      lidarInput_.processScan(poseTrail, pendingLidarSamples_, input.lidarCloud, newest.frameNumber,
                              newest.cameraPose, newest.time);
    }
    if (globalPoseFusion != nullptr) {
      GlobalPoseSample sample;
      if (globalPoseFusion->popSampleUpTo(newest.time, sample)) {
        GlobalPoseMatchInput match;
        match.sample = &sample;
        match.trail = &poseTrail;
        match.keepImuFrame = false;
        match.cameraFrames = &cameras;
        match.parameters = &parameters_;
        input.globalPoseMatch = matchGlobalPoseToTrail(match);
      }
    }
    inFlight_.push_back({request.frameNumber, slam_->submit(std::move(request.input))});
  }

  // Takes the due results, applies the oldest and drops the others; true when one was applied.
  bool serveResults(int frameNumber, Ekf& filter, FrameTrail& frameTrail,
                    VisualUpdate& visualUpdate, const std::vector<tracker::CameraFrame*>& cameras,
                    bool& lost) {
    const SlamParameters& slam = parameters_.slam;
    const int due = static_cast<int>(slam.delayFrames + slam.waitForResultsFrames);
    bool applied = false;
    while (!inFlight_.empty()) {
      const PendingResult& front = inFlight_.front();
      // Polls without waiting and stops at the first result that is not ready, so results are
      // taken in submission order even if a later one finishes first.
      if (slam.nonBlockingSlamResults) {
        const auto state = front.completion->future.wait_for(std::chrono::seconds(0));
        if (state != std::future_status::ready) break;
      } else if (frameNumber - front.frameNumber < due) {
        break;
      }
      // Taken off the queue before its future is read: should that throw, the entry is gone and
      // the destructor does not meet it again.
      PendingResult taken = std::move(inFlight_.front());
      inFlight_.pop_front();
      // A result that matches no frame of the trail counts as not applied, so the next due one
      // gets its turn. Once one is applied, the other due results are dropped unread.
      if (!applied) applied = applyResult(taken, filter, frameTrail, visualUpdate, cameras, lost);
    }
    return applied;
  }

  bool applyResult(PendingResult& pending, Ekf& filter, FrameTrail& frameTrail,
                   VisualUpdate& visualUpdate, const std::vector<tracker::CameraFrame*>& cameras,
                   bool& lost) {
    // Blocks until SLAM is done, and passes on an exception stored in the future.
    const std::shared_ptr<slam::Slam::Result> result = pending.completion->future.get();
    // Set before the matching, so a loss is reported even when the rest of the result is
    // discarded.
    lost = result->lost;
    resultMatches_.clear();
    matchedFrameIds_.clear();
    // Pairs key frames with trail entries by frame id. If the result holds frames 12, 20 and 24
    // and 12 has left the trail, the first match is frame 20 with result index 1.
    for (std::size_t i = 0; i < result->keyFrames.size(); ++i) {
      const int frameId = result->keyFrames[i].frameId;
      const int index = frameTrail.indexOfFrame(frameId);
      if (index < 0) continue;
      resultMatches_.push_back({index, static_cast<std::int64_t>(i), frameId});
      matchedFrameIds_.push_back(frameId);
    }
    // Leaving here keeps the ready flag, mesh, map points and transform of the last applied
    // result.
    if (resultMatches_.empty()) return false;
    slamReady_ = result->ready;

    const SlamParameters& slam = parameters_.slam;
    // Runs before the transform update below, which therefore reads the filter's poses after this
    // correction.
    if ((slam.useSlamMapPoints || slam.useSlamMapPointTracks) &&
        slam.slamCouplingMode != SlamCouplingMode::NONE) {
      visualUpdate.applySlamResult(filter, frameTrail, cameras, *result, resultMatches_);
      frameTrail.setSlamFrameIds(matchedFrameIds_);
    }

    // Both poses are of the first key frame found in the trail: the result's own first key frame
    // may have left the trail already when results are taken as they come.
    util::checkConsistency(transformer_.cameraTransformSet, 1963);
    // Until SLAM calls its results ready (by default once its map has tracked a key frame) its
    // key frames stand on the odometry's own motions between them, as the odometry sent them,
    // without the corrections the filter makes later: tying the map frame to them would only
    // add that drift.
    if (result->ready) {
      const SlamFrameMatch& match = resultMatches_.front();
      // The trail index is one ahead of the filter's camera pose index: trail entry 3 is camera
      // pose 2.
      const int pose = match.frameTrailIndex - 1;
      const Eigen::Matrix4d odometryPose =
          worldToCamera(filter.cameraPosePosition(pose), filter.cameraPoseOrientation(pose),
                        transformer_.cameraTransform);
      const Eigen::Matrix4d& slamPose =
          result->keyFrames.at(static_cast<std::size_t>(match.resultIndex)).cameraPose;
      transformer_.updateFromSlam(odometryPose, slamPose);
    }

    // A result without a mesh leaves the previous one in place.
    if (result->mesh) {
      latestMesh_ = result->mesh;
      if (VisualizationSink* sink = session_.sink()) sink->addMesh(latestMesh_);
    }

    trackToSlamPoint_.clear();
    slamPoints_.clear();
    // Read after updateFromSlam, so the points of a ready result use the new transform; those of a
    // result not yet ready use the one already in force.
    const Eigen::Matrix4d& A = transformer_.slamToOdometry;
    for (std::size_t k = 0; k < result->mapPoints.size(); ++k) {
      const slam::Slam::Result::MapPoint& point = result->mapPoints[k];
      // A negative track id means no track. The index k is right only because every map point adds
      // exactly one entry to slamPoints_; skipping one in this loop would shift the later indices.
      // If a track id occurs twice, the later point wins.
      if (point.trackId >= 0) trackToSlamPoint_[point.trackId] = static_cast<int>(k);
      SlamPoint converted;
      converted.id = point.id;
      converted.trackId = point.trackId;
      // Rotates, then shifts: with no rotation and a shift of (1, 0, 0), the point (2, 0, 5)
      // becomes (3, 0, 5).
      converted.position = A.topLeftCorner<3, 3>() * point.position + A.topRightCorner<3, 1>();
      slamPoints_.push_back(converted);
    }
    return true;
  }

  const Parameters& parameters_;
  OdometrySession& session_;
  CoordinateTransformer& transformer_;
  LidarInput& lidarInput_;
  // Null when `useSlam` is off.
  std::unique_ptr<slam::Slam> slam_;
  bool singleRequestMode_;
  // The frame of the last pick, from which the next window's start is counted; -1 before the first
  // pick.
  int lastSelectedFrame_ = -1;
  std::vector<SlamPoint> slamPoints_;
  std::shared_ptr<const mapping::MeshData> latestMesh_;
  TrackToSlamPoint trackToSlamPoint_;
  std::deque<DelayedRequest> delayQueue_;
  std::vector<Candidate> candidates_;
  std::deque<PendingResult> inFlight_;
  bool slamReady_ = false;
  // Receives processed scans only when there is no SLAM object; otherwise they go into the
  // request's own cloud.
  PointCloudRecord ownPointCloud_;
  // Refilled for each result, in step with matchedFrameIds_: entry i of both belongs to the same
  // key frame.
  std::vector<SlamFrameMatch> resultMatches_;
  std::vector<int> matchedFrameIds_;
  // Carries scans from frame to frame until they are processed or fall behind the cut-off in
  // processFrame.
  LidarQueue pendingLidarSamples_;
};

}  // namespace

std::unique_ptr<SlamBridge> createSlamBridge(OdometrySession& session,
                                             CoordinateTransformer& transformer,
                                             LidarInput& lidarInput, const SlamFactory& makeSlam) {
  auto bridge = std::make_unique<SlamBridgeImpl>(session, transformer, lidarInput);
  // `makeSlam` may be empty when `useSlam` is off, as it is not looked at then; with it on, an
  // empty one throws.
  if (session.parameters.slam.useSlam) bridge->startSlam(makeSlam);
  return bridge;
}

SlamBridgeFactory slamBridgeFactory(SlamFactory makeSlam) {
  // The closure owns the SLAM factory, so it can be called for several bridges after the argument
  // is gone.
  return [makeSlam = std::move(makeSlam)](
             OdometrySession& session, CoordinateTransformer& transformer, LidarInput& lidarInput) {
    return createSlamBridge(session, transformer, lidarInput, makeSlam);
  };
}

}  // namespace odometry
