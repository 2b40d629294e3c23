#include "odometry/core/ekf_odometry.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "odometry/core/coordinate_transformer.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/filter_health.h"
#include "odometry/core/internal/frame_decision.h"
#include "odometry/core/internal/measurement_gate.h"
#include "odometry/core/internal/sink_motion.h"
#include "odometry/core/internal/start_gate.h"
#include "odometry/core/lidar_input.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/ekf/ekf_state_layout.h"
#include "odometry/initialization/ekf_init.h"
#include "odometry/initialization/sample_window.h"
#include "odometry/initialization/vio_init.h"
#include "odometry/modules/auxiliary_filters.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/global_pose_fusion.h"
#include "odometry/modules/heading_fusion.h"
#include "odometry/modules/stationarity_detector.h"
#include "odometry/modules/time_scaled_variance.h"
#include "odometry/modules/visual_stationarity_detector.h"
#include "odometry/modules/visualization_sink.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/visual_update.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/errors.h"
#include "util/monitoring_categories.h"
#include "util/quantile_estimator.h"
#include "util/rotation.h"

namespace odometry {
namespace {

constexpr double kMaxAccGyroTimeDifference = 0.025;
// Gates of the nearest-pose look-ups (s; 0 = none).
constexpr double kNoTimeLimit = 0.0;
constexpr double kAltitudeTimeLimit = 1.0;
// The longest gap in the IMU stream the filter is propagated across. One prediction step spans the
// whole gap with the sample that ends it, as if the device had kept that rate and acceleration
// throughout, and the velocity noise of that step reaches the position covariance only in the
// next one. On the EuRoC flight, gaps up to 0.3 s cost decimetres; from 0.5 s on the estimate can
// end up metres off (16 m) with a covariance of millimetres, worse than starting again from the
// last pose. Beyond this limit the odometry is lost and starts again.
constexpr double kMaxImuGapSeconds = 0.4;

// What the initialisation step tells `process`.
enum class InitStep { WAITING = 0, PROVISIONAL_OUTPUT = 1, INITIALIZED = 2 };

// Results of `process` and of the frame step.
constexpr int kNoOutput = 0;
constexpr int kOutput = 1;
constexpr int kOutputWithSlamResult = 2;

Eigen::Vector4d rotateYaw(const Eigen::Vector4d& orientation, double yaw) {
  // q maps world to device; turning the device by yaw about the world vertical composes
  // q · qz(-yaw).
  const Eigen::Quaterniond q(orientation(0), orientation(1), orientation(2), orientation(3));
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()));
  const Eigen::Quaterniond r = q * turn;
  return Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
}

// The last filter state that passed the health check: what a lost back end reports and hands on
// to its successor. Covariances in physical units.
struct SoundState {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
  double timeShift = 0.0;
  bool initialized = false;
};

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
        visualUpdate_(VisualUpdate::create(parameters_)),
        headingFusion_(odometry_.useHeadingFusion ? HeadingFusion::create(parameters_) : nullptr),
        trackingStage_(FeatureTrackingStage::create(parameters_)),
        poseTrail_(EkfPoseTrail::create(*filter_, frameTrail_, parameters_)),
        visualStationarityDetector_(parameters_.tracker.detectVisualStationarity
                                        ? VisualStationarityDetector::create(parameters_)
                                        : nullptr),
        stationarityDetector_(parameters_),
        startMotion_(parameters_),
        coordinateTransformer_(parameters_.slam.useSlam
                                   ? std::make_unique<CoordinateTransformer>(parameters_)
                                   : nullptr),
        lidarInput_(LidarInput::create(parameters_)),
        poseTrailPool_(createBackendPoseTrailPool()),
        altitudeNoise_(TimeScaledVariance::create(
            1.0, 0.1 * odometry_.altitudeUpdateStdDev * odometry_.altitudeUpdateStdDev)),
        speedNoise_(TimeScaledVariance::create(1.0, odometry_.speedStdDev * odometry_.speedStdDev)),
        velocityNoise_(TimeScaledVariance::create(
            1.0, static_cast<double>(odometry_.velocityInputStdDev) *
                     static_cast<double>(odometry_.velocityInputStdDev))),
        magnetometerNoise_(TimeScaledVariance::create(1.0, odometry_.magnetometerVariance)) {
    if (odometry_.visualUpdateInterval < 1) {
      throw std::invalid_argument("visualUpdateInterval must be at least 1");
    }
    if (coordinateTransformer_) {
      if (!session_->slamBridgeFactory) {
        throw std::invalid_argument("useSlam: no SLAM bridge factory was handed to the odometry");
      }
      slamBridge_ = session_->slamBridgeFactory(*session_, *coordinateTransformer_, *lidarInput_);
    }
    if (odometry_.useEkfInit && odometry_.visualUpdateEnabled) {
      ekfInit_ = EkfInit::create(parameters_);
    }
    if (!ekfInit_ && StartGate::applies(parameters_)) {
      startGate_ = std::make_unique<StartGate>(parameters_, odometry_.initMinImuDuration);
    }
    if (odometry_.velocityFromGlobalPosition && !odometry_.suppressSampleWindow) {
      if (!session_->sampleWindow) session_->sampleWindow = SampleWindow::create(parameters_);
      session_->sampleWindow->setEnabled(true);
    }
    if (!session_->trackingStatus) session_->trackingStatus = TrackingStatus::create(parameters_);
    if (session_->visualizationSink != nullptr) giveSinkToModules();
    if (!session_->vioInit) {
      session_->vioInit = VioInit::create(parameters_, std::nullopt, std::nullopt, true, false);
    }
    rememberSoundState();
  }

  // --- Odometry ---

  void setVisualizationSink(const std::shared_ptr<VisualizationSink>& holder) override {
    session_->visualizationSink = &holder;
    if (!holder) return;
    giveSinkToModules();
  }

  std::string statusText() override {
    std::ostringstream text;
    text << filter_->printCovariance();
    const int n = static_cast<int>(frameTrail_.frameCount());
    text << ", trail len (s) " << frameTrail_.frameTime(0) - frameTrail_.frameTime(n - 1);
    const std::string state = session_->trackingStatus->stateName();
    if (!state.empty()) text << ", " << state;
    return text.str();
  }

  int process(const SyncedSample& input, const std::vector<GlobalPoseSample>& poses, const void*,
              const EnuOrigin& origin, const std::shared_ptr<void>& passThrough,
              Output& output) override {
    if (!startGate_ || startGate_->decided()) {
      return processStep(input, poses, origin, passThrough, nullptr, output);
    }
    if (startGate_->passes(input)) {
      const int result = processStep(input, poses, origin, passThrough, nullptr, output);
      if (session_->vioInit->isInitialized()) startGate_->startedAtRest();
      return result;
    }
    const TrackingResult* tracking = nullptr;
    if (startGate_->wantsTracks(input) && input.frameSet->hasUsableInput()) {
      trackFrame(input.frameSet, heldTracking_);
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
    sample_ = input;
    const SyncedSample& sample = sample_;
    const double t = sample.imu.time;
    output.globalStatus = static_cast<std::int32_t>(GlobalStatus::VIO);
    TrackingStatus& status = *session_->trackingStatus;
    VisualizationSink* sink = session_->sink();

    if (imuSeen_ && t - latestImuTime_ > kMaxImuGapSeconds) {
      // The synchroniser has reported the gap. A running filter cannot cross it; before the
      // filter runs, what came before the gap (its charge in the tracking status) is forgotten.
      if (session_->vioInit->isInitialized()) {
        loseFilter(t);
      } else {
        status.reset();
      }
    }
    latestImuTime_ = imuSeen_ ? std::max(latestImuTime_, t) : t;
    imuSeen_ = true;
    if (lost_) return lostStep(sample, output);

    imuRateEstimator_->addTime(t);
    status.addImuSample(sample.imu, imuRateEstimator_->quantile());
    if (sample.frameSet) {
      frameRateEstimator_->addTime(sample.frameSet->frameTime);
      if (sink != nullptr) {
        sink->addTask([t](VisualizationRecord& record) {
          record.updateTime(VisualizationUpdate::FRAME) = t;
        });
      }
    }
    if (session_->sampleWindow) {
      for (const GlobalPoseSample& pose : poses) session_->sampleWindow->addSample(pose);
      bool hasVelocity = sample.hasVelocity;
      VelocitySample velocity = sample.velocity;
      session_->sampleWindow->update(hasVelocity, velocity, t);
    }
    if (sink != nullptr) {
      for (const GlobalPoseSample& pose : poses) {
        if (pose.hasOrientation()) sink->addGlobalPose(pose.position, pose.orientation);
      }
      if (sample.hasVelocity) sink->addVelocity(sample.velocity, filter_->position());
      if (sample.hasHeading) {
        const Eigen::Vector3f forward =
            Eigen::Vector3d(parameters_.imuForward[0], parameters_.imuForward[1],
                            parameters_.imuForward[2])
                .cast<float>();
        sink->addHeading(t, sample.heading, forward);
      }
    }

    switch (initializationStep(sample, poses, origin, passThrough, output)) {
      case InitStep::WAITING:
        return kNoOutput;
      case InitStep::PROVISIONAL_OUTPUT:
        return kOutput;
      case InitStep::INITIALIZED:
        break;
    }

    applyGlobalPoses(poses, t, output);

    const double accGyroDifference = std::abs(sample.imu.time - sample.imu.accelerometerTime);
    if (accGyroDifference > kMaxAccGyroTimeDifference) {
      std::fprintf(stderr, "Quorlis WARN: Large acc-gyro timestamp difference: %.3f\n",
                   accGyroDifference);
    }
    filter_->predict(sample.imu.gyroscope, sample.imu.accelerometer, t);
    filter_->normalizeQuaternions(false);

    applyMagnetometer(sample);
    applyHeading(sample);
    if (sample.hasVelocity && initialized_ &&
        (!odometry_.noVelocityUpdateWhileTracking ||
         status.outputStatus() != static_cast<int>(OutputStatus::TRACKING))) {
      const Eigen::Matrix3d covariance =
          sample.velocity.covariance * velocityNoise_->value(sample.velocity.time);
      if (gate_.velocity(*filter_, sample.velocity.time, sample.velocity.velocity, covariance)) {
        filter_->updateVelocity(sample.velocity.velocity, covariance);
        velocityPriorPending_ = false;
        writeUpdateTime(VisualizationUpdate::VELOCITY, sample.velocity.time);
      }
    }
    if (sample.hasSpeed && odometry_.useSpeed) {
      double variance = speedNoise_->value(sample.speed.time);
      if (sample.speed.accuracy > 0.0) variance *= sample.speed.accuracy;
      if (gate_.speed(*filter_, sample.speed.time, sample.speed.speed, variance)) {
        filter_->updateSpeed(sample.speed.speed, variance);
        writeUpdateTime(VisualizationUpdate::SPEED, sample.speed.time);
      }
    }
    if (odometry_.detectImuStationarity) {
      stationarityDetector_.addSample(sample.imu.accelerometer);
      filter_->setStationary(stationarityDetector_.isStationary());
    }
    if (odometry_.startupZeroVelocity && velocityPriorPending_) {
      filter_->updateStartupZeroVelocity();
    }
    if (odometry_.limitSpeed && filter_->horizontalSpeed() > odometry_.maxSpeed) {
      filter_->updateHorizontalSpeed(odometry_.limitSpeedValue, odometry_.limitSpeedVariance);
    }
    if (odometry_.useAltitude) applyAltitude(sample, origin);
    if (odometry_.conditionOnLastPoseInterval > 0.0) {
      double filterTime = 0.0;
      util::checkConsistency(filter_->time(filterTime), 1902);
      if (lastTrailResetTime_ == 0.0 ||
          filterTime - lastTrailResetTime_ >= odometry_.conditionOnLastPoseInterval) {
        frameTrail_.clearIndexMap();
        filter_->conditionOnLastPose();
        lastTrailResetTime_ = filterTime;
      }
    }
    if (!keepsSound(t)) return lostStep(sample, output);
    if (sink != nullptr) {
      showImuMotion(*sink, t, sample.imu, filter_->orientation(), filter_->gyroscopeBias(),
                    filter_->accelerometerTransform(), filter_->accelerometerBias());
    }
    visualPoints_.clear();
    if (sample.frameSet && odometry_.useCameraFrames) {
      return frameStep(sample, origin, passThrough, tracked, output);
    }
    return kNoOutput;
  }

  bool isWaitingForInit() const override { return !session_->vioInit->isInitialized(); }

  void addInitPose(const InitialPose& pose) override {
    VioInit& init = *session_->vioInit;
    if (init.isInitialized()) return;
    GlobalPoseSample global;
    global.time = pose.time;
    global.position = pose.position;
    global.orientation = pose.orientation;
    global.positionCovariance = Eigen::Matrix3d::Identity();
    init.addGlobalPose(global);
    VelocitySample velocity;
    velocity.time = pose.time;
    velocity.velocity = pose.velocity;
    velocity.covariance = Eigen::Matrix3d::Identity();
    init.addVelocity(velocity);
    init.setExternalInput(true);
  }

  void computeOutputAt(Output& o, bool interpolate, double t) override {
    if (lost_) {
      lostOutput(o, t);
      return;
    }
    o.time = t;
    std::shared_ptr<PoseTrailList> trail;
    if (!coordinateTransformer_) {
      trail = poseTrailPool_->next();
      setOutputFromEkf(o, *filter_, frameTrail_, trail, parameters_);
    } else {
      CoordinateTransformer& transformer = *coordinateTransformer_;
      transformer.loadFilter(*filter_);
      Eigen::Vector3d position;
      Eigen::Vector4d orientation;
      transformer.convertPose(transformer.filter->position(), transformer.filter->orientation(),
                              position, orientation);
      transformer.filter->setPose(position, orientation, -1);
      trail = transformer.poseTrailPool->next();
      setOutputFromEkf(o, *transformer.filter, frameTrail_, trail, parameters_);
    }

    const int d = static_cast<int>(frameTrail_.frameCount()) - 1;
    if (d > 0 && o.poseTrailSize() < d) {
      for (int i = 0; i < d; ++i) {
        Eigen::Vector3d p = filter_->cameraPosePosition(i);
        Eigen::Vector4d q = filter_->cameraPoseOrientation(i);
        if (coordinateTransformer_) {
          util::checkConsistency(coordinateTransformer_->cameraTransformSet, 1903);
          const Eigen::Vector3d p0 = p;
          const Eigen::Vector4d q0 = q;
          coordinateTransformer_->convertPose(p0, q0, p, q);
        }
        if (q.norm() > 0.0) q /= q.norm();
        o.putPoseTrailEntry(i, frameTrail_.frameId(i + 1), p, q, frameTrail_.frameTimestamp(i + 1));
      }
    }

    if (o.poseTrailSize() > 0) {
      double filterTime = 0.0;
      util::checkConsistency(filter_->time(filterTime), 1904);
      if (interpolate && filterTime > t) {
        Eigen::Vector3d newerPosition = o.getPosition();
        Eigen::Vector4d newerOrientation = o.getOrientation();
        double newerTime = filterTime;
        for (int i = 0; i < o.poseTrailSize(); ++i) {
          const double ti = o.poseTrailTime(i);
          if (ti < t) {
            const double w = (t - ti) / (newerTime - ti);
            const Eigen::Vector3d olderPosition = o.poseTrailPosition(i);
            const Eigen::Vector4d olderOrientation = o.poseTrailOrientation(i);
            o.setPosition(olderPosition + w * (newerPosition - olderPosition));
            const Eigen::Quaterniond qa(olderOrientation(0), olderOrientation(1),
                                        olderOrientation(2), olderOrientation(3));
            const Eigen::Quaterniond qb(newerOrientation(0), newerOrientation(1),
                                        newerOrientation(2), newerOrientation(3));
            const Eigen::Quaterniond q = qa.slerp(w, qb);
            o.setOrientation(Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
            o.angularVelocity =
                angularVelocityBetween(olderOrientation, newerOrientation, newerTime - ti);
            break;
          }
          newerPosition = o.poseTrailPosition(i);
          newerOrientation = o.poseTrailOrientation(i);
          newerTime = ti;
        }
      } else if (o.poseTrailSize() > 1) {
        o.angularVelocity = angularVelocityBetween(o.poseTrailOrientation(1), o.getOrientation(),
                                                   filterTime - o.poseTrailTime(1));
      }
    }

    TrackingStatus& status = *session_->trackingStatus;
    int s = status.outputStatus();
    o.trackingQuality = status.updateQuality();
    const int tracking = static_cast<int>(OutputStatus::TRACKING);
    if (slamBridge_ && slamBridge_->isFilterCouplingOn()) {
      if (s == tracking && !initialized_)
        s = static_cast<int>(OutputStatus::TRACKING_UNINITIALIZED);
    } else if (s == tracking && odometry_.reportUninitializedTracking && !initialized_) {
      s = static_cast<int>(OutputStatus::TRACKING_UNINITIALIZED);
    }
    o.status = s;
    o.stationaryVisual = false;
    o.stationaryImu = filter_->isStationary();
    o.initialized = initialized_;
  }

  void resetPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                 bool aligned) override {
    session_->vioInit = VioInit::create(parameters_, position, orientation, false, aligned);
    lastTrackedPosition_ = position;
  }

  // --- EkfOdometry ---

  double timeShiftEstimate() const override {
    return lost_ ? sound_.timeShift : filter_->timeShift();
  }

  int trackingState() const override {
    const TrackingStatus& status = *session_->trackingStatus;
    if (!initialized_) return 2;
    if (!status.isTrackingOrDegraded()) return 2;
    if (!status.isTracking()) return 1;
    return static_cast<int>(frameTrail_.frameCount()) < odometry_.cameraTrailLength + 1 ? 1 : 0;
  }

  // A lost back end may have been aligned by the very sample that made it unusable.
  bool isInitialized() const override { return lost_ ? sound_.initialized : initialized_; }

  // A successor starts again where its predecessor was lost, from that pose, at once.
  void endStartGate() { startGate_.reset(); }

  bool isGlobalPoseAligned() const override {
    return odometry_.globalPoseHeadingAlignment && session_->globalPoseFusion &&
           session_->globalPoseFusion->isAligned();
  }

  Eigen::Vector3d lastTrackedPosition() const override { return lastTrackedPosition_; }
  // A lost filter's own orientation may be anything: the last sound one is handed on.
  Eigen::Vector4d orientation() const override {
    return lost_ ? sound_.orientation : filter_->orientation();
  }
  const Ekf& filter() const override { return *filter_; }
  const FrameTrail& frameTrail() const override { return frameTrail_; }
  const OdometrySession& session() const override { return *session_; }
  OdometrySession& session() override { return *session_; }

  // --- EkfOdometryUpdates ---

  void addPoseMeasurement(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                          int poseIndex) override {
    filter_->setPose(position, orientation, poseIndex);
    session_->trackingStatus->clearFrameLists();
  }

  void addHeadingMeasurement(const Eigen::Vector3d& direction, int poseIndex, double headingDegrees,
                             double stdDev, double limit) override {
    filter_->updateHeading(direction, poseIndex, false, headingDegrees, stdDev * stdDev, limit);
  }

  void addHorizontalSpeedMeasurement(double speed, double variance) override {
    filter_->updateHorizontalSpeed(speed, variance);
  }

  void addVpsSamples(const VpsSample& sample) override {
    if (visualUpdate_->addVpsSample(*filter_, frameTrail_, cameraFrames_, sample, nullptr) == 0) {
      session_->trackingStatus->clearFrameLists();
    }
    if (VisualizationSink* sink = session_->sink()) sink->addVpsSample(sample);
  }

  void addKeptFrameId(int frameId, std::optional<int> releaseBelow) override {
    frameTrail_.pushKeptId(frameId);
    if (releaseBelow) frameTrail_.dropIdsBelow(*releaseBelow + 1);
  }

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
    if (ekfInit_) ekfInit_->setSharedObject(sink);
    if (session_->vioInit) session_->vioInit->setSharedObject(sink);
    visualUpdate_->setVisualizationSink(sink);
    trackingStage_->setVisualizationSink(sink);
    session_->trackingStatus->setVisualizationSink(sink);
  }

  void writeUpdateTime(VisualizationUpdate kind, double time) {
    if (VisualizationSink* sink = session_->sink()) {
      sink->addTask([kind, time](VisualizationRecord& record) { record.updateTime(kind) = time; });
    }
  }

  // The start-up zero-velocity prior stands for a device that starts at rest. On a stereo start
  // while moving it told the filter, twenty times in two seconds, that the device stood still
  // within 1 cm/s while the camera showed it moving at 0.6 m/s, and the velocity stayed off for a
  // second. A stereo run has its first frames anchored by the stereo initialiser, so there the
  // prior does not act when the accelerometer before the first frame shows motion, and it ends at
  // the first view that shows motion. A run without the initialiser has nothing else to hold it in
  // its first frames and keeps the prior.
  void followStartupPriorView(MotionClass motion) {
    if (motion == MotionClass::MOVING) velocityPriorPending_ = false;
  }

  // The index of the trail pose nearest to t, or nothing.
  std::optional<int> nearestPose(double t, double limit) const {
    return poseTrail_->nearestIndex(t, limit);
  }

  InitStep initializationStep(const SyncedSample& sample,
                              const std::vector<GlobalPoseSample>& poses, const EnuOrigin& origin,
                              const std::shared_ptr<void>& passThrough, Output& output) {
    VioInit& init = *session_->vioInit;
    if (init.isInitialized()) return InitStep::INITIALIZED;
    startMotion_.addSample(sample.imu.accelerometer);
    for (const GlobalPoseSample& pose : poses) init.addGlobalPose(pose);
    if (sample.hasPreparedMagnetometer) {
      const PreparedMagnetometerSample& m = sample.preparedMagnetometer;
      init.addMagnetometer(m.field, m.time, m.declinationDegrees);
    }
    if (sample.hasHeading) init.addHeading(sample.heading);
    VioInitResult result;
    result.velocityStdDev = -1.0;
    const int state = init.process(sample, result);
    const bool moving = state != 0 && result.ready && startGate_ && startGate_->moving();
    if (moving) startMoving(result);
    if (state != 0 && result.ready) {
      if (result.hasVelocity) {
        filter_->initializePoseAndVelocity(result.position, result.orientation, result.velocity,
                                           result.headingFixed, result.velocityStdDev);
      } else {
        filter_->initializePose(result.position, result.orientation, result.headingFixed);
      }
      if (moving) {
        setMovingState(startGate_->movingState());
        // The start-up zero-velocity prior stands for a start at rest.
        velocityPriorPending_ = false;
      }
      if (result.externalInput) {
        if (auxiliaryFilters_ != nullptr) {
          auxiliaryFilters_->reset();
          if (origin.set) {
            auxiliaryFilters_->addAltitudeMeasurement(
                static_cast<int>(AltitudeSource::PRIMARY),
                origin.frame.enuToWgs(result.position).altitude, sample.imu.time, -1.0);
          }
        }
        session_->trackingStatus->setReinitPenalty();
      }
    }
    if (state != 0) {
      if (state == 2 || state == 3) {
        initialized_ = true;
        output.poseReset = true;
        if (session_->globalPoseFusion) session_->globalPoseFusion->setAligned();
      }
      if (state == 3) velocityPriorPending_ = false;
      if (ekfInit_ && startMotion_.isReady() && !startMotion_.isStationary()) {
        velocityPriorPending_ = false;
      }
      if (session_->sampleWindow && odometry_.stopVelocityFromPositionAfterInit) {
        session_->sampleWindow->setEnabled(false);
      }
      return InitStep::INITIALIZED;
    }
    if (odometry_.provisionalOutputs && sample.frameSet) {
      Eigen::Vector3d position;
      Eigen::Vector4d orientation;
      Eigen::Matrix3d positionCovariance;
      if (init.pendingPose(position, orientation, positionCovariance)) {
        provisionalOutput(sample, origin, passThrough, position, orientation, positionCovariance,
                          output);
        return InitStep::PROVISIONAL_OUTPUT;
      }
    }
    return InitStep::WAITING;
  }

  // The moving start's tilt under the initialiser's heading, and its velocity turned with it.
  void startMoving(VioInitResult& result) const {
    const MovingStart::State start = startGate_->movingState().withHeadingOf(result.orientation);
    result.velocity = start.velocity;
    result.hasVelocity = true;
    result.orientation = start.orientation;
  }

  // The moving start's gyroscope bias (its variance kept) and the deviation of its velocity.
  void setMovingState(const MovingStart::State& start) {
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    filter_->getInertialState(state, covariance);
    const EkfStateLayout& layout = filter_->layoutRef();
    state.segment<3>(layout.BGA) = start.gyroscopeBias;
    const double s = odometry_.noiseScale * odometry_.noiseScale;
    covariance.block<3, 3>(layout.VEL, layout.VEL) =
        start.velocityStd * start.velocityStd * s * Eigen::Matrix3d::Identity();
    filter_->setInertialState(state, covariance);
  }

  // The initialiser's pending pose as a tracking output of the waiting back end.
  void provisionalOutput(const SyncedSample& sample, const EnuOrigin& origin,
                         const std::shared_ptr<void>& passThrough, const Eigen::Vector3d& position,
                         const Eigen::Vector4d& orientation,
                         const Eigen::Matrix3d& positionCovariance, Output& output) {
    constexpr double kProvisionalVelocityVariance = 0.01;
    TrackingStatus& status = *session_->trackingStatus;
    const double t = sample.imu.time;
    status.updateState(trackingResult_, t);
    // The status and quality are recomputed for their side effects only; the provisional output
    // reports full tracking.
    static_cast<void>(status.outputStatus());
    static_cast<void>(status.updateQuality());
    output.time = t;
    output.tag = sample.frameSet->number;
    if (origin.set) {
      output.hasEnuReference = true;
      output.enuReference = origin.frame;
    }
    output.setPosition(position);
    output.setOrientation(orientation);
    output.setPositionCovariance(positionCovariance);
    output.setVelocityCovariance(kProvisionalVelocityVariance * Eigen::Matrix3d::Identity());
    output.status = static_cast<std::int32_t>(OutputStatus::TRACKING);
    output.trackingQuality = 1.0f;
    output.initialized = origin.set;
    if (VisualizationSink* sink = session_->sink()) {
      sink->addFrameSet(t, *poseTrail_, sample.frameSet, passThrough);
      sink->addOdometryPose(output.time, output.getPosition(), output.getOrientation());
    }
  }

  void applyGlobalPoses(const std::vector<GlobalPoseSample>& poses, double t, Output& output) {
    std::unique_ptr<GlobalPoseFusion>& fusion = session_->globalPoseFusion;
    if (!poses.empty() && !fusion) {
      if (!odometry_.useGlobalPoseFusion && !odometry_.expectGlobalPoseInput) return;
      fusion = GlobalPoseFusion::create(parameters_, initialized_);
    }
    if (!fusion) return;
    for (const GlobalPoseSample& pose : poses) {
      // A sample far from an estimate already placed in the world would move it there at once
      // (a second fix 1 degree away: 111 km): tested first, as the updates are.
      if (const std::optional<Eigen::Matrix3d> covariance =
              fusion->realignmentCovariance(pose, *poseTrail_)) {
        const int i = nearestPose(pose.time, kNoTimeLimit).value_or(0);
        const int rows = odometry_.globalPoseHorizontalOnly ? 2 : 3;
        if (!gate_.position(*filter_, pose.time, i, pose.position.head(rows),
                            covariance->topLeftCorner(rows, rows))) {
          continue;
        }
      }
      const GlobalPoseMeasurement measurement =
          pose.hasOrientation() ? fusion->measurement(pose, *poseTrail_)
                                : fusion->measurementWithHeadingAlignment(pose, *poseTrail_);
      applyGlobalPoseMeasurement(measurement);
      if (odometry_.trackingStatusGlobalSigmaThreshold > 0.0) {
        session_->trackingStatus->checkGlobalPositionDistance(
            pose.position, pose.positionCovariance, filter_->position());
      }
    }
    if (fusion->isAligned()) initialized_ = true;
    if (fusion->hasRecentSample(t)) {
      output.globalStatus = static_cast<std::int32_t>(GlobalStatus::GNSS);
    }
  }

  void applyGlobalPoseMeasurement(const GlobalPoseMeasurement& m) {
    const int i = nearestPose(m.time, kNoTimeLimit).value_or(0);
    if (m.resetPosition) filter_->setPose(m.position, poseTrail_->orientation(i), i);
    if (m.resetHorizontalPosition) {
      Eigen::Vector3d position = filter_->position();
      position.head<2>() = m.horizontalPosition;
      filter_->setPose(position, poseTrail_->orientation(i), i);
    }
    if (m.rotateYaw) {
      filter_->setPose(poseTrail_->position(i), rotateYaw(poseTrail_->orientation(i), m.yawAngle),
                       i);
    }
    if (m.resetOrientation) filter_->setPose(poseTrail_->position(i), m.orientation, i);
    if (m.positionUpdate) {
      if (m.horizontalUpdate && odometry_.globalPoseHorizontalOnly) {
        const Eigen::Vector2d position = m.updatePosition.head<2>();
        const Eigen::Matrix2d covariance = m.positionCovariance.topLeftCorner<2, 2>();
        if (gate_.position(*filter_, m.time, i, position, covariance)) {
          filter_->updateHorizontalPosition(position, covariance, i);
          writeUpdateTime(VisualizationUpdate::GLOBAL_POSITION, m.time);
        }
      } else if (gate_.position(*filter_, m.time, i, m.updatePosition, m.positionCovariance)) {
        filter_->updatePosition(m.updatePosition, m.positionCovariance, i);
        writeUpdateTime(VisualizationUpdate::GLOBAL_POSITION, m.time);
      }
    }
    const float altitude = static_cast<float>(m.altitude);
    if (m.altitudeUpdate && gate_.altitude(*filter_, GatedMeasurement::GLOBAL_ALTITUDE, m.time, i,
                                           altitude, m.altitudeStdDev)) {
      filter_->updateAltitude(i, altitude, m.altitudeStdDev);
      writeUpdateTime(VisualizationUpdate::ALTITUDE, m.time);
    }
    if (m.orientationUpdate &&
        gate_.orientation(*filter_, m.time, i, m.updateOrientation, m.orientationVariance)) {
      filter_->updateOrientation(m.updateOrientation, i, m.orientationVariance);
      writeUpdateTime(VisualizationUpdate::GLOBAL_ORIENTATION, m.time);
    }
  }

  void applyMagnetometer(const SyncedSample& sample) {
    if (!sample.hasPreparedMagnetometer || !initialized_) return;
    const PreparedMagnetometerSample& m = sample.preparedMagnetometer;
    const std::optional<int> i = nearestPose(m.time, kNoTimeLimit);
    if (!i) return;
    if (VisualizationSink* sink = session_->sink()) {
      const Eigen::Matrix3d R = util::quaternionToRotation(poseTrail_->orientation(*i));
      const Eigen::Vector3d measured =
          (R.transpose() * (m.field - filter_->magnetometerBias())).normalized();
      sink->addMagnetometerDirections(measured.cast<float>(),
                                      m.worldField.normalized().cast<float>(), m.time);
    }
    filter_->updateMagnetometerHeading(m.field, *i, m.declinationDegrees,
                                       magnetometerNoise_->value(m.time));
    writeUpdateTime(VisualizationUpdate::MAGNETOMETER, m.time);
  }

  void applyHeading(const SyncedSample& sample) {
    if (!headingFusion_ || !sample.hasHeading) return;
    const std::optional<int> i = nearestPose(sample.heading.time, kNoTimeLimit);
    if (i) {
      const HeadingMeasurement m =
          headingFusion_->measurement(sample.heading, poseTrail_->orientation(*i));
      if (m.valid) {
        if (!m.resetOrientation) {
          filter_->updateForwardHeading(*i, m.heading, m.variance);
        } else {
          filter_->setPose(poseTrail_->position(*i), m.orientation, *i);
          session_->trackingStatus->clearFrameLists();
        }
      }
    }
    writeUpdateTime(VisualizationUpdate::HEADING, sample.heading.time);
  }

  void applyAltitude(const SyncedSample& sample, const EnuOrigin& origin) {
    AuxiliaryFilters* filters = auxiliaryFilters_;
    const bool hasReference = filters != nullptr && filters->hasMeasurement();
    bool skipReference = false;
    if (odometry_.headingFromVelocity && !hasReference) {
      const double z = filter_->position().z();
      if (!minAltitudeSet_ || minAltitude_ > z) {
        minAltitudeSet_ = true;
        minAltitude_ = z;
      }
      skipReference = minAltitude_ + odometry_.requiredClimbForAltitude > z;
    }
    if (!skipReference && (sample.hasAltitude || sample.hasBarometer) && filters != nullptr) {
      const bool tracking = session_->trackingStatus->isTrackingOrDegraded();
      if (!hasReference && (odometry_.headingFromVelocity || odometry_.useReferenceAltitude) &&
          tracking) {
        const std::optional<int> i = nearestPose(sample.imu.time, kAltitudeTimeLimit);
        if (i) {
          const Eigen::Vector3d p = poseTrail_->position(*i);
          const double altitude = origin.set ? origin.frame.enuToWgs(p).altitude : p.z();
          filters->addAltitudeMeasurement(static_cast<int>(AltitudeSource::PRIMARY), altitude,
                                          sample.imu.time, -1.0);
        }
      }
    }
    if (!sample.hasFilteredAltitude) return;
    const FilteredValue& filtered = sample.filteredAltitude;
    const std::optional<int> i = nearestPose(filtered.time, kAltitudeTimeLimit);
    if (!i) return;
    double h = filtered.value;
    if (odometry_.localAltitude && origin.set &&
        (initialized_ || odometry_.altitudeBeforeInitialization)) {
      quorlis::WgsCoordinates wgs = origin.frame.enuToWgs(poseTrail_->position(*i));
      wgs.altitude = h;
      h = origin.frame.wgsToEnuVector(wgs).z();
    }
    const float altitude = static_cast<float>(h);
    const double stdDev = std::sqrt(altitudeNoise_->value(filtered.time));
    if (!gate_.altitude(*filter_, GatedMeasurement::ALTITUDE, filtered.time, *i, altitude,
                        stdDev)) {
      return;
    }
    filter_->updateAltitude(*i, altitude, stdDev);
    writeUpdateTime(VisualizationUpdate::ALTITUDE, filtered.time);
  }

  // --- Lost filters ---

  // After the updates of a step: false, with the back end lost, when the filter state can no
  // longer be used; otherwise the state is remembered as the last sound one.
  bool keepsSound(double t) {
    const FilterFault fault = checkFilter(*filter_);
    if (fault == FilterFault::NONE) {
      rememberSoundState();
      return true;
    }
    std::fprintf(stderr,
                 "Quorlis WARN: The filter state became unusable at %.3f s (%s); tracking is "
                 "lost.\n",
                 t, describeFault(fault));
    loseFilter(t);
    return false;
  }

  // The filter is left alone from now on: every frame reports LOST with the last sound pose, which
  // the engine core takes as the start of the back end it builds next.
  void loseFilter(double t) {
    lost_ = true;
    session_->trackingStatus->setLost(t);
  }

  int lostStep(const SyncedSample& sample, Output& output) {
    if (!sample.frameSet) return kNoOutput;
    lostOutput(output, sample.imu.time);
    output.tag = sample.frameSet->number;
    return kOutput;
  }

  void lostOutput(Output& o, double t) const {
    o.time = t;
    o.setPosition(sound_.position);
    o.setOrientation(sound_.orientation);
    o.setVelocity(sound_.velocity);
    o.setPositionCovariance(sound_.positionCovariance);
    o.setVelocityCovariance(sound_.velocityCovariance);
    o.angularVelocity = Eigen::Vector3f::Zero();
    o.status = static_cast<std::int32_t>(OutputStatus::LOST);
    o.trackingQuality = 0.0f;
    o.stationaryVisual = false;
    o.stationaryImu = false;
    o.initialized = sound_.initialized;
  }

  void rememberSoundState() {
    const double noiseScale = odometry_.noiseScale;
    const double s = noiseScale * noiseScale;
    sound_.position = filter_->position();
    sound_.orientation = filter_->orientation();
    sound_.velocity = filter_->velocity();
    sound_.positionCovariance = filter_->positionCovariance() / s;
    sound_.velocityCovariance = filter_->velocityCovariance() / s;
    sound_.timeShift = filter_->timeShift();
    sound_.initialized = initialized_;
  }

  // The tracking status turned LOST by its own evidence: say which component brought it there.
  void warnTrackingLost(double t) const {
    const std::array<float, 6>& qualities = session_->trackingStatus->componentQualities();
    std::size_t weakest = 0;
    for (std::size_t i = 1; i < qualities.size(); ++i) {
      if (qualities[i] < qualities[weakest]) weakest = i;
    }
    std::fprintf(stderr, "Quorlis WARN: Tracking lost at %.3f s (%s quality %.2f).\n", t,
                 util::monitoringCategoryNames[weakest], static_cast<double>(qualities[weakest]));
  }

  // --- The frame step ---

  void trackFrame(const std::shared_ptr<tracker::FrameSet>& frameSet, TrackingResult& out) {
    frameSet->selectInputFrames(cameraFrames_);
    depthHint_.reset();
    poseTrail_->updateObservationPoses(cameraFrames_);
    trackingStage_->track(*poseTrail_, frameSet, depthHint_, out);
  }

  int frameStep(const SyncedSample& sample, const EnuOrigin& origin,
                const std::shared_ptr<void>& passThrough, const TrackingResult* tracked,
                Output& output) {
    const std::shared_ptr<tracker::FrameSet>& frameSet = sample.frameSet;
    const double t = sample.imu.time;
    FrameTrail& trail = frameTrail_;
    TrackingStatus& status = *session_->trackingStatus;
    VisualizationSink* sink = session_->sink();
    VisualUpdateDebug* debug = nullptr;
    if (frameSet->debugRecord) {
      std::shared_ptr<VisualUpdateDebug>& record = frameSet->debugRecord->visualUpdate;
      if (!record) record = std::make_shared<VisualUpdateDebug>();
      debug = record.get();
    }

    util::checkConsistency(trail.frameCount() > 0, 1905);
    trail.setNewestFrame(frameSet->sequenceNumber, t, frameSet->frameTime);
    if (sink != nullptr) sink->addFrameSet(t, *poseTrail_, frameSet, passThrough);
    // An unchanged image stands for the frame it equals only while that frame's visual update held
    // the filter. Otherwise (a black or featureless view) skipping it would hide the missing
    // updates from the tracking status while the IMU alone carries the estimate away.
    if (visualStationarityDetector_ &&
        !visualStationarityDetector_->processFrame(frameSet, trail, *trackingStage_) &&
        lastUsedCount_ > 0) {
      return kNoOutput;
    }
    const bool wasTracking = status.isTrackingOrDegraded();
    if (!frameSet->hasUsableInput()) return kNoOutput;
    frameSet->selectInputFrames(cameraFrames_);
    util::checkConsistency(!cameraFrames_.empty(), 1906);
    if (cameraFrames_[0] != nullptr && coordinateTransformer_) {
      coordinateTransformer_->cameraTransform = cameraFrames_[0]->imuToCamera();
      coordinateTransformer_->cameraTransformSet = true;
    }
    if (odometry_.frameGapLimit > 0.0 && lastFrameTimeSet_ &&
        frameSet->time - lastFrameTime_ > odometry_.frameGapLimit) {
      trail.pruneLostTracks(false);
    }
    lastFrameTimeSet_ = true;
    lastFrameTime_ = frameSet->time;

    if (tracked != nullptr) {
      depthHint_.reset();
      poseTrail_->updateObservationPoses(cameraFrames_);
      trackingResult_ = *tracked;
    } else {
      trackFrame(frameSet, trackingResult_);
    }
    lidarInput_->addFeatureDepths(*frameSet, cameraFrames_, trackingResult_.tracks);
    if (ekfInit_) followStartupPriorView(trackingResult_.motionClass);

    if (odometry_.visualZeroVelocityUpdate && trackingResult_.stationaryLong &&
        trackingResult_.frameInterval > 0.0) {
      const double r = 1.0 / trackingResult_.frameInterval;
      filter_->updateZeroVelocity(r * odometry_.visualZeroVelocityVariance);
      if (odometry_.visualZeroRotationVariance > 0.0) {
        filter_->updateGyroscopeBias(sample.imu.gyroscope,
                                     r * odometry_.visualZeroRotationVariance);
      }
      filter_->normalizeQuaternions(true);
    }

    const FrameDecision decision =
        decideFrame(frameSet->sequenceNumber, odometry_.visualUpdateInterval, trail.frameCount(),
                    trackingResult_.motionClass, lastUsedCount_, slamRequestMade_);
    FramePathInputs pathInputs;
    pathInputs.visualUpdateEnabled = odometry_.visualUpdateEnabled;
    pathInputs.filterStationary = filter_->isStationary();
    pathInputs.trailFrames = trail.frameCount();
    pathInputs.cameraTrailLength = odometry_.cameraTrailLength;
    pathInputs.hasSlamBridge = slamBridge_ != nullptr;
    pathInputs.slamReady = slamBridge_ && slamBridge_->slamReady();
    const FramePath path = chooseFramePath(pathInputs);
    if (path == FramePath::UPDATE) {
      updatePath(decision, frameSet, t, output, debug);
    } else {
      status.updateState(trackingResult_, t);
    }

    bool frameUsable = true;
    if (path == FramePath::UPDATE || path == FramePath::ADD_WITHOUT_UPDATE) {
      const int removed = trail.addFrame(frameSet->sequenceNumber, t, frameSet->frameTime);
      filter_->addCameraPose(removed - 1);
    } else {
      frameUsable = decision.keepPrevious;
    }

    bool bridgeResult = false;
    if (slamBridge_ && path != FramePath::NOTHING) {
      bool lost = false;
      bridgeResult = slamBridge_->processFrame(
          sample.imu.gyroscope, *filter_, trail, *poseTrail_, session_->globalPoseFusion.get(),
          *visualUpdate_, status.outputStatus(), frameSet, sample.lidarSamples, cameraFrames_,
          trackingResult_, frameUsable, slamRequestMade_, lost);
      if (lost) status.setLost(t);
      if (bridgeResult && slamBridge_->slamReady() && slamBridge_->isFilterCouplingOn()) {
        initialized_ = true;
      }
    }

    if (debug != nullptr) fillDebugRecord(*debug, sink);
    if (!keepsSound(t)) return lostStep(sample, output);
    if (wasTracking && status.state() == TrackingStatus::State::LOST) warnTrackingLost(t);

    output.tag = frameSet->number;
    output.hasAboveGroundLevel = false;
    output.aboveGroundLevelMeters = 0.0;
    computeOutputAt(output, false, t);
    if (origin.set) {
      output.hasEnuReference = true;
      output.enuReference = origin.frame;
    }
    if (output.poseTrailSize() >= 1) {
      status.updatePoseTrail(*output.poseTrail, *frameSet, trail.spanSeconds(),
                             frameRateEstimator_->quantile());
    }
    if (!odometry_.useTriggerOutputGenerator && sink != nullptr) {
      sink->addOutputMotion(output.angularVelocity, output.acceleration);
    }
    output.stationaryVisual = trackingResult_.stationaryLong;
    output.stationaryImu = filter_->isStationary();
    if (status.isTracking()) lastTrackedPosition_ = filter_->position();
    std::shared_ptr<OutputFeatureList> features = session_->pointCloudPool->next();
    features->clear();
    output.features = features;
    if (!slamBridge_) {
      *features = visualPoints_;
    } else {
      collectSlamFeatures(*features);
      output.mesh = slamBridge_->latestMesh();
    }
    if (sink != nullptr) {
      sink->addOdometryPose(output.time, output.getPosition(), output.getOrientation());
    }
    return bridgeResult ? kOutputWithSlamResult : kOutput;
  }

  // No image of the frame set being processed changed from the frame set before.
  bool viewUnchanged() const {
    return visualStationarityDetector_ && visualStationarityDetector_->lastViewUnchanged();
  }

  void updatePath(const FrameDecision& decision, const std::shared_ptr<tracker::FrameSet>& frameSet,
                  double t, Output& output, VisualUpdateDebug* debug) {
    FrameTrail& trail = frameTrail_;
    TrackingStatus& status = *session_->trackingStatus;
    const bool doUpdate = decision.doUpdate;
    if (!decision.keepPrevious && trail.frameCount() > 1) {
      trail.removeSecondNewestFrame();
      filter_->removeNewestCameraPose();
    }
    VisualUpdate::prepareTracks(trail, trackingResult_.tracks, output.focalLength, candidates_,
                                cameraFrames_, parameters_, debug);
    bool countsReady = false;
    if (viewUnchanged()) {
      // The same images as before: tracks that cannot have moved measure nothing (with a view of
      // texture that never moves, they turn the estimate by its own drift). Counted as a frame
      // without accepted updates, so that a frozen view ends in LOST.
      updateCounts_.tested = 0;
      updateCounts_.accepted = 0;
      countsReady = true;
    } else if (ekfInit_ && !ekfInit_->isDone() && cameraFrames_[0] != nullptr) {
      const bool ok = ekfInit_->processFrame(*filter_, trail, *cameraFrames_[0]->camera,
                                             trackingResult_.tracks, cameraFrames_, *frameSet);
      updateCounts_.tested = odometry_.ekfInitTrackCount;
      updateCounts_.accepted = ok ? odometry_.ekfInitTrackCount : 0;
      countsReady = true;
    } else if (doUpdate || odometry_.visualUpdateEveryFrame) {
      updateCounts_.tested = 0;
      updateCounts_.accepted = 0;
      updateCounts_.acceptedCandidates.clear();
      updateCounts_.rejectedTrackIds.clear();
      visualUpdate_->update(*filter_, trail, cameraFrames_, trackingResult_.tracks,
                            slamBridge_ ? slamBridge_->slamPoints() : noSlamPoints_,
                            slamBridge_ ? slamBridge_->trackToSlamPoint() : noTrackToSlamPoint_,
                            visualPoints_, doUpdate, status.isTracking(), DistanceHint(),
                            candidates_, updateCounts_, debug);
      for (int id : updateCounts_.rejectedTrackIds) trackingStage_->rejectTrack(id);
      countsReady = true;
    }
    if (doUpdate && countsReady) {
      lastUsedCount_ = updateCounts_.accepted;
      status.addFrameCounts(updateCounts_.tested, updateCounts_.accepted, t,
                            frameRateEstimator_->quantile(),
                            viewUnchanged() || trackingResult_.noTrackContinued);
    }
    if (odometry_.outputFeaturePoints) {
      lidarInput_->collectFeaturePoints(*poseTrail_, trail, cameraFrames_, *frameSet,
                                        visualPoints_);
    }
    status.updateState(trackingResult_, t);
  }

  void fillDebugRecord(VisualUpdateDebug& debug, VisualizationSink* sink) {
    poseTrail_->updateObservationPoses(cameraFrames_);
    projectPointsToCameras(*poseTrail_, cameraFrames_,
                           slamBridge_ ? slamBridge_->slamPoints() : noSlamPoints_,
                           debug.slamPointPixels);
    if (slamBridge_) {
      const TrackToSlamPoint& table = slamBridge_->trackToSlamPoint();
      for (const tracker::Feature& track : trackingResult_.tracks) {
        const auto found = table.find(track.id);
        debug.trackSlamPointIndex.push_back(found == table.end() ? -1 : found->second);
      }
    }
    if (sink != nullptr) {
      for (const tracker::CameraFrame* frame : cameraFrames_) {
        debug.cameraFrameData.push_back(
            frame != nullptr ? std::shared_ptr<const void>(frame->bitmap) : nullptr);
      }
    }
  }

  void collectSlamFeatures(OutputFeatureList& features) {
    const TrackToSlamPoint& table = slamBridge_->trackToSlamPoint();
    for (const SlamPoint& point : slamBridge_->slamPoints()) {
      float pixel[2] = {-1.0f, -1.0f};
      std::size_t frame = 0;
      int camera = 0;
      if (frameTrail_.findFirstFrameObservation(point.trackId, pixel, frame, camera) &&
          camera != 0) {
        continue;
      }
      OutputFeature feature;
      feature.id = point.trackId >= 0 ? point.trackId : -point.id;
      feature.code = static_cast<std::int32_t>(OutputFeatureCode::SLAM_MAP_POINT);
      feature.pixelX = pixel[0];
      feature.pixelY = pixel[1];
      feature.position = point.position;
      features.push_back(feature);
    }
    for (const OutputFeature& feature : visualPoints_) {
      if (!table.contains(feature.id)) features.push_back(feature);
    }
    const Eigen::Matrix4d& B = coordinateTransformer_->odometryToSlam;
    for (OutputFeature& feature : features) {
      feature.position = B.topLeftCorner<3, 3>() * feature.position + B.topRightCorner<3, 1>();
    }
  }

  std::unique_ptr<OdometrySession> session_;
  const Parameters& parameters_;
  const OdometryParameters& odometry_;
  AuxiliaryFilters* auxiliaryFilters_;
  std::unique_ptr<Ekf> filter_;
  FrameTrail frameTrail_;
  std::unique_ptr<util::QuantileEstimator> frameRateEstimator_;
  std::unique_ptr<util::QuantileEstimator> imuRateEstimator_;
  std::unique_ptr<SlamBridge> slamBridge_;
  std::unique_ptr<VisualUpdate> visualUpdate_;
  std::unique_ptr<EkfInit> ekfInit_;
  // Holds a single camera's first steps until the start is known at rest or moving; null with
  // stereo or anything global.
  std::unique_ptr<StartGate> startGate_;
  TrackingResult heldTracking_;
  std::unique_ptr<HeadingFusion> headingFusion_;
  std::unique_ptr<FeatureTrackingStage> trackingStage_;
  std::unique_ptr<EkfPoseTrail> poseTrail_;
  std::unique_ptr<VisualStationarityDetector> visualStationarityDetector_;
  StationarityDetector stationarityDetector_;
  // The accelerometer while the initialiser waits: whether the device moves at the start.
  StationarityDetector startMotion_;
  std::unique_ptr<CoordinateTransformer> coordinateTransformer_;
  std::unique_ptr<LidarInput> lidarInput_;
  std::unique_ptr<PoseTrailPool> poseTrailPool_;
  std::unique_ptr<TimeScaledVariance> altitudeNoise_;
  std::unique_ptr<TimeScaledVariance> speedNoise_;
  std::unique_ptr<TimeScaledVariance> velocityNoise_;
  std::unique_ptr<TimeScaledVariance> magnetometerNoise_;
  Eigen::Vector3d lastTrackedPosition_ = Eigen::Vector3d::Zero();
  double lastTrailResetTime_ = 0.0;
  bool minAltitudeSet_ = false;
  double minAltitude_ = 0.0;
  bool lastFrameTimeSet_ = false;
  double lastFrameTime_ = 0.0;
  OutputFeatureList visualPoints_;
  bool slamRequestMade_ = false;
  bool initialized_ = false;
  bool velocityPriorPending_ = true;
  std::optional<double> depthHint_;
  TrackingResult trackingResult_;
  std::vector<std::size_t> candidates_;
  VisualUpdateCounts updateCounts_;
  int lastUsedCount_ = 0;
  CameraFrameList cameraFrames_;
  const std::vector<SlamPoint> noSlamPoints_;
  const TrackToSlamPoint noTrackToSlamPoint_;
  SyncedSample sample_;
  MeasurementGate gate_{parameters_};
  // The newest IMU time of the steps so far.
  bool imuSeen_ = false;
  double latestImuTime_ = 0.0;
  // The filter state became unusable or could not be propagated across a gap.
  bool lost_ = false;
  SoundState sound_;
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

std::unique_ptr<EkfOdometry> EkfOdometry::recreate(std::unique_ptr<EkfOdometry> old,
                                                   AuxiliaryFilters* auxiliaryFilters,
                                                   bool keepPose) {
  auto& previous = static_cast<EkfOdometryImpl&>(*old);
  const Eigen::Vector3d position = previous.lastTrackedPosition();
  const Eigen::Vector4d orientation = previous.orientation();
  const bool initialized = previous.isInitialized();
  auto next = std::make_unique<EkfOdometryImpl>(previous.releaseSession(), auxiliaryFilters);
  old.reset();
  next->endStartGate();
  OdometrySession& session = next->session();
  if (keepPose) {
    session.vioInit =
        VioInit::create(session.parameters, position, orientation, false, initialized);
    next->setLastTrackedPosition(position);
    next->setInitialized(initialized);
  } else {
    session.vioInit->reset();
  }
  if (session.globalPoseFusion) session.globalPoseFusion->reset();
  session.trackingStatus->reset();
  return next;
}

Eigen::Vector3f angularVelocityBetween(const Eigen::Vector4d& from, const Eigen::Vector4d& to,
                                       double dt) {
  if (dt <= 0.0) return Eigen::Vector3f::Zero();
  const Eigen::Quaterniond q(to(0), to(1), to(2), to(3));
  const Eigen::Quaterniond qc(from(0), from(1), from(2), from(3));
  const Eigen::Quaterniond r = q.conjugate() * qc;
  double w = r.w();
  Eigen::Vector3d v = r.vec();
  if (w < 0.0) {
    w = -w;
    v = -v;
  }
  const double angle = 2.0 * std::acos(std::min(1.0, w));
  const double factor = angle > 1e-6 ? angle / std::sin(angle / 2.0) : 2.0;
  return (factor * v / dt).cast<float>();
}

void setOutputFromEkf(Output& output, const Ekf& filter, const FrameTrail& frameTrail,
                      std::shared_ptr<PoseTrailList> trail, const Parameters& parameters) {
  const double noiseScale = parameters.odometry.noiseScale;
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
  trail->clear();
  output.setPoseTrail(std::move(trail));
  if (frameTrail.frameCount() >= 2) {
    const double dt = frameTrail.frameTime(0) - frameTrail.frameTime(1);
    output.angularVelocity =
        angularVelocityBetween(filter.cameraPoseOrientation(0), filter.orientation(), dt);
  } else {
    output.angularVelocity = Eigen::Vector3f::Zero();
  }
}

}  // namespace odometry
