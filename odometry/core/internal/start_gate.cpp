/*
 * Decides, sample by sample, whether a back end's first steps go straight through or are queued
 * until the moving-start detector gives a verdict. passes latches into holding at the first sample
 * off gravity; from then on wantsTracks and add work on each step, and takeSteps empties the queue
 * once add has returned true. The IMU sample reaches the detector before the frame of the same
 * step, and the verdict is kept after the queue is emptied.
 */
#include "odometry/core/internal/start_gate.h"

#include <cmath>
#include <iterator>
#include <utility>

#include "parameters/parameters.h"

namespace odometry {
namespace {

// A specific force this far from gravity (m/s²) is no IMU at rest. A turn alone does not make a
// start at rest wrong (its velocity is still zero), so the gyroscope does not count.
constexpr double kMovingForce = 0.5;

}  // namespace

bool StartGate::applies(const Parameters& parameters) {
  const OdometryParameters& p = parameters.odometry;
  return !parameters.tracker.useStereo && !p.expectGlobalPoseInput &&
         !p.initWaitForGlobalReference && !p.initWaitForVelocity &&
         !p.useHeadingFromVelocityEstimator && !p.headingFromVelocity;
}

StartGate::StartGate(const Parameters& parameters, double startDelay)
    : movingStart_(MovingStart::create(parameters)),
      startDelay_(startDelay),
      gravity_(parameters.odometry.gravity) {}

bool StartGate::passes(const SyncedSample& sample) {
  if (!firstSampleTime_) firstSampleTime_ = sample.imu.time;
  if (!holding_) {
    // Compares magnitudes only, so a tilted IMU at rest still passes. With gravity 9.8, a reading
    // of norm 10.4 is 0.6 off and starts the holding, which later quiet samples do not undo.
    holding_ = std::abs(sample.imu.accelerometer.norm() - gravity_) > kMovingForce;
  }
  return !holding_;
}

MovingStart::Verdict StartGate::follow(const SyncedSample& sample, const TrackingResult* tracking) {
  // Repeated on each call, before the detector sees the sample.
  movingStart_->backEndStartedAtRest();
  movingStart_->addImuSample(sample.imu.time, sample.imu.gyroscope, sample.imu.accelerometer);
  if (sample.frameSet && tracking != nullptr) {
    verdict_ = movingStart_->processFrame(*sample.frameSet, *tracking);
  }
  // A step without a frame or tracks returns the verdict of an earlier step.
  return verdict_;
}

bool StartGate::wantsTracks(const SyncedSample& sample) {
  // Covers callers that have not gone through passes; the start delay counts from whichever sample
  // came first.
  if (!firstSampleTime_) firstSampleTime_ = sample.imu.time;
  return sample.frameSet && sample.imu.time - *firstSampleTime_ >= startDelay_;
}

bool StartGate::add(const SyncedSample& sample, const std::vector<GlobalPoseSample>& poses,
                    const EnuOrigin& origin, const std::shared_ptr<void>& passThrough,
                    const TrackingResult* tracking) {
  movingStart_->addImuSample(sample.imu.time, sample.imu.gyroscope, sample.imu.accelerometer);
  Step step{sample, poses, origin, passThrough, std::nullopt};
  if (tracking != nullptr) step.tracking = *tracking;
  // Queued before the verdict is asked for, so the deciding step is the last one held, which
  // takeSteps relies on.
  held_.push_back(std::move(step));
  if (!sample.frameSet) return false;
  // The 11th frame triggers this: the frameless steps at the front go first, then the oldest
  // frame, leaving 10. The newest step cannot be the one dropped.
  if (++heldFrames_ > kMaxHeldFrames) {
    // Let go of the oldest frame and the samples before it.
    while (!held_.front().sample.frameSet) held_.pop_front();
    held_.pop_front();
    --heldFrames_;
  }
  if (tracking == nullptr) return false;
  verdict_ = movingStart_->processFrame(*sample.frameSet, *tracking);
  return decided();
}

std::vector<StartGate::Step> StartGate::takeSteps() {
  std::vector<Step> steps(std::make_move_iterator(held_.begin()),
                          std::make_move_iterator(held_.end()));
  held_.clear();
  heldFrames_ = 0;
  if (moving()) {
    // Spares the last step, the deciding one. Writing i + 1 < size also keeps an empty list from
    // wrapping around.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
      steps[i].sample.frameSet.reset();
      steps[i].tracking.reset();
    }
  }
  return steps;
}

}  // namespace odometry
