/*
 * Runs the core of a VIO session: it takes sensor samples in, steps the odometry and hands outputs
 * to a callback. Gyroscope and accelerometer samples are paired first, and the pairs go with the
 * other inputs to a sample synchronizer, which calls back with one synchronized sample per step.
 * Each step filters global poses, updates the auxiliary filters, runs the odometry and decides
 * whether its result is delivered. Outputs leave either directly from the step or through a
 * trigger output generator that processOutputs() drains. One mutex covers the steps, resets and
 * status queries, and replaceable factories supply the odometry or the whole core.
 */
#include "api/vio_core.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include <Eigen/Geometry>

#include "api/output_processor.h"
#include "odometry/core/acc_gyro_sync.h"
#include "odometry/core/ekf_odometry.h"
#include "odometry/core/odometry.h"
#include "odometry/core/sample_sync.h"
#include "odometry/core/slam_odometry.h"
#include "odometry/core/trigger_output_generator.h"
#include "odometry/modules/auxiliary_filters.h"
#include "odometry/modules/imu_spike_filter.h"
#include "odometry/modules/magnetometer_input.h"
#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"
#include "slam/entry/async_slam.h"
#include "slam/vio/vio_mapper.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"
#include "util/geodesy.h"

namespace api {
namespace {

using odometry::Output;
using odometry::OutputStatus;

// How many times the drop-warning threshold grows after each warning.
constexpr std::size_t kDropWarningBackOff = 10;
// The tag of the triggers added for every IMU pair with `outputOnImu`.
constexpr int kImuTriggerTag = -1;

// The SLAM object of the EKF back end's SLAM bridge (the odometry does not link the SLAM library,
// so it gets its SLAM object from here).
odometry::SlamFactory asyncSlamFactory() {
  return [](const odometry::Parameters& parameters, odometry::MapperOutputSink* mapperOutputs) {
    return slam::createAsyncSlam(parameters, mapperOutputs);
  };
}

}  // namespace

OdometryFactory defaultOdometryFactory(odometry::SlamBridgeFactory slamBridges) {
  // An empty bridge factory selects the default bridge, backed by the asynchronous SLAM object.
  if (!slamBridges) slamBridges = odometry::slamBridgeFactory(asyncSlamFactory());
  OdometryFactory factory;
  factory.create = [slamBridges](
                       const odometry::Parameters& parameters, OutputProcessor* outputProcessor,
                       odometry::AuxiliaryFilters* filters) -> std::unique_ptr<odometry::Odometry> {
    // SLAM odometry wins when both back ends are enabled. It is given neither the auxiliary
    // filters nor the SLAM bridges.
    if (parameters.odometry.useSlamOdometry) {
      return odometry::SlamOdometry::create(parameters, outputProcessor, slam::createVioMapper);
    }
    return odometry::EkfOdometry::create(parameters, outputProcessor, filters, slamBridges);
  };
  factory.recreate = [](std::unique_ptr<odometry::Odometry> old,
                        odometry::AuxiliaryFilters* filters,
                        bool keepPose) -> std::unique_ptr<odometry::Odometry> {
    // Ownership is released from `old` only after the cast has succeeded, so the object has one
    // owner at a time. This branch takes no account of `filters` or `keepPose`.
    if (auto* slamOdometry = dynamic_cast<odometry::SlamOdometry*>(old.get())) {
      old.release();
      return odometry::SlamOdometry::recreate(
          std::unique_ptr<odometry::SlamOdometry>(slamOdometry));
    }
    // For an unknown back end the cast gives null, so `ekf` owns nothing and `old` still deletes
    // the object when the check fails. Otherwise `old` lets go right after the check, before
    // recreate() takes over.
    std::unique_ptr<odometry::EkfOdometry> ekf(dynamic_cast<odometry::EkfOdometry*>(old.get()));
    util::checkConsistency(ekf != nullptr, 2101);
    old.release();
    return odometry::EkfOdometry::recreate(std::move(ekf), filters, keepPose);
  };
  return factory;
}

namespace {

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a reference to shared state: callers hold factoryMutex() while they read or replace it.
OdometryFactory& installedFactory() {
  static OdometryFactory factory = defaultOdometryFactory();
  return factory;
}

// Returns a copy, so the lock is not held while an odometry is being created.
OdometryFactory currentFactory() {
  std::lock_guard<std::mutex> lock(factoryMutex());
  return installedFactory();
}

// An exact comparison: a matrix that is off by rounding counts as a real transform and merely
// costs the multiplication in toLocalPose().
bool isIdentity(const odometry::Matrix4dStorage& matrix) {
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    if (matrix[i] != odometry::kIdentityMatrix4d[i]) return false;
  }
  return true;
}

quorlis::TrackingStatus apiStatus(std::int32_t status) {
  return odometry::toApiTrackingStatus(static_cast<std::uint32_t>(status));
}

// The default core. The add functions feed the synchronizer, whose callback processStep() does the
// work under `mutex_`.
class VioCoreImpl : public VioCore {
 public:
  VioCoreImpl(const odometry::Parameters& parameters, OutputCallback outputCallback,
              OutputProcessor* outputProcessor)
      : parameters_(parameters),
        odometryParameters_(parameters.odometry),
        factory_(currentFactory()) {
    const auto& p = odometryParameters_;
    enuFrame_.reset();
    if (p.useMagnetometer) magnetometerInput_ = odometry::MagnetometerInput::create(parameters);
    // This is the value processStep() returns. Without camera frames it is true from the start;
    // with them it turns true at the first step that produces an output.
    running_ = !p.useCameraFrames;
    outputCallback_ = std::move(outputCallback);
    if (p.gyroscopeSpikeFilter) {
      gyroSpikeFilter_ =
          odometry::ImuSpikeFilter::create(p.gyroscopeSpikeCount, p.gyroscopeSpikeRadius);
    }
    if (p.accelerometerSpikeFilter) {
      accSpikeFilter_ =
          odometry::ImuSpikeFilter::create(p.accelerometerSpikeCount, p.accelerometerSpikeRadius);
    }
    accGyroSync_ = odometry::AccGyroSync::create(parameters);
    // The callback captures `this`, so the synchronizer must be gone before the members that
    // processStep() uses.
    sampleSync_ = odometry::SampleSync::create(
        parameters, [this](odometry::SyncedSample& sample,
                           const odometry::SampleSync::PoseSamples& poses,
                           const odometry::SampleSync::Triggers& triggers) {
          return processStep(sample, poses, triggers);
        });
    try {
      // Created ahead of the odometry, which receives a plain pointer to the filters. Without
      // `useAltitude` that pointer is null.
      if (p.useAltitude) {
        auxiliaryFilters_ =
            odometry::AuxiliaryFilters::create(parameters, p.useAltitudeKalmanFilter);
      }
      if (p.useEkfOdometry || p.useSlamOdometry) {
        odometry_ = factory_.create(parameters, outputProcessor, auxiliaryFilters_.get());
      }
      // Settings text alone is enough to be refused here, even with the `useAhrs` switch off.
      if (p.useAhrs || !p.ahrsSettingsText.empty()) {
        util::fail("`useAhrs` requires build with VPS support.");
      }
      if (p.useAerialVioInit) util::fail("`useAerialVioInit` requires build with VPS support.");
      if (!p.vpsMapPath.empty()) util::fail("`vpsMapPath` requires build with VPS support.");
      if (p.useTriggerOutputGenerator) {
        triggerOutputGenerator_ = odometry::TriggerOutputGenerator::create(parameters);
      }
    } catch (...) {
      // A destructor does not run for an object whose constructor threw, so the processing is
      // ended by hand before the members go.
      stop();
      throw;
    }
  }

  ~VioCoreImpl() override { stop(); }

  void setDebugSink(const std::shared_ptr<odometry::VisualizationSink>& sink) override {
    sampleSync_->runOnProcessingThread(
        [this, sink] {
          // A null sink does not clear the current one: the holder keeps its sink, which is passed
          // to the modules again.
          if (sink) sinkHolder_ = sink;
          if (odometry_) odometry_->setVisualizationSink(sinkHolder_);
          if (auxiliaryFilters_) auxiliaryFilters_->setSharedObject(sinkHolder_.get());
        },
        false);
  }

  std::string statusText() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return odometry_ ? odometry_->statusText() : std::string();
  }

  void resetOdometry(bool keepPose) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rebuild(keepPose);
  }

  void addGyro(double time, const Eigen::Vector3d& rate) override {
    // The filter can hold samples back and release several at once, hence the loop. Gyroscope
    // samples lead the pairing and accelerometer samples follow, so pairs can become ready after
    // either kind arrives.
    if (gyroSpikeFilter_) {
      gyroSpikeFilter_->add(rate, time);
      double t = 0.0;
      Eigen::Vector3d value;
      while (gyroSpikeFilter_->pop(t, value)) accGyroSync_->addLeader(t, value);
    } else {
      accGyroSync_->addLeader(time, rate);
    }
    forwardPairs();
  }

  void addAcc(double time, const Eigen::Vector3d& acceleration) override {
    if (accSpikeFilter_) {
      accSpikeFilter_->add(acceleration, time);
      double t = 0.0;
      Eigen::Vector3d value;
      while (accSpikeFilter_->pop(t, value)) accGyroSync_->addFollower(t, value);
    } else {
      accGyroSync_->addFollower(time, acceleration);
    }
    forwardPairs();
  }

  void addBarometer(double time, double pressure, bool hasTemperature,
                    double temperature) override {
    sampleSync_->addBarometer(time, pressure, hasTemperature, temperature);
  }

  void addMagnetometer(const Eigen::Vector3d& field, double time) override {
    sampleSync_->addMagnetometer(time, field);
  }

  void addWorldMagneticField(const Eigen::Vector3d& field, double) override {
    sampleSync_->setWorldMagneticField(field);
  }

  void addVelocity(double time, const Eigen::Vector3d& velocity,
                   const Eigen::Matrix3d& covariance) override {
    odometry::VelocitySample sample;
    sample.time = time;
    sample.velocity = velocity;
    sample.covariance = covariance;
    // Marks a velocity that was supplied from outside.
    sample.derived = false;
    sampleSync_->addVelocity(sample);
  }

  void addSpeed(double time, double speed, double variance) override {
    odometry::SpeedSample sample;
    sample.time = time;
    sample.speed = speed;
    sample.accuracy = variance;
    sampleSync_->addSpeed(sample);
  }

  void addLidar(std::shared_ptr<util::LidarSample> sample) override {
    sampleSync_->addLidar(std::move(sample));
  }

  void addAltitude(double time, float altitude) override {
    // The configured offset is added once, here, so everything after this point sees the corrected
    // altitude.
    sampleSync_->addAltitude(time, altitude + odometryParameters_.altitudeOffset);
  }

  void addHeading(double time, float heading) override { sampleSync_->addHeading(time, heading); }

  void addVps(const std::vector<quorlis::CameraRayTo3D>&,
              const std::vector<quorlis::CameraRayToWgs>&, int, double) override {
    util::fail("VPS integration is not supported in this build");
  }

  void addGlobalPose(const slam::PoseSampleMaybeWgs& sample) override {
    sampleSync_->addPoseSample(sample);
  }

  void processOutputs() override {
    // Without a generator there is nothing to drain, as outputs are then delivered from within
    // processStep().
    if (!triggerOutputGenerator_) return;
    // Several feeding threads may hand over outputs: one at a time keeps them in order.
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    Output output;
    while (triggerOutputGenerator_->popOutput(output)) {
      if (odometry::VisualizationSink* sink = sinkHolder_.get()) {
        sink->addOdometryPose(output.time, output.getPosition(), output.getOrientation());
        sink->addOutputMotion(output.angularVelocity, output.acceleration);
      }
      deliver(output);
    }
  }

  void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) override {
    // The frame's time and sequence number become a trigger, so the generator can answer for this
    // frame. They must be read before the frame set is moved away below.
    if (triggerOutputGenerator_ && odometryParameters_.outputOnFrames) {
      triggerOutputGenerator_->addShiftedTrigger(frameSet->time, frameSet->sequenceNumber);
    }
    sampleSync_->addFrames(std::move(frameSet));
  }

  void addTrigger(int tag, double time) override {
    // With a generator, the trigger is answered in processOutputs(). Otherwise it travels through
    // the synchronizer and is answered at the end of a processing step.
    if (triggerOutputGenerator_) {
      triggerOutputGenerator_->addTrigger(time, tag);
    } else {
      sampleSync_->addTrigger(time, tag);
    }
  }

 private:
  // Ends the processing: a step in progress finishes, later ones do nothing, and the thread is
  // joined before any module it uses goes.
  void stop() {
    {
      // The lock covers just the flag. Holding it during the reset below would deadlock: the reset
      // joins the thread, and a step on that thread may be waiting for the same mutex.
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    sampleSync_.reset();
  }

  void forwardPairs() {
    odometry::ImuSample pair;
    // One new sample can complete several pairs. Each pair goes to the synchronizer first and then
    // to the generator, followed by its own trigger if outputs are wanted at the IMU rate.
    while (accGyroSync_->popPair(pair)) {
      sampleSync_->addImu(pair);
      if (triggerOutputGenerator_) {
        triggerOutputGenerator_->addImuSample(pair);
        if (odometryParameters_.outputOnImu) {
          triggerOutputGenerator_->addTrigger(pair.time, kImuTriggerTag);
        }
      }
    }
  }

  // A failing conversion must not end the processing thread: that output is dropped.
  void deliver(const Output& output) {
    try {
      outputCallback_(output);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Quorlis ERROR: dropped an output at %f: %s\n", output.time, e.what());
    }
  }

  bool processStep(odometry::SyncedSample& sample, const odometry::SampleSync::PoseSamples& poses,
                   const odometry::SampleSync::Triggers& triggers) {
    // Held for the whole step, including the delivery of outputs. The output callback therefore
    // must not call statusText() or resetOdometry(), which lock the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    const auto& p = odometryParameters_;
    const double time = sample.imu.time;

    // Global poses come first because toLocalPose() may set the ENU origin. The altitude step and
    // the odometry call below can then use that origin within the same step.
    acceptedGlobalPoses_.clear();
    for (const slam::PoseSampleMaybeWgs& input : poses) {
      if (!passesGate(input)) continue;
      acceptedGlobalPoses_.push_back(toLocalPose(input));
    }

    if (auxiliaryFilters_) {
      // GNSS poses also serve as altitude measurements: the ENU position is converted back to a
      // WGS altitude, with the vertical entry of the covariance as its variance. This needs an ENU
      // origin and, if so configured, an earlier measurement in the filters.
      if ((!p.gnssAltitudeRequiresAltitudeInput || auxiliaryFilters_->hasMeasurement()) &&
          !parameters_.tracker.ignoreGnssAltitude && enuFrameSet_) {
        for (const odometry::GlobalPoseSample& pose : acceptedGlobalPoses_) {
          const quorlis::WgsCoordinates wgs = enuFrame_.enuToWgs(pose.position);
          auxiliaryFilters_->addAltitudeMeasurement(
              static_cast<int>(odometry::AltitudeSource::PRIMARY), wgs.altitude, pose.time,
              pose.positionCovariance(2, 2));
        }
      }
      auxiliaryFilters_->processSample(sample);
    }

    // Runs before the odometry step, which receives the same sample with the prepared reading
    // attached.
    if (magnetometerInput_ && sample.hasMagnetometer) {
      sample.preparedMagnetometer = magnetometerInput_->prepareSample(sample.magnetometer);
      sample.hasPreparedMagnetometer = true;
    }

    // Set even when no odometry exists. rebuild() refuses to act before the first sample, since it
    // restarts its timeout from this time.
    hasSample_ = true;
    latestSampleTime_ = time;

    if (odometry_) {
      Output output;
      odometry::EnuOrigin origin;
      origin.set = enuFrameSet_;
      origin.frame = enuFrame_;
      const auto start = std::chrono::steady_clock::now();
      const int produced =
          odometry_->process(sample, acceptedGlobalPoses_, nullptr, origin, nullptr, output);
      // Reports the duration of the odometry call in seconds and whether the step carried a frame.
      if (factory_.observeStep) {
        factory_.observeStep(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            sample.frameSet != nullptr);
      }
      if (produced != 0) running_ = true;
      // The estimate is added to two separate configured offsets: an estimate of 0.004 with a
      // frame offset of 0.002 shifts frames by 0.006. A back end other than the EKF contributes 0,
      // which leaves the configured offsets alone.
      if (p.applyEstimatedTimeShift) {
        const auto* ekf = dynamic_cast<const odometry::EkfOdometry*>(odometry_.get());
        const double estimated = ekf != nullptr ? ekf->timeShiftEstimate() : 0.0;
        sampleSync_->setFrameTimeShift(estimated + p.frameTimeOffset);
        if (triggerOutputGenerator_) {
          triggerOutputGenerator_->setTimeOffset(estimated + p.triggerTimeOffset);
        }
      }
      if (produced != 0) {
        markGlobalPose(output);
        handleOutput(sample, output);
      }

      // Triggers are answered even if the step itself produced no output. This comes after
      // handleOutput(), which may have replaced `odometry_`, so the member is read afresh and not
      // through a pointer saved earlier.
      for (const odometry::SampleSync::Trigger& trigger : triggers) {
        Output triggerOutput;
        odometry_->computeOutputAt(triggerOutput, true, trigger.time);
        // The requested time and tag are written over whatever computeOutputAt() filled in, so the
        // caller can match the answer to its trigger.
        triggerOutput.time = trigger.time;
        triggerOutput.tag = trigger.tag;
        markGlobalPose(triggerOutput);
        if (odometry::VisualizationSink* sink = sinkHolder_.get()) {
          sink->addOdometryPose(triggerOutput.time, triggerOutput.getPosition(),
                                triggerOutput.getOrientation());
        }
        if (enuFrameSet_) {
          triggerOutput.hasEnuReference = true;
          triggerOutput.enuReference = enuFrame_;
        }
        deliver(triggerOutput);
      }
    }
    return running_;
  }

  // The EKF back end ties its world to the global inputs once its global pose fusion is aligned.
  void markGlobalPose(Output& output) const {
    const auto* ekf = dynamic_cast<const odometry::EkfOdometry*>(odometry_.get());
    // For another back end, or before an origin exists, the flag keeps the value it already has.
    if (ekf != nullptr && enuFrameSet_) output.hasGlobalPose = ekf->isGlobalPoseAligned();
  }

  bool passesGate(const slam::PoseSampleMaybeWgs& input) {
    const bool gnss = input.source == slam::PoseSampleSource::GNSS;
    const auto& p = odometryParameters_;
    const double limit = gnss ? p.maxGnssUncertainty : p.maxExternalPoseUncertainty;
    // A limit of 0, a negative one or NaN turns the gate off.
    if (!(limit > 0.0)) return true;
    // A NaN uncertainty compares false and passes.
    if (!(util::horizontalUncertainty(input.positionCovariance) > limit)) return true;
    ++droppedGlobalPoseCount_;
    // Both kinds of input share one counter. Warnings appear at drops 1, 10, 100 and so on, so a
    // steady stream of poor fixes does not flood the log.
    if (droppedGlobalPoseCount_ >= nextDropWarningCount_) {
      std::fprintf(stderr,
                   "Quorlis WARN: Dropping `%s` global pose inputs (count %zu). Consider "
                   "increasing `%s` (current value %.1f).\n",
                   gnss ? "GNSS" : "EXTERNAL", droppedGlobalPoseCount_,
                   gnss ? "maxGnssUncertainty" : "maxExternalPoseUncertainty", limit);
      nextDropWarningCount_ *= kDropWarningBackOff;
    }
    return false;
  }

  // Converts an accepted input to the local ENU frame and, where needed, to the IMU body frame.
  // Called with `mutex_` held, as it may set the ENU origin.
  odometry::GlobalPoseSample toLocalPose(const slam::PoseSampleMaybeWgs& input) {
    odometry::GlobalPoseSample pose;
    pose.time = input.time;
    pose.position = input.position;
    pose.orientation = input.orientation;
    pose.positionCovariance = input.positionCovariance;
    pose.orientationVariance = input.orientationVariance;
    pose.kind = input.source;
    if (input.hasWgs) {
      const quorlis::WgsCoordinates wgs = {input.wgs.x(), input.wgs.y(), input.wgs.z()};
      if (!enuFrameSet_) {
        // The first accepted fix is the local origin, altitude included.
        enuFrame_.setOriginAlt(wgs);
        enuFrameSet_ = true;
      }
      // WGS coordinates take precedence over the position copied above. The origin is kept across
      // odometry resets, so later fixes stay in the same local frame.
      pose.position = enuFrame_.wgsToEnuVector(wgs);
    }
    // Without an orientation the offset between the two bodies cannot be turned into world axes,
    // so such a pose keeps its position.
    if (!isIdentity(parameters_.imuToOutput) && pose.hasOrientation()) {
      // A change of body frame moves the pose; the covariance of a world position stays.
      const Eigen::Map<const Eigen::Matrix4d> imuToOutput(parameters_.imuToOutput.data());
      const Eigen::Vector4d& q = pose.orientation;
      Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
      matrix.topLeftCorner<3, 3>() = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
      matrix.topRightCorner<3, 1>() = pose.position;
      // Multiplying on the right applies the offset in body axes. Example: an unrotated pose at
      // (10, 0, 0) with an offset of (0, 0, 0.1) moves to (10, 0, 0.1).
      matrix = matrix * imuToOutput;
      const Eigen::Quaterniond turned(Eigen::Matrix3d(matrix.topLeftCorner<3, 3>()));
      pose.orientation = Eigen::Vector4d(turned.w(), turned.x(), turned.y(), turned.z());
      pose.position = matrix.topRightCorner<3, 1>();
    }
    return pose;
  }

  void handleOutput(const odometry::SyncedSample& sample, Output& output) {
    const auto& p = odometryParameters_;
    // For a step with a frame, the output carries the frame's own time in place of the one set by
    // the odometry.
    if (sample.frameSet) output.time = sample.frameSet->frameTime;
    const std::int32_t newStatus = output.status;
    // Saved before the update below, because the loss check needs the status as it was before this
    // output.
    const std::int32_t previous = lastNonZeroStatus_;
    // A zero status does not overwrite an earlier nonzero one. TRACKING, 0, 0 stays TRACKING,
    // while a following LOST replaces it.
    if (lastNonZeroStatus_ == 0 || newStatus != 0) lastNonZeroStatus_ = newStatus;
    if (!outputStarted_) {
      outputStarted_ = true;
      resetReferenceTime_ = sample.imu.time;
    }
    // Works on the unmodified status of this step, so it comes before the remembered status is
    // written into the output.
    automaticRebuild(newStatus, sample.imu.time);
    output.status = lastNonZeroStatus_;

    const quorlis::TrackingStatus sticky = apiStatus(lastNonZeroStatus_);
    const quorlis::TrackingStatus current = apiStatus(newStatus);
    // The remembered status decides about tracking, so a step with status 0 in the middle of
    // tracking is still delivered. The two optional cases look at the status of this step.
    const bool deliverIt =
        sticky == quorlis::TrackingStatus::TRACKING || p.outputAlways ||
        (current == quorlis::TrackingStatus::INIT && p.outputWhileInitializing) ||
        (current == quorlis::TrackingStatus::LOST_TRACKING && p.outputWhileLost);
    // True for the one output where tracking turns into lost; the next lost output finds LOST as
    // its previous status.
    const bool lostEdge = previous == static_cast<std::int32_t>(OutputStatus::TRACKING) &&
                          current == quorlis::TrackingStatus::LOST_TRACKING;

    if (triggerOutputGenerator_) {
      // With a generator, a deliverable output becomes a snapshot for answering triggers. When
      // tracking is lost, the generator is reset instead.
      if (deliverIt) {
        triggerOutputGenerator_->addOutputSnapshot(output);
      } else if (lostEdge) {
        triggerOutputGenerator_->reset();
      }
    } else if (p.outputOnFrames) {
      if (deliverIt) {
        deliver(output);
      } else if (lostEdge) {
        // The loss is announced once by repeating the last deliverable output, with its old pose
        // and time, under the status LOST. If there has been none, the current output stands in
        // for it.
        if (!hasLastDeliverableOutput_) {
          lastDeliverableOutput_ = output;
          hasLastDeliverableOutput_ = true;
        }
        lastDeliverableOutput_.status = static_cast<std::int32_t>(OutputStatus::LOST);
        deliver(lastDeliverableOutput_);
      }
    }
    if (deliverIt) {
      lastDeliverableOutput_ = output;
      hasLastDeliverableOutput_ = true;
    }
  }

  // Expects `lastNonZeroStatus_` to be updated already, so a zero there means that no output so
  // far, this one included, has had a nonzero status.
  void automaticRebuild(std::int32_t newStatus, double time) {
    const auto& p = odometryParameters_;
    if (p.resetOnLost && newStatus == static_cast<std::int32_t>(OutputStatus::LOST)) {
      rebuild(true);
    } else if (time > resetReferenceTime_ + p.resetTimeout) {
      if (lastNonZeroStatus_ == 0) {
        if (p.resetIfNotInitialized) rebuild(false);
      } else if (newStatus == 0) {
        rebuild(true);
      }
    }
  }

  // Called with `mutex_` held.
  void rebuild(bool keepPose) {
    if (!hasSample_ || !odometry_) return;
    outputStarted_ = true;
    resetReferenceTime_ = latestSampleTime_;
    // The old odometry is moved into the factory, so a custom factory needs a working `recreate`
    // as well. The remembered status and the ENU origin are not cleared.
    odometry_ = factory_.recreate(std::move(odometry_), auxiliaryFilters_.get(), keepPose);
    // The new object does not know the sink yet, so it is attached again.
    if (sinkHolder_) odometry_->setVisualizationSink(sinkHolder_);
  }

  // Held by reference, as is the odometry part below: the caller must keep the parameters alive
  // for as long as the core exists.
  const odometry::Parameters& parameters_;
  const odometry::OdometryParameters& odometryParameters_;
  const OdometryFactory factory_;
  std::mutex mutex_;
  // Separate from `mutex_`, so draining the generator does not hold up processing steps.
  std::mutex deliveryMutex_;
  bool stopped_ = false;
  bool enuFrameSet_ = false;
  util::EnuFrame enuFrame_;
  std::unique_ptr<odometry::MagnetometerInput> magnetometerInput_;
  // The status of the latest output that had a nonzero one, or 0 if there has been none.
  std::int32_t lastNonZeroStatus_ = 0;
  bool outputStarted_ = false;
  double resetReferenceTime_ = 0.0;
  bool hasSample_ = false;
  double latestSampleTime_ = 0.0;
  bool running_ = false;
  OutputCallback outputCallback_;
  // The odometry modules keep a reference to this holder, so it outlives them.
  std::shared_ptr<odometry::VisualizationSink> sinkHolder_;
  bool hasLastDeliverableOutput_ = false;
  // What is repeated to the application when tracking is lost; meaningful only with the flag above
  // set.
  Output lastDeliverableOutput_;
  std::unique_ptr<odometry::ImuSpikeFilter> gyroSpikeFilter_;
  std::unique_ptr<odometry::ImuSpikeFilter> accSpikeFilter_;
  std::unique_ptr<odometry::AccGyroSync> accGyroSync_;
  std::unique_ptr<odometry::TriggerOutputGenerator> triggerOutputGenerator_;
  std::unique_ptr<odometry::Odometry> odometry_;
  std::unique_ptr<odometry::AuxiliaryFilters> auxiliaryFilters_;
  std::size_t droppedGlobalPoseCount_ = 0;
  std::size_t nextDropWarningCount_ = 1;
  // Refilled at every step and kept as a member so that its storage is reused.
  std::vector<odometry::GlobalPoseSample> acceptedGlobalPoses_;
  // Last, so that it is destroyed (its thread joined) before the modules it drives.
  std::unique_ptr<odometry::SampleSync> sampleSync_;
};

}  // namespace

// A factory without `create` restores the default one but keeps the given `observeStep`, so steps
// can be observed without replacing the odometry. The previous factory is returned, which lets a
// caller put it back later.
OdometryFactory setOdometryFactory(OdometryFactory factory) {
  if (!factory.create) {
    auto observeStep = std::move(factory.observeStep);
    factory = defaultOdometryFactory();
    factory.observeStep = std::move(observeStep);
  }
  std::lock_guard<std::mutex> lock(factoryMutex());
  return std::exchange(installedFactory(), std::move(factory));
}

static VioCore::Factory& installedVioCoreFactory() {
  static VioCore::Factory factory;
  return factory;
}

// An empty factory brings back the default core. The same mutex guards this factory and the
// odometry one.
VioCore::Factory VioCore::setFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  return std::exchange(installedVioCoreFactory(), std::move(factory));
}

std::unique_ptr<VioCore> VioCore::create(const odometry::Parameters& parameters,
                                         OutputCallback outputCallback,
                                         OutputProcessor* outputProcessor) {
  // Copied under the lock and called outside it. The default core's constructor locks the same
  // mutex to fetch the odometry factory, so creating a core with the lock held would deadlock.
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = installedVioCoreFactory();
  }
  if (factory) return factory(parameters, std::move(outputCallback), outputProcessor);
  return std::make_unique<VioCoreImpl>(parameters, std::move(outputCallback), outputProcessor);
}

}  // namespace api
