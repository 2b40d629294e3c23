#ifndef QUORLIS_TESTS_SUPPORT_ODOMETRY_HARNESS_H
#define QUORLIS_TESTS_SUPPORT_ODOMETRY_HARNESS_H

// Plays the engine core around an odometry back end: gyroscope and accelerometer samples are
// paired (odometry::AccGyroSync) and queued with the frame sets and triggers in the sample
// synchroniser (odometry::SampleSync); its callback fills each synchronised sample's owner slots
// through the auxiliary altitude filters and the magnetometer input, runs the back end, keeps
// every output (deep copies: the back end's pooled lists are not held) and answers due triggers
// with computeOutputAt at the trigger time. With `vioThread` on the back end runs on the
// synchroniser's processing thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/acc_gyro_sync.h"
#include "odometry/core/odometry.h"
#include "odometry/core/output.h"
#include "odometry/core/sample_sync.h"
#include "odometry/modules/auxiliary_filters.h"
#include "odometry/modules/magnetometer_input.h"
#include "parameters/parameters.h"
#include "tests/support/inertial_simulator.h"
#include "tracker/frames/frame_set.h"

namespace test_support {

class OdometryHarness {
 public:
  // An output as delivered, with the result code of the step (-1 for a trigger output).
  struct Delivered {
    odometry::Output output;
    int result = 0;
    double processingSeconds = 0.0;  // wall time of the step that made it
  };

  // The wall time of one call of the back end's `process`.
  struct StepTime {
    double time = 0.0;  // the synchronised sample's
    bool hasFrameSet = false;
    double seconds = 0.0;
  };

  using BackendFactory =
      std::function<std::unique_ptr<odometry::Odometry>(odometry::AuxiliaryFilters*)>;

  // The parameter record must outlive the harness.
  OdometryHarness(const odometry::Parameters& parameters, const BackendFactory& makeBackend)
      : auxiliaryFilters_(odometry::AuxiliaryFilters::create(
            parameters, parameters.odometry.useAltitudeKalmanFilter)),
        magnetometerInput_(odometry::MagnetometerInput::create(parameters)),
        backend_(makeBackend(auxiliaryFilters_.get())),
        pairing_(odometry::AccGyroSync::create(parameters)) {
    sync_ = odometry::SampleSync::create(
        parameters,
        [this](odometry::SyncedSample& sample, const odometry::SampleSync::PoseSamples& poses,
               const odometry::SampleSync::Triggers& triggers) {
          return step(sample, poses, triggers);
        });
  }

  ~OdometryHarness() { sync_.reset(); }

  void addGyroscope(double time, const Eigen::Vector3d& value) {
    pairing_->addLeader(time, value);
    drainPairs();
  }
  void addAccelerometer(double time, const Eigen::Vector3d& value) {
    pairing_->addFollower(time, value);
    drainPairs();
  }
  void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) {
    sync_->addFrames(std::move(frameSet));
  }
  void addTrigger(double time, std::int32_t tag) { sync_->addTrigger(time, tag); }

  // Plays a session in time order: each IMU sample (accelerometer, then gyroscope), preceded by
  // the frame sets, made by `makeFrameSet`(frame number), whose times are not later than the
  // sample's. `frameTimes` are ascending.
  template <typename MakeFrameSet>
  void play(const std::vector<ImuSample>& imu, const std::vector<double>& frameTimes,
            MakeFrameSet&& makeFrameSet) {
    std::size_t frame = 0;
    for (const ImuSample& sample : imu) {
      while (frame < frameTimes.size() && frameTimes[frame] <= sample.time) {
        addFrameSet(makeFrameSet(frame++));
      }
      addAccelerometer(sample.time, sample.accelerometer);
      addGyroscope(sample.time, sample.gyroscope);
    }
  }
  void addPoseSample(const slam::PoseSampleMaybeWgs& sample) { sync_->addPoseSample(sample); }

  // Waits (at most `timeout`) until the back end has seen `count` frame sets; false on timeout.
  bool waitForFrames(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return framesSeen_ >= count || failed_; }) &&
           !failed_;
  }

  // Ends the input: the synchroniser (and its processing thread) stops; what it had not handed
  // to the back end is dropped. Only the accessors may be called afterwards.
  void finish() { sync_.reset(); }

  std::size_t framesSeen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesSeen_;
  }
  std::vector<Delivered> outputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
  }
  std::vector<StepTime> stepTimes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stepTimes_;
  }
  std::vector<Delivered> triggerOutputs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return triggerOutputs_;
  }
  // The first exception the back end raised, rethrown; nothing when none.
  void rethrowFailure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }
  // For calls between steps (inline mode, or after waitForFrames).
  odometry::Odometry& backend() { return *backend_; }
  odometry::SampleSync& sync() { return *sync_; }
  void setOrigin(const odometry::EnuOrigin& origin) { origin_ = origin; }

 private:
  void drainPairs() {
    odometry::ImuSample pair;
    while (pairing_->popPair(pair)) sync_->addImu(pair);
  }

  static odometry::Output deepCopy(const odometry::Output& output) {
    odometry::Output copy = output;
    if (output.features) {
      copy.features = std::make_shared<odometry::OutputFeatureList>(*output.features);
    }
    if (output.poseTrail) {
      copy.poseTrail = std::make_shared<odometry::PoseTrailList>(*output.poseTrail);
    }
    return copy;
  }

  bool step(odometry::SyncedSample& sample, const odometry::SampleSync::PoseSamples& poses,
            const odometry::SampleSync::Triggers& triggers) {
    try {
      auxiliaryFilters_->processSample(sample);
      if (sample.hasMagnetometer) {
        sample.preparedMagnetometer = magnetometerInput_->prepareSample(sample.magnetometer);
        sample.hasPreparedMagnetometer = true;
      }
      globalPoses_.clear();
      for (const slam::PoseSampleMaybeWgs& pose : poses) {
        odometry::GlobalPoseSample global;
        global.time = pose.time;
        global.position = pose.position;
        global.orientation = pose.orientation;
        global.positionCovariance = pose.positionCovariance;
        global.orientationVariance = pose.orientationVariance;
        global.kind = pose.source;
        globalPoses_.push_back(global);
      }
      odometry::Output output;
      const auto start = std::chrono::steady_clock::now();
      const int result = backend_->process(sample, globalPoses_, nullptr, origin_, nullptr, output);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::lock_guard<std::mutex> lock(mutex_);
      stepTimes_.push_back({sample.imu.time, sample.frameSet != nullptr, seconds});
      if (result != 0) {
        outputs_.push_back({deepCopy(output), result, seconds});
        producedOutput_ = true;
      }
      for (const odometry::SampleSync::Trigger& trigger : triggers) {
        odometry::Output atTrigger;
        backend_->computeOutputAt(atTrigger, true, trigger.time);
        atTrigger.time = trigger.time;
        atTrigger.tag = trigger.tag;
        triggerOutputs_.push_back({deepCopy(atTrigger), -1, 0.0});
      }
      if (sample.frameSet) ++framesSeen_;
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      failed_ = true;
    }
    changed_.notify_all();
    return producedOutput_;
  }

  std::unique_ptr<odometry::AuxiliaryFilters> auxiliaryFilters_;
  std::unique_ptr<odometry::MagnetometerInput> magnetometerInput_;
  std::unique_ptr<odometry::Odometry> backend_;
  std::unique_ptr<odometry::AccGyroSync> pairing_;
  std::unique_ptr<odometry::SampleSync> sync_;
  odometry::EnuOrigin origin_;
  std::vector<odometry::GlobalPoseSample> globalPoses_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> outputs_;
  std::vector<Delivered> triggerOutputs_;
  std::vector<StepTime> stepTimes_;
  std::size_t framesSeen_ = 0;
  bool producedOutput_ = false;
  bool failed_ = false;
  std::exception_ptr failure_;
};

}  // namespace test_support

#endif
