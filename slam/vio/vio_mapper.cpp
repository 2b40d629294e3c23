/*
 * Runs one mapping step per camera frame. An IMU sample that begins a key frame arms the step; the
 * following update completes and commits that key frame, takes in global poses or the mapping
 * job's results, trims the window, adjusts, and fills the output. The step counter, 1 at the first
 * frame, times both the adjustment and the exchange with the job. update has to come before the
 * next sample, since each sample overwrites the stored sample and the arming flag that update
 * reads.
 */
#include "slam/vio/vio_mapper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "slam/vio/async_mapper_runner.h"
#include "slam/vio/debug_map.h"
#include "slam/vio/global_alignment.h"
#include "slam/vio/pose_trail_module.h"
#include "slam/vio/trail_backend.h"
#include "slam/vio/vio_window.h"
#include "util/errors.h"

namespace slam {
namespace {

// Three values in single precision; any other length means no offset.
std::array<float, 3> offsetFrom(const std::vector<double>& values) {
  if (values.size() != 3) return {0.0f, 0.0f, 0.0f};
  return {static_cast<float>(values[0]), static_cast<float>(values[1]),
          static_cast<float>(values[2])};
}

// The mapper's own settings: visual tracking off, its solver and window.
odometry::Parameters mapperParameters(const odometry::Parameters& parameters) {
  odometry::Parameters copy = parameters;
  odometry::SlamParameters& slam = copy.slam;
  slam.slamKeypointCount = 0;
  slam.useBuiltInSolver = true;
  // The clamp comes before the unsigned cast: a setting of -1 becomes 0 here, where a bare cast
  // would turn it into 4294967295.
  slam.baMaxIterations = static_cast<std::uint32_t>(std::max(0, slam.vioBaMaxIterations));
  slam.singlePrecisionSolver = slam.vioSinglePrecisionSolver;
  slam.baInitialDamping = slam.vioBaInitialDamping;
  slam.localBaWindowSize = static_cast<std::uint32_t>(std::max(0, copy.odometry.cameraTrailLength));
  slam.localBaMaxMapPoints = static_cast<std::uint32_t>(std::max(0, slam.vioMapPoints));
  return copy;
}

class VioMapperImpl : public VioMapper {
 public:
  // The runner is made before the marginalization, which takes a pointer to its merged-variable
  // set; without asyncMapping that pointer stays null. The job gets the caller's parameters, while
  // the marginalization refers to the adjusted copy inside backend_.
  VioMapperImpl(const odometry::Parameters& parameters, DebugHub* debugHub)
      : backend_(TrailBackend::initWithMode(
            mapperParameters(parameters),
            debugHub != nullptr ? debugHub->debugSink(DebugHub::VIO_BACKEND) : nullptr, true)) {
    const VariableSet* mergedVariables = nullptr;
    if (parameters.slam.asyncMapping) {
      if (parameters.slam.mappingInterval < 1) util::fail("mappingInterval must be at least 1");
      runner_ = AsyncMapperRunner::create(
          parameters, debugHub != nullptr ? debugHub->debugSink(DebugHub::MAPPING_JOB) : nullptr);
      mergedVariables = &runner_->mergedVariables();
    }
    marginalization_ = VioMapperMarginalization::create(backend_->parameters(), mergedVariables);
    store_ = PoseTrailStore::create(backend_->parameters(), backend_->poseTrail());
    gyroscopeOffset_ = offsetFrom(parameters.slam.vioGyroscopeOffset);
    accelerometerOffset_ = offsetFrom(parameters.slam.vioAccelerometerOffset);
  }

  ~VioMapperImpl() override {
    // With a runner the mapping job writes the calibration result when it is destroyed.
    if (runner_ != nullptr) return;
    // A destructor is noexcept by default, so an exception leaving it would end the process; a
    // failed write is only reported.
    try {
      backend_->core().finishOnlineCalibration();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Quorlis ERROR: writing the calibration result to %s failed: %s\n",
                   backend_->parameters().slam.calibrationOutputPath.c_str(), error.what());
    }
  }

  bool addImuSample(const VioImuSample& sample, std::array<double, 3>& position,
                    std::array<double, 4>& orientation) override {
    // The corrected copy is kept because fillOutput later derives acceleration and angular
    // velocity from it, so integration and output start from the same values.
    sample_ = sample;
    for (int i = 0; i < 3; ++i) {
      sample_.gyroscope[i] -= gyroscopeOffset_[i];
      sample_.accelerometer[i] -= accelerometerOffset_[i];
    }
    stepHasFrame_ = sample.hasFrame != 0;
    if (!backend_->poseTrail().addImuSample(backend_->map(), sample_)) {
      // Without a key frame there is nothing for update to complete, so the step is disarmed even
      // if the sample carried a frame.
      stepHasFrame_ = false;
      return false;
    }
    store_->keyFramePose(*backend_->map().pendingKeyFrame(), position, orientation);
    return true;
  }

  bool update(const VioFrameInput& frameInput, odometry::Output& output) override {
    store_->resetOutput(output);
    if (!stepHasFrame_) return false;
    stepHasFrame_ = false;
    const bool ok = processKeyFrame(frameInput);
    SlamMap& map = backend_->map();
    // processKeyFrame commits the key frame before its first failure exit, so a failed step still
    // has a newest one to report.
    const KeyFrame& newest = map.keyFramesReversed().begin()->second;
    store_->fillOutput(map, newest, sample_, resultFlag_, !ok, output);
    if (DebugSink* sink = backend_->debugSink()) {
      DebugMapSources sources;
      sources.poseTrail = &backend_->poseTrail();
      sources.frameSet = frameInput.frameSet;
      publishDebugMap(*sink, map, newest, backend_->core().residualLines(),
                      backend_->core().bundleAdjuster(), sources);
    }
    return true;
  }

 private:
  bool processKeyFrame(const VioFrameInput& frameInput) {
    ++stepCount_;
    SlamMap& map = backend_->map();
    backend_->poseTrail().addFrame(map, frameInput);
    map.commitPendingKeyFrame();

    bool due = false;
    if (runner_ != nullptr) {
      const auto mappingInterval =
          static_cast<std::uint64_t>(backend_->parameters().slam.mappingInterval);
      // With mappingInterval 5 the exchange falls on steps 5, 10, 15; the constructor has refused
      // values below 1, so the modulus is not 0.
      due = stepCount_ % mappingInterval == 0;
      bool failed = false;
      // Collecting precedes the trimming, so the window is cut from the map as merged; a failure
      // ends the step before any trimming or adjustment.
      const bool merged = runner_->collect(map, due, failed);
      if (failed) return false;
      if (merged) marginalization_->onResultMerged(map);
    } else {
      attachGlobalPoses(map, frameInput);
      std::unique_ptr<GlobalAlignmentModule>& alignment = backend_->globalAlignment();
      if (alignment != nullptr && alignment->update(map) == GlobalAlignmentModule::ALIGNED) {
        // The alignment is read before reset() destroys the module; the null pointer then keeps
        // this branch from running again.
        map.updateKeyFramePoses(alignment->alignment());
        map.setAligned(true);
        alignment.reset();
      }
    }

    if (!marginalization_->marginalizeIfNeeded(map)) return false;

    bool adjusted = false;
    const std::int32_t interval = backend_->parameters().slam.vioBaInterval;
    // Steps count from 1, so interval 3 adjusts on steps 1, 4, 7. An interval of 0 or less adjusts
    // on every step, and testing it first avoids a zero modulus.
    if (interval <= 0 || (stepCount_ - 1) % static_cast<std::uint64_t>(interval) == 0) {
      fixedKeyFrameIds_.clear();
      if (runner_ != nullptr) {
        for (const VariableKey& key : runner_->mergedKeyFrames()) {
          // A merged key frame may have left the window since, so just those still in the map are
          // listed.
          if (map.findKeyFrame(key.id, false) != nullptr) fixedKeyFrameIds_.push_back(key.id);
        }
      }
      BaRequest request;
      request.kind = BaRequest::VIO;
      request.keyFrameIds = &fixedKeyFrameIds_;
      const std::uint32_t result = backend_->core().bundleAdjust(request);
      if (result == BA_FAILED) {
        std::fputs("Quorlis WARN: SLAM back-end: numerical error\n", stderr);
        return false;
      }
      adjusted = result == BA_IMPROVED;
    }
    if (runner_ != nullptr) {
      addPendingGlobalPose(map, frameInput, pendingGlobalPoses_, backend_->parameters());
      if (due) {
        const bool submitted = runner_->submit(map, frameInput, pendingGlobalPoses_);
        // Needs a successful submission and an improvement in the same step: with mappingInterval
        // 5 and vioBaInterval 3, step 5 has no adjustment, so step 10 is the first that can set
        // the flag. Once set it stays set, also through later failed steps.
        if (!resultFlag_) resultFlag_ = submitted && adjusted;
      }
    } else {
      resultFlag_ = resultFlag_ || adjusted;
    }
    return true;
  }

  // The step's global pose and those waiting for their key frame become absolute-pose sources of
  // the key frames the map holds; the others are dropped.
  void attachGlobalPoses(SlamMap& map, const VioFrameInput& frameInput) {
    addPendingGlobalPose(map, frameInput, pendingGlobalPoses_, backend_->parameters());
    for (const auto& [id, record] : pendingGlobalPoses_) {
      if (map.findKeyFrame(id, false) == nullptr) continue;
      map.appendPoseSource(id)->initFrom(record);
    }
    pendingGlobalPoses_.clear();
  }

  // Declared first and so destroyed last: members below hold on to its parameters and pose trail.
  std::unique_ptr<TrailBackend> backend_;
  std::uint64_t stepCount_ = 0;
  bool resultFlag_ = false;
  bool stepHasFrame_ = false;
  VioImuSample sample_;
  std::array<float, 3> accelerometerOffset_{};
  std::array<float, 3> gyroscopeOffset_{};
  // Destroyed after the window and the store, which read its merged variables; destroying it runs
  // the mapping job's end of the run.
  std::unique_ptr<AsyncMapperRunner> runner_;
  std::unique_ptr<VioMapperMarginalization> marginalization_;
  std::unique_ptr<PoseTrailStore> store_;
  std::vector<std::int32_t> fixedKeyFrameIds_;
  PendingGlobalPoses pendingGlobalPoses_;
};

}  // namespace

std::unique_ptr<VioMapper> createVioMapper(const odometry::Parameters& parameters,
                                           odometry::MapperOutputSink* /*outputSink*/,
                                           DebugHub* debugHub) {
  return std::make_unique<VioMapperImpl>(parameters, debugHub);
}

}  // namespace slam
