/*
 * Runs the filter-based odometry: it takes one synchronised IMU sample at a time, with any camera
 * frame and global measurements, and turns it into filter updates and outputs. A step goes through
 * the start gate, the initialisation, the prediction, the measurement updates and then, if there
 * is a frame, the visual step that yields the output. A soundness check follows both the
 * measurement updates and the visual step; once it fails, each later frame is answered with the
 * lost output until a successor is made. State that must survive such a change lives in the
 * session, which passes from the old object to the new one.
 */
#include "odometry/core/ekf_odometry.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/core/coordinate_transformer.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/altitude_input.h"
#include "odometry/core/internal/ekf_output_builder.h"
#include "odometry/core/internal/global_pose_input.h"
#include "odometry/core/internal/heading_input.h"
#include "odometry/core/internal/initialization_steps.h"
#include "odometry/core/internal/lost_tracking.h"
#include "odometry/core/internal/measurement_gate.h"
#include "odometry/core/internal/sink_motion.h"
#include "odometry/core/internal/slam_ready_wait.h"
#include "odometry/core/internal/start_gate.h"
#include "odometry/core/internal/velocity_input.h"
#include "odometry/core/internal/visual_frame_step.h"
#include "odometry/core/lidar_input.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/initialization/sample_window.h"
#include "odometry/initialization/vio_init.h"
#include "odometry/modules/auxiliary_filters.h"
#include "odometry/modules/global_pose_fusion.h"
#include "odometry/modules/stationarity_detector.h"
#include "odometry/modules/visualization_sink.h"
#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"
#include "util/quantile_estimator.h"

namespace odometry {
namespace {

// Exceeding this only causes a warning; the sample is still used.
constexpr double kMaxAccGyroTimeDifference = 0.025;

// Results of `process` and of the frame step.
constexpr int kNoOutput = 0;
constexpr int kOutput = 1;
constexpr int kOutputWithSlamResult = 2;

// The order of the data members matters: they are constructed in that order, and many take
// references to earlier ones, such as the filter, the frame trail and the pose trail.
class EkfOdometryImpl : public EkfOdometry {
 public:
  EkfOdometryImpl(std::unique_ptr<OdometrySession> session, AuxiliaryFilters* auxiliaryFilters)
      : session_(std::move(session)),
        parameters_(session_->parameters),
        odometry_(parameters_.odometry),
        auxiliaryFilters_(auxiliaryFilters),
        filter_(Ekf::create(parameters_)),
        frameTrail_(parameters_),
        frameRateEstimator_(util::QuantileEstimator::create(
            10, assumedFrameRate(parameters_.tracker.targetFrameRate))),
        imuRateEstimator_(util::QuantileEstimator::create(100, 100.0)),
        poseTrail_(EkfPoseTrail::create(*filter_, frameTrail_, parameters_)),
        stationarityDetector_(parameters_),
        coordinateTransformer_(parameters_.slam.useSlam
                                   ? std::make_unique<CoordinateTransformer>(parameters_)
                                   : nullptr),
        lidarInput_(LidarInput::create(parameters_)),
        gate_(parameters_),
        frameStep_(*session_, *filter_, frameTrail_, *poseTrail_, *lidarInput_,
                   coordinateTransformer_.get(), *frameRateEstimator_),
        initialization_(*session_, *filter_, *poseTrail_, auxiliaryFilters,
                        frameStep_.hasStereoInitializer()),
        globalPoses_(*session_, *filter_, *poseTrail_, gate_),
        headingInput_(*session_, *filter_, *poseTrail_),
        velocityInput_(*session_, *filter_, gate_),
        altitudeInput_(*session_, *filter_, *poseTrail_, gate_, auxiliaryFilters),
        outputs_(*session_, *filter_, frameTrail_, coordinateTransformer_.get(),
                 *frameRateEstimator_),
        lostTracking_(*filter_, odometry_.noiseScale) {
    // A zero or negative interval is refused here, when the object is made, and not in the middle
    // of a run.
    if (odometry_.visualUpdateInterval < 1) {
      throw std::invalid_argument("visualUpdateInterval must be at least 1");
    }
    if (coordinateTransformer_) {
      if (!session_->slamBridgeFactory) {
        throw std::invalid_argument("useSlam: no SLAM bridge factory was handed to the odometry");
      }
      // Made in the body, after the factory has been checked, when the frame step already exists.
      // That is why the bridge is passed to the frame step with each frame and not at its
      // construction.
      slamBridge_ = session_->slamBridgeFactory(*session_, *coordinateTransformer_, *lidarInput_);
    }
    if (!frameStep_.hasStereoInitializer() && StartGate::applies(parameters_)) {
      startGate_ = std::make_unique<StartGate>(parameters_, odometry_.initMinImuDuration);
    }
    // Global poses used horizontally only give no velocity either: their heights are not trusted.
    if (odometry_.velocityFromGlobalPosition && !odometry_.globalPoseHorizontalOnly) {
      // A session taken over from a predecessor may already have its window, tracking status and
      // initialiser; only what is absent is made here.
      if (!session_->sampleWindow) session_->sampleWindow = SampleWindow::create(parameters_);
      session_->sampleWindow->setEnabled(true);
    }
    if (!session_->trackingStatus) session_->trackingStatus = TrackingStatus::create(parameters_);
    if (session_->visualizationSink != nullptr) giveSinkToModules();
    if (!session_->vioInit) {
      session_->vioInit = VioInit::create(parameters_, std::nullopt, std::nullopt, true, false);
    }
    lostTracking_.remember(initialized_);
  }

  // --- Odometry ---

  void setVisualizationSink(const std::shared_ptr<VisualizationSink>& holder) override {
    // Keeps the address of the caller's shared pointer, not a copy, so that pointer object must
    // outlive its use by the session.
    session_->visualizationSink = &holder;
    if (!holder) return;
    giveSinkToModules();
  }

  std::string statusText() override {
    std::ostringstream text;
    text << filter_->printCovariance();
    const int n = static_cast<int>(frameTrail_.frameCount());
    // Frame 0 is the newest, so this is the time from the oldest frame to the newest.
    text << ", trail len (s) " << frameTrail_.frameTime(0) - frameTrail_.frameTime(n - 1);
    const std::string state = session_->trackingStatus->stateName();
    if (!state.empty()) text << ", " << state;
    return text.str();
  }

  // Without a gate, or once it has decided, a sample goes straight to the step. While undecided,
  // the gate either lets a sample through or holds it. When it decides after holding, the held
  // steps are run in order on the same output, and the result of the last one is returned.
  int process(const SyncedSample& input, const std::vector<GlobalPoseSample>& poses, const void*,
              const EnuOrigin& origin, const std::shared_ptr<void>& passThrough,
              Output& output) override {
    if (!startGate_ || startGate_->decided()) {
      return processStep(input, poses, origin, passThrough, nullptr, output);
    }
    if (startGate_->passes(input)) {
      const int result = processStep(input, poses, origin, passThrough, nullptr, output);
      // Once the initialiser has finished on a sample that was let through, the gate is told that
      // the start was at rest.
      if (session_->vioInit->isInitialized()) startGate_->startedAtRest();
      return result;
    }
    const TrackingResult* tracking = nullptr;
    if (startGate_->wantsTracks(input) && input.frameSet->hasUsableInput()) {
      // The frame is tracked while it is held, and the result travels with the step, so the replay
      // does not track it a second time.
      frameStep_.track(input.frameSet, heldTracking_);
      tracking = &heldTracking_;
    }
    if (!startGate_->add(input, poses, origin, passThrough, tracking)) return kNoOutput;
    int result = kNoOutput;
    for (const StartGate::Step& step : startGate_->takeSteps()) {
      result = processStep(step.sample, step.poses, step.origin, step.passThrough,
                           step.tracking ? &*step.tracking : nullptr, output);
    }
    return result;
  }

  // One synchronised step; a frame's tracks are given when the start gate had it tracked already.
  int processStep(const SyncedSample& input, const std::vector<GlobalPoseSample>& poses,
                  const EnuOrigin& origin, const std::shared_ptr<void>& passThrough,
                  const TrackingResult* tracked, Output& output) {
    // The step works on a member copy, which stays until the next step replaces it.
    sample_ = input;
    const SyncedSample& sample = sample_;
    const double t = sample.imu.time;
    output.globalStatus = static_cast<std::int32_t>(GlobalStatus::VIO);
    TrackingStatus& status = *session_->trackingStatus;
    VisualizationSink* sink = session_->sink();

    if (lostTracking_.followsImuGap(t)) {
      // The synchroniser has reported the gap. A running filter cannot cross it; before the
      // filter runs, what came before the gap (its charge in the tracking status) is forgotten.
      if (session_->vioInit->isInitialized()) {
        lostTracking_.lose(t, status);
      } else {
        status.reset();
      }
    }
    // Nothing below clears the lost state, so a lost object stays lost until recreate() replaces
    // it.
    if (lostTracking_.isLost()) return lostStep(sample, output);

    // The time is added before the rate is read, so the estimate given to the tracking status
    // includes this sample.
    imuRateEstimator_->addTime(t);
    status.addImuSample(sample.imu, imuRateEstimator_->quantile());
    if (sample.frameSet) {
      frameRateEstimator_->addTime(sample.frameSet->frameTime);
      showUpdateTime(sink, VisualizationUpdate::FRAME, t);
    }
    if (session_->sampleWindow) {
      for (const GlobalPoseSample& pose : poses) session_->sampleWindow->addSample(pose);
      bool hasVelocity = sample.hasVelocity;
      VelocitySample velocity = sample.velocity;
      session_->sampleWindow->update(hasVelocity, velocity, t);
    }
    if (sink != nullptr) showInputs(*sink, sample, poses);

    // While waiting, the filter is neither predicted nor updated, and a provisional output also
    // ends the step here. The other two cases go on with the full step; an aligned start also
    // marks the odometry as initialised.
    switch (initialization_.step(sample, poses, origin, passThrough, startGate_.get(),
                                 frameStep_.trackingResult(), output)) {
      case InitializationSteps::Step::WAITING:
        return kNoOutput;
      case InitializationSteps::Step::PROVISIONAL_OUTPUT:
        return kOutput;
      case InitializationSteps::Step::STARTED_ALIGNED:
        initialized_ = true;
        break;
      case InitializationSteps::Step::RUNNING:
        break;
    }

    // Can only switch the flag on: a step without a usable pose leaves an earlier initialisation
    // as it was.
    if (globalPoses_.apply(poses, t, initialized_, output)) initialized_ = true;

    const double accGyroDifference = std::abs(sample.imu.time - sample.imu.accelerometerTime);
    if (accGyroDifference > kMaxAccGyroTimeDifference) {
      std::fprintf(stderr, "Quorlis WARN: Large acc-gyro timestamp difference: %.3f\n",
                   accGyroDifference);
    }
    // Carries the filter to the time of this sample before the heading, velocity, altitude and
    // speed updates below, which then correct the state at that time.
    filter_->predict(sample.imu.gyroscope, sample.imu.accelerometer, t);
    filter_->normalizeQuaternions(false);
    frameStep_.addGyroscopeSample(t, sample.imu.gyroscope);

    headingInput_.apply(sample, initialized_);
    // Comes before the startup prior is applied, so the first accepted velocity already ends the
    // prior in its own step.
    if (velocityInput_.apply(sample, initialized_)) initialization_.endStartupPrior();
    if (odometry_.detectImuStationarity) {
      stationarityDetector_.addSample(sample.imu.accelerometer);
      filter_->setStationary(stationarityDetector_.isStationary());
    }
    initialization_.applyStartupPrior();
    // The speed is not clamped. Above the threshold the filter gets a made-up speed measurement,
    // and its variance decides how strongly the state is pulled towards the limit value.
    if (odometry_.limitSpeed && filter_->horizontalSpeed() > odometry_.maxSpeed) {
      filter_->updateHorizontalSpeed(odometry_.limitSpeedValue, odometry_.limitSpeedVariance);
    }
    if (odometry_.useAltitude) altitudeInput_.apply(sample, origin, initialized_);
    if (odometry_.conditionOnLastPoseInterval > 0.0) {
      double filterTime = 0.0;
      util::checkConsistency(filter_->time(filterTime), 1902);
      // Zero means that no reset has happened yet, so the first step that gets here resets at
      // once. With an interval of 5 and a first reset at 10.0, the next comes at the first step
      // whose filter time is 15.0 or later.
      if (lastTrailResetTime_ == 0.0 ||
          filterTime - lastTrailResetTime_ >= odometry_.conditionOnLastPoseInterval) {
        // The frame trail's index map is cleared together with the filter's pose trail, since it
        // would otherwise still refer to the trail as it was before the reset.
        frameTrail_.clearIndexMap();
        filter_->conditionOnLastPose();
        lastTrailResetTime_ = filterTime;
      }
    }
    // Checked before the frame is handled, so that a state spoilt by the updates above does not
    // reach the visual step.
    if (!lostTracking_.keepsSound(t, initialized_, status)) return lostStep(sample, output);
    if (sink != nullptr) {
      showImuMotion(*sink, t, sample.imu, filter_->orientation(), filter_->gyroscopeBias(),
                    filter_->accelerometerTransform(), filter_->accelerometerBias());
    }
    if (sample.frameSet && odometry_.useCameraFrames) {
      return frameStep(sample, origin, passThrough, tracked, output);
    }
    // IMU samples without a frame update the filter but give no output.
    return kNoOutput;
  }

  bool isWaitingForInit() const override { return !session_->vioInit->isInitialized(); }

  void addInitPose(const InitialPose& pose) override {
    InitializationSteps::addInitPose(*session_->vioInit, pose);
  }

  void computeOutputAt(Output& o, bool interpolate, double t) override {
    // The filter's state may be unusable after a loss, so the output is filled from what the lost
    // tracking holds.
    if (lostTracking_.isLost()) {
      lostTracking_.fillOutput(o, t);
      return;
    }
    outputs_.fill(o, interpolate, t, waitsForSlam(), initialized_);
  }

  void resetPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                 bool aligned) override {
    // The filter is not changed here; the pose goes into a new initialiser, which replaces the old
    // one. The last tracked position follows it, so that a successor made before tracking resumes
    // starts from this pose and not from an older one.
    session_->vioInit = VioInit::create(parameters_, position, orientation, false, aligned);
    lastTrackedPosition_ = position;
  }

  // --- EkfOdometry ---

  double timeShiftEstimate() const override {
    return lostTracking_.isLost() ? lostTracking_.sound().timeShift : filter_->timeShift();
  }

  // Returns 2 when not initialised or lost, 1 when degraded or while the trail is still filling,
  // and 0 in full tracking. With a trail length of 20, the state stays at 1 until 21 frames are
  // held.
  int trackingState() const override {
    const TrackingStatus& status = *session_->trackingStatus;
    if (!initialized_) return 2;
    if (!status.isTrackingOrDegraded()) return 2;
    if (!status.isTracking()) return 1;
    return static_cast<int>(frameTrail_.frameCount()) < odometry_.cameraTrailLength + 1 ? 1 : 0;
  }

  // A lost back end may have been aligned by the very sample that made it unusable.
  bool isInitialized() const override {
    return lostTracking_.isLost() ? lostTracking_.sound().initialized : initialized_;
  }

  // Whether SLAM's results feed the filter and its outputs still wait for SLAM's map.
  bool waitsForSlam() const {
    return slamBridge_ && slamBridge_->isFilterCouplingOn() && !initialized_ &&
           !slamReadyWait_.isOver();
  }

  // A successor starts again where its predecessor was lost, from that pose, at once.
  void endStartGate() { startGate_.reset(); }

  bool isGlobalPoseAligned() const override {
    return odometry_.globalPoseHeadingAlignment && session_->globalPoseFusion &&
           session_->globalPoseFusion->isAligned();
  }

  Eigen::Vector3d lastTrackedPosition() const override { return lastTrackedPosition_; }
  // A lost filter's own orientation may be anything: the last sound one is handed on.
  Eigen::Vector4d orientation() const override {
    return lostTracking_.isLost() ? lostTracking_.sound().orientation : filter_->orientation();
  }
  const Ekf& filter() const override { return *filter_; }
  const FrameTrail& frameTrail() const override { return frameTrail_; }
  const OdometrySession& session() const override { return *session_; }
  OdometrySession& session() override { return *session_; }

  // --- EkfOdometryUpdates ---

  void addPoseMeasurement(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                          int poseIndex) override {
    // The pose is set, not blended in, so the frame lists in the tracking status, gathered before
    // the jump, are dropped with it.
    filter_->setPose(position, orientation, poseIndex);
    session_->trackingStatus->clearFrameLists();
  }

  void addHeadingMeasurement(const Eigen::Vector3d& direction, int poseIndex, double headingDegrees,
                             double stdDev, double limit) override {
    // The filter expects a variance, so a deviation of 3 is passed as 9. The horizontal speed call
    // below already receives a variance and passes it on unchanged.
    filter_->updateHeading(direction, poseIndex, false, headingDegrees, stdDev * stdDev, limit);
  }

  void addHorizontalSpeedMeasurement(double speed, double variance) override {
    filter_->updateHorizontalSpeed(speed, variance);
  }

  void addVpsSamples(const VpsSample& sample) override {
    // The frame lists are cleared only when the frame step reports success, whereas the sink is
    // shown every sample.
    if (frameStep_.addVpsSample(sample)) session_->trackingStatus->clearFrameLists();
    if (VisualizationSink* sink = session_->sink()) sink->addVpsSample(sample);
  }

  void addKeptFrameId(int frameId, std::optional<int> releaseBelow) override {
    frameTrail_.pushKeptId(frameId);
    // The bound is inclusive: 7 asks to drop the ids below 8, so frame 7 goes as well.
    if (releaseBelow) frameTrail_.dropIdsBelow(*releaseBelow + 1);
  }

  // Feeds the value into the altitude filter as the secondary source and returns that filter's
  // latest altitude. Without a filter, or before it has an altitude, the value comes back
  // unchanged.
  double filterAuxiliaryValue(double time, double value, double weight) override {
    if (auxiliaryFilters_ == nullptr) return value;
    auxiliaryFilters_->addAltitudeMeasurement(static_cast<int>(AltitudeSource::SECONDARY), value,
                                              time, weight);
    const std::optional<AltitudeSample> latest = auxiliaryFilters_->latestBarometerAltitude();
    return latest ? static_cast<double>(latest->altitude) : value;
  }

  // Hands the session over to a successor.
  std::unique_ptr<OdometrySession> releaseSession() { return std::move(session_); }
  void setInitialized(bool initialized) { initialized_ = initialized; }
  void setLastTrackedPosition(const Eigen::Vector3d& p) { lastTrackedPosition_ = p; }

 private:
  void giveSinkToModules() {
    VisualizationSink* sink = session_->sink();
    if (sink == nullptr) return;
    if (slamBridge_) slamBridge_->setVisualizationSink(sink);
    lidarInput_->setVisualizationSink(sink);
    // The constructor calls this before it makes an absent initialiser, hence the test.
    if (session_->vioInit) session_->vioInit->setSharedObject(sink);
    frameStep_.setVisualizationSink(sink);
    session_->trackingStatus->setVisualizationSink(sink);
  }

  // The step's global poses, velocity and heading as they come in.
  void showInputs(VisualizationSink& sink, const SyncedSample& sample,
                  const std::vector<GlobalPoseSample>& poses) {
    // Poses that carry only a position are not shown.
    for (const GlobalPoseSample& pose : poses) {
      if (pose.hasOrientation()) sink.addGlobalPose(pose.position, pose.orientation);
    }
    // Inputs are shown before the prediction, so the velocity is drawn at the position the filter
    // had after the previous step.
    if (sample.hasVelocity) sink.addVelocity(sample.velocity, filter_->position());
    if (sample.hasHeading) {
      const Eigen::Vector3f forward =
          Eigen::Vector3d(parameters_.imuForward[0], parameters_.imuForward[1],
                          parameters_.imuForward[2])
              .cast<float>();
      sink.addHeading(sample.imu.time, sample.heading, forward);
    }
  }

  int frameStep(const SyncedSample& sample, const EnuOrigin& origin,
                const std::shared_ptr<void>& passThrough, const TrackingResult* tracked,
                Output& output) {
    const double t = sample.imu.time;
    TrackingStatus& status = *session_->trackingStatus;
    const VisualFrameStep::Outcome frame =
        frameStep_.process(sample, passThrough, tracked, slamBridge_.get(), output);
    // A frame that the visual step did not process gives no output and leaves the flags below as
    // they are.
    if (!frame.processed) return kNoOutput;
    initialization_.followStartupPriorView(frame.motion);
    if (frame.slamAligned) initialized_ = true;
    // The waiting state is asked for again when the output is filled, so a wait that runs out here
    // already shows in this frame's output. Only frames with good tracking are reported to the
    // wait.
    if (waitsForSlam() && status.isTracking()) slamReadyWait_.held(t);
    // The visual update can spoil the filter too, so the check is repeated before its state is
    // written to the output.
    if (!lostTracking_.keepsSound(t, initialized_, status)) return lostStep(sample, output);
    // Warns only on the frame where tracking goes from good to lost, not on each lost frame after
    // it.
    if (frame.wasTracking && status.state() == TrackingStatus::State::LOST) {
      LostTracking::warnTrackingLost(t, status);
    }
    outputs_.fillFrameOutput(output, sample, origin, frameStep_, slamBridge_.get(), waitsForSlam(),
                             initialized_);
    // Frozen while tracking is not good, so a successor does not start from a position that has
    // drifted.
    if (status.isTracking()) lastTrackedPosition_ = filter_->position();
    return frame.slamResult ? kOutputWithSlamResult : kOutput;
  }

  // A lost back end answers every frame with the LOST output.
  int lostStep(const SyncedSample& sample, Output& output) {
    // Only frames are answered, as in normal running; the tag lets the receiver match the output
    // to its frame.
    if (!sample.frameSet) return kNoOutput;
    lostTracking_.fillOutput(output, sample.imu.time);
    output.tag = sample.frameSet->number;
    return kOutput;
  }

  // Declared first and so destroyed last: the other members hold references into it. After
  // releaseSession() it is null, and the object can only be destroyed or asked for values that do
  // not need the session.
  std::unique_ptr<OdometrySession> session_;
  // Stays valid when the session is released, because the session object itself does not move,
  // only its ownership.
  const Parameters& parameters_;
  const OdometryParameters& odometry_;
  AuxiliaryFilters* auxiliaryFilters_;
  std::unique_ptr<Ekf> filter_;
  FrameTrail frameTrail_;
  std::unique_ptr<util::QuantileEstimator> frameRateEstimator_;
  std::unique_ptr<util::QuantileEstimator> imuRateEstimator_;
  std::unique_ptr<EkfPoseTrail> poseTrail_;
  StationarityDetector stationarityDetector_;
  std::unique_ptr<CoordinateTransformer> coordinateTransformer_;
  std::unique_ptr<LidarInput> lidarInput_;
  std::unique_ptr<SlamBridge> slamBridge_;
  MeasurementGate gate_;
  VisualFrameStep frameStep_;
  InitializationSteps initialization_;
  // Holds a single camera's first steps until the start is known at rest or moving; null with
  // stereo or anything global.
  std::unique_ptr<StartGate> startGate_;
  TrackingResult heldTracking_;
  // These inputs all share the session and the filter, and three of them also share the
  // measurement gate.
  GlobalPoseInput globalPoses_;
  HeadingInput headingInput_;
  VelocityInput velocityInput_;
  AltitudeInput altitudeInput_;
  EkfOutputBuilder outputs_;
  LostTracking lostTracking_;
  SlamReadyWait slamReadyWait_{parameters_.slam.slamReadyTimeout};
  Eigen::Vector3d lastTrackedPosition_ = Eigen::Vector3d::Zero();
  // Filter time of the last trail reset; zero until the first one.
  double lastTrailResetTime_ = 0.0;
  // Set by an aligned start, an accepted heading, velocity, altitude or global pose, or a SLAM
  // alignment, and carried over to a successor that keeps the pose.
  bool initialized_ = false;
  SyncedSample sample_;
};

}  // namespace

OdometrySession::OdometrySession(const Parameters& parameters)
    : parameters(parameters),
      pointCloudPool(createSessionPointCloudPool()),
      slamInputPool(createSlamInputPool()) {}

OdometrySession::~OdometrySession() = default;

std::unique_ptr<EkfOdometry> EkfOdometry::create(const Parameters& parameters,
                                                 MapperOutputSink* outputProcessor,
                                                 AuxiliaryFilters* auxiliaryFilters,
                                                 SlamBridgeFactory slamBridgeFactory) {
  auto session = std::make_unique<OdometrySession>(parameters);
  session->outputProcessor = outputProcessor;
  session->slamBridgeFactory = std::move(slamBridgeFactory);
  return std::make_unique<EkfOdometryImpl>(std::move(session), auxiliaryFilters);
}

// The old object must not be null and must come from create() or recreate(), as the cast is
// unchecked. The session moves to the successor with its modules; the filter and the trails are
// made anew.
std::unique_ptr<EkfOdometry> EkfOdometry::recreate(std::unique_ptr<EkfOdometry> old,
                                                   AuxiliaryFilters* auxiliaryFilters,
                                                   bool keepPose) {
  auto& previous = static_cast<EkfOdometryImpl&>(*old);
  // Read before the old object is destroyed. After a loss, the orientation and the flag are the
  // last sound ones and not those of the broken filter.
  const Eigen::Vector3d position = previous.lastTrackedPosition();
  const Eigen::Vector4d orientation = previous.orientation();
  const bool initialized = previous.isInitialized();
  auto next = std::make_unique<EkfOdometryImpl>(previous.releaseSession(), auxiliaryFilters);
  old.reset();
  // The successor's constructor may have made a gate of its own, which would hold back its first
  // samples.
  next->endStartGate();
  OdometrySession& session = next->session();
  if (keepPose) {
    // The initialised flag is passed where resetPose() passes its aligned flag, so the kept pose
    // counts as aligned only if the old one did.
    session.vioInit =
        VioInit::create(session.parameters, position, orientation, false, initialized);
    next->setLastTrackedPosition(position);
    next->setInitialized(initialized);
  } else {
    // Without a kept pose the initialiser starts from nothing. It cannot be null here, since the
    // constructor makes an absent one.
    session.vioInit->reset();
  }
  // Both outlived the old filter in the session, so what they learned from it is discarded whether
  // or not the pose is kept.
  if (session.globalPoseFusion) session.globalPoseFusion->reset();
  session.trackingStatus->reset();
  return next;
}

// Turns the relative rotation of two quaternions (w, x, y, z) into a rotation vector divided by
// the time. For a quarter turn the angle is 1.571 and the vector part is 0.707 long, so the factor
// of 2.221 restores 1.571; over 0.1 s that is 15.7 rad/s.
Eigen::Vector3f angularVelocityBetween(const Eigen::Vector4d& from, const Eigen::Vector4d& to,
                                       double dt) {
  // Two frames with equal or reversed times give no rate, so zero is returned and the division
  // below is never by zero.
  if (dt <= 0.0) return Eigen::Vector3f::Zero();
  const Eigen::Quaterniond q(to(0), to(1), to(2), to(3));
  const Eigen::Quaterniond qc(from(0), from(1), from(2), from(3));
  const Eigen::Quaterniond r = q.conjugate() * qc;
  double w = r.w();
  Eigen::Vector3d v = r.vec();
  // A quaternion and its negative are the same rotation. Making w positive picks the shorter way
  // round, at most half a turn.
  if (w < 0.0) {
    w = -w;
    v = -v;
  }
  // Rounding can put w slightly above 1, where acos would return a value that is not a number.
  const double angle = 2.0 * std::acos(std::min(1.0, w));
  // For tiny angles the quotient approaches 0 / 0, so its limit of 2 is used.
  const double factor = angle > 1e-6 ? angle / std::sin(angle / 2.0) : 2.0;
  return (factor * v / dt).cast<float>();
}

void setOutputFromEkf(Output& output, const Ekf& filter, const FrameTrail& frameTrail,
                      std::shared_ptr<PoseTrailList> trail, const Parameters& parameters) {
  const double noiseScale = parameters.odometry.noiseScale;
  // The filter's covariances carry the square of the noise scale. Dividing by it brings them back
  // to real units: with a scale of 10, a filter variance of 0.25 is reported as 0.0025.
  const double s = noiseScale * noiseScale;
  output.setVelocity(filter.velocity());
  output.setPositionCovariance(filter.positionCovariance() / s);
  output.setVelocityCovariance(filter.velocityCovariance() / s);
  output.setGyroscopeBias(filter.gyroscopeBias(), filter.gyroscopeBiasVariance() / s);
  output.setAccelerometerBias(filter.accelerometerBias(), filter.accelerometerBiasVariance() / s);
  output.setBmaBias(filter.magnetometerBias(), filter.magnetometerBiasVariance() / s);
  output.setAccelerometerTransform(filter.accelerometerTransform(),
                                   filter.accelerometerTransformVariance() / s);
  output.setPosition(filter.position());
  output.setOrientation(filter.orientation());
  // The trail is handed over empty, with the contents of any earlier use removed. It must not be
  // null.
  trail->clear();
  output.setPoseTrail(std::move(trail));
  // The time step is the difference between the two newest frames, so with fewer than two the rate
  // is reported as zero.
  if (frameTrail.frameCount() >= 2) {
    const double dt = frameTrail.frameTime(0) - frameTrail.frameTime(1);
    output.angularVelocity =
        angularVelocityBetween(filter.cameraPoseOrientation(0), filter.orientation(), dt);
  } else {
    output.angularVelocity = Eigen::Vector3f::Zero();
  }
}

}  // namespace odometry
