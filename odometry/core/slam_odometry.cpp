#include "odometry/core/slam_odometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/internal/lidar_queue.h"
#include "odometry/core/internal/sink_motion.h"
#include "odometry/core/internal/start_gate.h"
#include "odometry/core/lidar_input.h"
#include "odometry/core/output_pose_trail.h"
#include "odometry/core/tracking_status.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/global_pose_fusion.h"
#include "odometry/modules/point_cloud_record.h"
#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"
#include "slam/vio_mapper.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"

namespace odometry {
namespace {

constexpr int kNoOutput = 0;
constexpr int kOutput = 1;
// A reset orientation with every component this close to zero means "none".
constexpr double kUnsetOrientation = 1e-12;

bool isUnset(const Eigen::Vector4d& orientation) {
  return (orientation.array().abs() <= kUnsetOrientation).all();
}

slam::PoseSampleMaybeWgs toMapperSample(const GlobalPoseSample& sample) {
  slam::PoseSampleMaybeWgs out;
  out.time = sample.time;
  out.position = sample.position;
  out.orientation = sample.orientation;
  out.positionCovariance = sample.positionCovariance;
  out.orientationVariance = sample.orientationVariance;
  out.source = sample.kind;
  return out;
}

// Everything that survives a rebuild of the back end.
struct SlamOdometryState {
  SlamOdometryState(const Parameters& parameters, MapperOutputSink* outputSink,
                    VioMapperFactory mapperFactory)
      : parameters(parameters), outputSink(outputSink), mapperFactory(std::move(mapperFactory)) {}

  VisualizationSink* sink() const {
    return visualizationSink != nullptr ? visualizationSink->get() : nullptr;
  }

  const Parameters& parameters;
  MapperOutputSink* outputSink;
  VioMapperFactory mapperFactory;
  // The host's holder (not owned); null until set.
  const std::shared_ptr<VisualizationSink>* visualizationSink = nullptr;
  // Last reset or last tracked pose; an all-zero orientation means none.
  Eigen::Vector3d priorPosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d priorOrientation = Eigen::Vector4d::Zero();
  // The mapper's input, and what it points to.
  slam::VioFrameInput frameInput;
  std::shared_ptr<const tracker::FrameSet> frameSet;
  tracker::TrackCullingOutput tracks;
  PointCloudRecord lidarCloud;
  Output lastOutput;
  TrackingResult trackingResult;
  // Always empty here: the tracking stage predicts from the trail.
  std::optional<double> depthHint;
  std::vector<tracker::CameraFrame*> selectedFrames;
  // Tracks of the tracking result, features of the output.
  std::array<std::int32_t, 2> statusCounts{};
  // Scans waiting for a frame, oldest first.
  LidarQueue lidarQueue;
};

// The mapper's view of the host's sink.
class SinkDebugHub : public slam::DebugHub {
 public:
  explicit SinkDebugHub(const SlamOdometryState& state) : state_(state) {}

  slam::DebugSink* debugSink(std::int32_t index) override {
    VisualizationSink* sink = state_.sink();
    return sink != nullptr ? sink->slamDebugSink(index) : nullptr;
  }

 private:
  const SlamOdometryState& state_;
};

class SlamOdometryImpl : public SlamOdometry {
 public:
  explicit SlamOdometryImpl(std::unique_ptr<SlamOdometryState> state)
      : state_(std::move(state)),
        debugHub_(*state_),
        trackingStage_(FeatureTrackingStage::create(state_->parameters)),
        poseTrail_(OutputPoseTrail::create(state_->parameters)),
        lidarInput_(LidarInput::create(state_->parameters)),
        globalPoseFusion_(state_->parameters.odometry.useGlobalPoseFusion
                              ? GlobalPoseFusion::create(state_->parameters, false)
                              : nullptr),
        trackingStatus_(TrackingStatus::create(state_->parameters)) {
    if (StartGate::applies(state_->parameters)) {
      startGate_ = std::make_unique<StartGate>(state_->parameters, 0.0);
    }
    if (VisualizationSink* sink = state_->sink()) giveSinkToModules(sink);
  }

  void setVisualizationSink(const std::shared_ptr<VisualizationSink>& holder) override {
    state_->visualizationSink = &holder;
    giveSinkToModules(holder.get());
  }

  std::string statusText() override {
    const SlamOdometryState& s = *state_;
    const Output& last = s.lastOutput;
    std::ostringstream text;
    if (last.status == static_cast<std::int32_t>(OutputStatus::INITIALIZING)) {
      text << "UNINITIALIZED";
    } else {
      text << "KFs " << last.poseTrailSize() + 1 << ", MPs "
           << (last.features ? static_cast<long>(last.features->size()) : -1L) << ", t "
           << last.time << ", quality " << trackingStatus_->stateName();
    }
    text << ", frame " << s.frameInput.frameNumber << ", KPs " << s.tracks.features.size();
    return text.str();
  }

  int process(const SyncedSample& sample, const std::vector<GlobalPoseSample>& poses, const void*,
              const EnuOrigin& origin, const std::shared_ptr<void>& passThrough,
              Output& output) override {
    if (!startGate_ || startGate_->decided()) return processStep(sample, poses, nullptr, output);
    if (followingStart_) return followStart(sample, poses, output);
    if (startGate_->passes(sample)) {
      // The mapper starts at its first frame, often before a sample could show motion: it starts
      // at rest, and again from the moving start should the frames after show it moving.
      followingStart_ = sample.frameSet != nullptr;
      return followingStart_ ? followStart(sample, poses, output)
                             : processStep(sample, poses, nullptr, output);
    }
    const TrackingResult* tracking = nullptr;
    if (startGate_->wantsTracks(sample)) {
      SlamOdometryState& s = *state_;
      s.depthHint.reset();
      trackingStage_->track(*poseTrail_, sample.frameSet, s.depthHint, heldTracking_);
      tracking = &heldTracking_;
    }
    if (!startGate_->add(sample, poses, origin, passThrough, tracking)) return kNoOutput;
    if (startGate_->moving()) startMoving();
    int result = kNoOutput;
    for (const StartGate::Step& step : startGate_->takeSteps()) {
      result =
          processStep(step.sample, step.poses, step.tracking ? &*step.tracking : nullptr, output);
    }
    return result;
  }

  // A step of a mapper started at rest while the moving start may still find the device moving;
  // then the mapper starts again at the output pose, from the moving start's motion.
  int followStart(const SyncedSample& sample, const std::vector<GlobalPoseSample>& poses,
                  Output& output) {
    const int result = processStep(sample, poses, nullptr, output);
    const MovingStart::Verdict verdict =
        startGate_->follow(sample, result == kOutput ? &state_->trackingResult : nullptr);
    if (verdict == MovingStart::Verdict::MOVING) {
      state_->priorPosition = output.getPosition();
      state_->priorOrientation = output.getOrientation();
      startMoving();
      mapper_.reset();
    }
    return result;
  }

  // One synchronised step; a frame's tracks are given when the start gate had it tracked already.
  int processStep(const SyncedSample& sample, const std::vector<GlobalPoseSample>& poses,
                  const TrackingResult* tracked, Output& output) {
    SlamOdometryState& s = *state_;
    // Global poses reach the mapper only as the sample kept for a frame.
    if (globalPoseFusion_) {
      for (const GlobalPoseSample& pose : poses) globalPoseFusion_->keepSample(pose, *poseTrail_);
    }
    lastSampleTime_ = sample.imu.time;
    if (!mapper_) createMapper();

    std::array<double, 3> predictedPosition{};
    std::array<double, 4> predictedOrientation{};
    if (!mapper_->addImuSample(imuSample(sample), predictedPosition, predictedOrientation)) {
      return kNoOutput;
    }
    startMotionPending_ = false;
    util::checkConsistency(sample.frameSet != nullptr, 1921);
    const std::shared_ptr<tracker::FrameSet>& frameSet = sample.frameSet;
    trackFrame(frameSet, Eigen::Vector3d(predictedPosition.data()),
               Eigen::Vector4d(predictedOrientation.data()), tracked);
    fillMapperInput(frameSet, sample.lidarSamples);
    if (!mapper_->update(s.frameInput, output)) return kNoOutput;
    completeOutput(sample, *frameSet, output);
    return kOutput;
  }

  bool isWaitingForInit() const override { return false; }

  void addInitPose(const InitialPose&) override {}

  void computeOutputAt(Output&, bool, double t) override {
    std::fprintf(stderr, "Quorlis WARN: ignoring trigger %g\n", t);
  }

  void resetPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                 bool) override {
    if (isUnset(orientation)) return;
    state_->priorPosition = position;
    state_->priorOrientation = orientation;
  }

  std::unique_ptr<SlamOdometryState> releaseState() { return std::move(state_); }

  // A successor starts again at once, as its predecessor's state says.
  void endStartGate() { startGate_.reset(); }

 private:
  void giveSinkToModules(VisualizationSink* sink) {
    lidarInput_->setVisualizationSink(sink);
    trackingStage_->setVisualizationSink(sink);
  }

  // The mapper's first key frame starts from the moving start's motion (see imuSample), its
  // levelled orientation turned to a carried heading when there is one.
  void startMoving() {
    SlamOdometryState& s = *state_;
    const MovingStart::State start =
        isUnset(s.priorOrientation) ? startGate_->movingState()
                                    : startGate_->movingState().withHeadingOf(s.priorOrientation);
    startVelocity_ = start.velocity;
    startGyroscopeBias_ = start.gyroscopeBias;
    s.priorOrientation = start.orientation;
    startMotionPending_ = true;
  }

  void createMapper() {
    SlamOdometryState& s = *state_;
    if (s.mapperFactory) {
      mapper_ =
          s.mapperFactory(s.parameters, s.outputSink, s.sink() != nullptr ? &debugHub_ : nullptr);
    }
    if (!mapper_) util::fail("%s", "unsupported in the build");
  }

  slam::VioImuSample imuSample(const SyncedSample& sample) const {
    const SlamOdometryState& s = *state_;
    slam::VioImuSample out;
    out.time = sample.imu.time;
    out.hasFrame = sample.frameSet != nullptr ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
      out.gyroscope[i] = static_cast<float>(sample.imu.gyroscope[i]);
      out.accelerometer[i] = static_cast<float>(sample.imu.accelerometer[i]);
      out.position[i] = s.priorPosition[i];
    }
    const Eigen::Vector4d& q = s.priorOrientation;
    out.orientation = slam::sampleOrientationFromReset({q(0), q(1), q(2), q(3)});
    if (startMotionPending_) {
      out.hasMotion = 1;
      for (int i = 0; i < 3; ++i) {
        out.velocity[i] = startVelocity_[i];
        out.gyroscopeBias[i] = startGyroscopeBias_[i];
      }
    }
    return out;
  }

  void trackFrame(const std::shared_ptr<tracker::FrameSet>& frameSet,
                  const Eigen::Vector3d& predictedPosition,
                  const Eigen::Vector4d& predictedOrientation, const TrackingResult* tracked) {
    SlamOdometryState& s = *state_;
    VisualizationSink* sink = s.sink();
    if (sink != nullptr && poseTrail_->isValid()) {
      sink->addFrameSet(lastSampleTime_, *poseTrail_, frameSet, nullptr);
    }
    if (s.parameters.odometry.predictSlamOdometryPoses) {
      poseTrail_->setPose(predictedPosition, predictedOrientation, lastSampleTime_);
    }
    s.depthHint.reset();
    if (tracked != nullptr) {
      s.trackingResult = *tracked;
    } else {
      trackingStage_->track(*poseTrail_, frameSet, s.depthHint, s.trackingResult);
    }
    frameSet->selectInputFrames(s.selectedFrames);
    // Stereo depth may give the tracks their depth before the mapper sees them.
    lidarInput_->addFeatureDepths(*frameSet, s.selectedFrames, s.trackingResult.tracks);
  }

  void fillMapperInput(const std::shared_ptr<tracker::FrameSet>& frameSet,
                       const LidarQueue& lidarSamples) {
    SlamOdometryState& s = *state_;
    slam::VioFrameInput& input = s.frameInput;
    s.tracks.features = s.trackingResult.tracks;
    s.tracks.descriptors = s.trackingResult.descriptors;
    s.frameSet = frameSet;
    input.frameSet = s.frameSet.get();
    input.sharedFrameSet = s.frameSet;
    input.tracks = &s.tracks;
    input.frameNumber = frameSet->sequenceNumber;
    input.stationary = s.trackingResult.stationaryLong ? 1 : 0;
    input.hasGlobalPose = 0;
    s.lidarCloud.points.clear();
    s.lidarCloud.normals.clear();
    s.lidarCloud.colors.clear();
    input.lidar = &s.lidarCloud;

    GlobalPoseSample global;
    if (globalPoseFusion_ && globalPoseFusion_->popSampleUpTo(frameSet->time, global)) {
      input.hasGlobalPose = 1;
      input.globalPose = toMapperSample(global);
    }
    queueLidarScans(lidarSamples, s.parameters.odometry.lidarModel, s.lidarQueue);
    trimLidarQueue(*poseTrail_, s.lidarQueue);
    if (s.lidarQueue.empty()) return;
    // A frame set without camera frames has no camera to compensate the scan into.
    const tracker::CameraFrame* camera = s.selectedFrames.at(0);
    util::checkConsistency(camera != nullptr, 1922);
    const Eigen::Matrix4d W = latestPoseInverse(*poseTrail_, camera->imuToCamera());
    lidarInput_->processScan(*poseTrail_, s.lidarQueue, s.lidarCloud, frameSet->sequenceNumber, W,
                             frameSet->time);
  }

  void completeOutput(const SyncedSample& sample, const tracker::FrameSet& frameSet, Output& o) {
    SlamOdometryState& s = *state_;
    const double t = lastSampleTime_;
    poseTrail_->setOutput(o);
    o.time = t;
    o.tag = frameSet.number;
    s.statusCounts = {static_cast<std::int32_t>(s.trackingResult.tracks.size()),
                      o.features ? static_cast<std::int32_t>(o.features->size()) : 0};
    const std::array<std::int32_t, 2> counts = visualUpdateCounts(s.statusCounts);
    trackingStatus_->addFrameCounts(counts[0], counts[1], t,
                                    assumedFrameRate(s.parameters.tracker.targetFrameRate),
                                    s.trackingResult.noTrackContinued);
    trackingStatus_->updateState(s.trackingResult, o.time);
    if (o.status == static_cast<std::int32_t>(OutputStatus::TRACKING)) {
      o.status = trackingStatus_->outputStatus();
      o.trackingQuality = trackingStatus_->updateQuality();
      if (trackingStatus_->isTracking()) {
        s.priorPosition = o.getPosition();
        s.priorOrientation = o.getOrientation();
      }
    }
    s.lastOutput = o;
    VisualizationSink* sink = s.sink();
    if (sink == nullptr) return;
    showImuMotion(*sink, t, sample.imu, o.getOrientation(), o.gyroscopeBias,
                  o.accelerometerTransform, o.accelerometerBias);
    sink->addOdometryPose(o.time, o.getPosition(), o.getOrientation());
  }

  // The tracking status judges visual updates by how many of the `maxSuccessfulVisualUpdates`
  // tracks an EKF update wants it got (more than half missing, on average, costs quality). The
  // mapper's counts, tracks and the map points they gave, are handed over on that scale, as the
  // share of tracks that are map points: their plain difference is never that small, since a
  // camera's newest tracks (and every track at rest) lack the parallax to be map points yet, and it
  // had a tracking mapper lost within seconds.
  std::array<std::int32_t, 2> visualUpdateCounts(const std::array<std::int32_t, 2>& counts) const {
    const std::int32_t reference = state_->parameters.odometry.maxSuccessfulVisualUpdates;
    if (counts[0] <= 0) return {reference, 0};
    const double share = std::min(1.0, static_cast<double>(counts[1]) / counts[0]);
    return {reference, static_cast<std::int32_t>(std::lround(share * reference))};
  }

  // Destroyed in reverse: the tracking status first, the state last.
  std::unique_ptr<SlamOdometryState> state_;
  SinkDebugHub debugHub_;
  std::unique_ptr<slam::VioMapper> mapper_;
  std::unique_ptr<FeatureTrackingStage> trackingStage_;
  std::unique_ptr<OutputPoseTrail> poseTrail_;
  std::unique_ptr<LidarInput> lidarInput_;
  std::unique_ptr<GlobalPoseFusion> globalPoseFusion_;
  std::unique_ptr<TrackingStatus> trackingStatus_;
  // Holds a single camera's first steps until the start is known at rest or moving; null with
  // stereo or anything global.
  std::unique_ptr<StartGate> startGate_;
  TrackingResult heldTracking_;
  // The mapper started at rest and the moving start still watches its first frames.
  bool followingStart_ = false;
  // The moving start's velocity (world) and gyroscope bias, handed to the mapper's first key frame.
  bool startMotionPending_ = false;
  Eigen::Vector3d startVelocity_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d startGyroscopeBias_ = Eigen::Vector3d::Zero();
  double lastSampleTime_ = 0.0;
};

}  // namespace

std::unique_ptr<SlamOdometry> SlamOdometry::create(const Parameters& parameters,
                                                   MapperOutputSink* outputSink,
                                                   VioMapperFactory mapperFactory) {
  return std::make_unique<SlamOdometryImpl>(
      std::make_unique<SlamOdometryState>(parameters, outputSink, std::move(mapperFactory)));
}

std::unique_ptr<SlamOdometry> SlamOdometry::recreate(std::unique_ptr<SlamOdometry> old) {
  std::unique_ptr<SlamOdometryState> state = static_cast<SlamOdometryImpl&>(*old).releaseState();
  old.reset();
  auto next = std::make_unique<SlamOdometryImpl>(std::move(state));
  next->endStartGate();
  return next;
}

}  // namespace odometry
