#include "odometry/core/internal/visual_frame_step.h"

#include "odometry/core/coordinate_transformer.h"
#include "odometry/core/ekf_odometry.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/frame_decision.h"
#include "odometry/core/lidar_input.h"
#include "odometry/core/slam_bridge.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/initialization/ekf_init.h"
#include "odometry/modules/visual_stationarity_detector.h"
#include "odometry/modules/visualization_sink.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/visual_update_debug.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/errors.h"
#include "util/quantile_estimator.h"

namespace odometry {

VisualFrameStep::VisualFrameStep(OdometrySession& session, Ekf& filter, FrameTrail& frameTrail,
                                 EkfPoseTrail& poseTrail, LidarInput& lidarInput,
                                 CoordinateTransformer* coordinateTransformer,
                                 util::QuantileEstimator& frameRate)
    : session_(session),
      filter_(filter),
      frameTrail_(frameTrail),
      poseTrail_(poseTrail),
      lidarInput_(lidarInput),
      coordinateTransformer_(coordinateTransformer),
      frameRate_(frameRate),
      visualUpdate_(VisualUpdate::create(session.parameters)),
      trackingStage_(FeatureTrackingStage::create(session.parameters)),
      visualStationarityDetector_(session.parameters.tracker.detectVisualStationarity
                                      ? VisualStationarityDetector::create(session.parameters)
                                      : nullptr) {
  const OdometryParameters& odometry = session.parameters.odometry;
  if (odometry.useEkfInit && odometry.visualUpdateEnabled) {
    ekfInit_ = EkfInit::create(session.parameters);
  }
}

VisualFrameStep::~VisualFrameStep() = default;

void VisualFrameStep::setVisualizationSink(VisualizationSink* sink) {
  if (ekfInit_) ekfInit_->setSharedObject(sink);
  visualUpdate_->setVisualizationSink(sink);
  trackingStage_->setVisualizationSink(sink);
}

void VisualFrameStep::addGyroscopeSample(double time, const Eigen::Vector3d& gyroscope) {
  if (ekfInit_ && !ekfInit_->isDone()) ekfInit_->addGyroscopeSample(time, gyroscope);
}

void VisualFrameStep::track(const std::shared_ptr<tracker::FrameSet>& frameSet,
                            TrackingResult& out) {
  frameSet->selectInputFrames(cameraFrames_);
  depthHint_.reset();
  poseTrail_.updateObservationPoses(cameraFrames_);
  trackingStage_->track(poseTrail_, frameSet, depthHint_, out);
}

VisualFrameStep::Outcome VisualFrameStep::process(const SyncedSample& sample,
                                                  const std::shared_ptr<void>& passThrough,
                                                  const TrackingResult* tracked, SlamBridge* bridge,
                                                  Output& output) {
  const OdometryParameters& odometry = session_.parameters.odometry;
  const std::shared_ptr<tracker::FrameSet>& frameSet = sample.frameSet;
  const double t = sample.imu.time;
  FrameTrail& trail = frameTrail_;
  TrackingStatus& status = *session_.trackingStatus;
  VisualizationSink* sink = session_.sink();
  Outcome outcome;
  visualPoints_.clear();
  VisualUpdateDebug* debug = nullptr;
  if (frameSet->debugRecord) {
    std::shared_ptr<VisualUpdateDebug>& record = frameSet->debugRecord->visualUpdate;
    if (!record) record = std::make_shared<VisualUpdateDebug>();
    debug = record.get();
  }

  util::checkConsistency(trail.frameCount() > 0, 1905);
  trail.setNewestFrame(frameSet->sequenceNumber, t, frameSet->frameTime);
  if (sink != nullptr) sink->addFrameSet(t, poseTrail_, frameSet, passThrough);
  // An unchanged image stands for the frame it equals only while that frame's visual update held
  // the filter. Otherwise (a black or featureless view) skipping it would hide the missing
  // updates from the tracking status while the IMU alone carries the estimate away.
  if (visualStationarityDetector_ &&
      !visualStationarityDetector_->processFrame(frameSet, trail, *trackingStage_) &&
      lastUsedCount_ > 0) {
    return outcome;
  }
  outcome.wasTracking = status.isTrackingOrDegraded();
  if (!frameSet->hasUsableInput()) return outcome;
  outcome.processed = true;
  frameSet->selectInputFrames(cameraFrames_);
  util::checkConsistency(!cameraFrames_.empty(), 1906);
  if (cameraFrames_[0] != nullptr && coordinateTransformer_) {
    coordinateTransformer_->cameraTransform = cameraFrames_[0]->imuToCamera();
    coordinateTransformer_->cameraTransformSet = true;
  }
  if (odometry.frameGapLimit > 0.0 && lastFrameTimeSet_ &&
      frameSet->time - lastFrameTime_ > odometry.frameGapLimit) {
    trail.pruneLostTracks(false);
  }
  lastFrameTimeSet_ = true;
  lastFrameTime_ = frameSet->time;

  if (tracked != nullptr) {
    depthHint_.reset();
    poseTrail_.updateObservationPoses(cameraFrames_);
    trackingResult_ = *tracked;
  } else {
    track(frameSet, trackingResult_);
  }
  lidarInput_.addFeatureDepths(*frameSet, cameraFrames_, trackingResult_.tracks);
  outcome.motion = trackingResult_.motionClass;

  if (odometry.visualZeroVelocityUpdate && trackingResult_.stationaryLong &&
      trackingResult_.frameInterval > 0.0) {
    const double r = 1.0 / trackingResult_.frameInterval;
    filter_.updateZeroVelocity(r * odometry.visualZeroVelocityVariance);
    if (odometry.visualZeroRotationVariance > 0.0) {
      filter_.updateGyroscopeBias(sample.imu.gyroscope, r * odometry.visualZeroRotationVariance);
    }
    filter_.normalizeQuaternions(true);
  }

  const FrameDecision decision =
      decideFrame(frameSet->sequenceNumber, odometry.visualUpdateInterval, trail.frameCount(),
                  trackingResult_.motionClass, lastUsedCount_, slamRequestMade_);
  FramePathInputs pathInputs;
  pathInputs.visualUpdateEnabled = odometry.visualUpdateEnabled;
  pathInputs.filterStationary = filter_.isStationary();
  pathInputs.trailFrames = trail.frameCount();
  pathInputs.cameraTrailLength = odometry.cameraTrailLength;
  pathInputs.hasSlamBridge = bridge != nullptr;
  pathInputs.slamReady = bridge && bridge->slamReady();
  const FramePath path = chooseFramePath(pathInputs);
  if (path == FramePath::UPDATE) {
    updatePath(decision, frameSet, t, bridge, output, debug);
  } else {
    status.updateState(trackingResult_, t);
  }

  bool frameUsable = true;
  if (path == FramePath::UPDATE || path == FramePath::ADD_WITHOUT_UPDATE) {
    const int removed = trail.addFrame(frameSet->sequenceNumber, t, frameSet->frameTime);
    filter_.addCameraPose(removed - 1);
  } else {
    frameUsable = decision.keepPrevious;
  }

  if (bridge && path != FramePath::NOTHING) {
    bool lost = false;
    outcome.slamResult = bridge->processFrame(
        sample.imu.gyroscope, filter_, trail, poseTrail_, session_.globalPoseFusion.get(),
        *visualUpdate_, status.outputStatus(), frameSet, sample.lidarSamples, cameraFrames_,
        trackingResult_, frameUsable, slamRequestMade_, lost);
    if (lost) status.setLost(t);
    outcome.slamAligned = outcome.slamResult && bridge->slamReady() && bridge->isFilterCouplingOn();
  }

  if (debug != nullptr) fillDebugRecord(*debug, bridge, sink);
  return outcome;
}

bool VisualFrameStep::addVpsSample(const VpsSample& sample) {
  return visualUpdate_->addVpsSample(filter_, frameTrail_, cameraFrames_, sample, nullptr) == 0;
}

bool VisualFrameStep::viewUnchanged() const {
  return visualStationarityDetector_ && visualStationarityDetector_->lastViewUnchanged();
}

void VisualFrameStep::updatePath(const FrameDecision& decision,
                                 const std::shared_ptr<tracker::FrameSet>& frameSet, double t,
                                 const SlamBridge* bridge, Output& output,
                                 VisualUpdateDebug* debug) {
  const OdometryParameters& odometry = session_.parameters.odometry;
  FrameTrail& trail = frameTrail_;
  TrackingStatus& status = *session_.trackingStatus;
  const bool doUpdate = decision.doUpdate;
  if (!decision.keepPrevious && trail.frameCount() > 1) {
    trail.removeSecondNewestFrame();
    filter_.removeNewestCameraPose();
  }
  VisualUpdate::prepareTracks(trail, trackingResult_.tracks, output.focalLength, candidates_,
                              cameraFrames_, session_.parameters, debug);
  bool countsReady = false;
  if (viewUnchanged()) {
    // The same images as before: tracks that cannot have moved measure nothing (with a view of
    // texture that never moves, they turn the estimate by its own drift). Counted as a frame
    // without accepted updates, so that a frozen view ends in LOST.
    updateCounts_.clear();
    countsReady = true;
  } else {
    // The visual update runs from the first frame; while the stereo initialiser anchors the first
    // frames its pose measurement follows the update. Taken in turn, the tracks met a trail that
    // ten pose measurements alone had built: the first update moved the pose by 200 times its
    // spread (on one start, a single accepted track turned the tilt by 120 mrad), the next back.
    // The first update that accepts tracks stacks them: each is tested against the state the
    // initialiser's poses built, and they correct it together. One track at a time, the first
    // one accepted (inside the 2.5 px outlier gate, applied at the 0.05 px update noise) moved
    // that state by up to 25 times its spread; the near tracks, which fix the translation, then
    // failed the test against the moved state and were rejected for good, the gate grew with
    // each, and the filter kept the wrong motion, TRACKING 0.2 to 13 m off.
    const bool initializing = ekfInit_ && !ekfInit_->isDone() && cameraFrames_[0] != nullptr;
    const TrackStacking stacking =
        initializing && !visualUpdateAccepted_ ? TrackStacking::ALWAYS : TrackStacking::CONFIGURED;
    if (doUpdate || odometry.visualUpdateEveryFrame) {
      updateCounts_.clear();
      visualUpdate_->update(filter_, trail, cameraFrames_, trackingResult_.tracks,
                            bridge ? bridge->slamPoints() : noSlamPoints_,
                            bridge ? bridge->trackToSlamPoint() : noTrackToSlamPoint_,
                            visualPoints_, doUpdate, status.isTracking(), stacking, DistanceHint(),
                            candidates_, updateCounts_, debug);
      if (updateCounts_.accepted > 0) visualUpdateAccepted_ = true;
      for (int id : updateCounts_.rejectedTrackIds) trackingStage_->rejectTrack(id);
      countsReady = true;
    }
    if (initializing) {
      const bool anchored = ekfInit_->processFrame(filter_, trail, *cameraFrames_[0]->camera,
                                                   trackingResult_.tracks, cameraFrames_,
                                                   *frameSet);
      // The initialiser's counts stand for the frame unless the update alone measured it.
      if (anchored || !countsReady || updateCounts_.accepted == 0) {
        updateCounts_.tested = odometry.ekfInitTrackCount;
        updateCounts_.accepted = anchored ? odometry.ekfInitTrackCount : 0;
      }
      countsReady = true;
    }
  }
  if (doUpdate && countsReady) {
    lastUsedCount_ = updateCounts_.accepted;
    const bool viewLost = viewUnchanged() || trackingResult_.noTrackContinued;
    if (!viewLost && updateCounts_.tested == 0 && updateCounts_.withoutParallax > 0) {
      status.addFrameWithoutParallax(t, frameRate_.quantile());
    } else {
      status.addFrameCounts(updateCounts_.tested, updateCounts_.accepted, t, frameRate_.quantile(),
                            viewLost);
    }
  }
  if (odometry.outputFeaturePoints) {
    lidarInput_.collectFeaturePoints(poseTrail_, trail, cameraFrames_, *frameSet, visualPoints_);
  }
  status.updateState(trackingResult_, t);
}

void VisualFrameStep::fillDebugRecord(VisualUpdateDebug& debug, const SlamBridge* bridge,
                                      VisualizationSink* sink) {
  poseTrail_.updateObservationPoses(cameraFrames_);
  projectPointsToCameras(poseTrail_, cameraFrames_, bridge ? bridge->slamPoints() : noSlamPoints_,
                         debug.slamPointPixels);
  if (bridge) {
    const TrackToSlamPoint& table = bridge->trackToSlamPoint();
    for (const tracker::Feature& track : trackingResult_.tracks) {
      const auto found = table.find(track.id);
      debug.trackSlamPointIndex.push_back(found == table.end() ? -1 : found->second);
    }
  }
  if (sink != nullptr) {
    for (const tracker::CameraFrame* frame : cameraFrames_) {
      debug.cameraFrameData.push_back(frame != nullptr ? std::shared_ptr<const void>(frame->bitmap)
                                                       : nullptr);
    }
  }
}

}  // namespace odometry
