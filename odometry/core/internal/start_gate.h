#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_START_GATE_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_START_GATE_H

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "odometry/core/odometry.h"
#include "odometry/initialization/moving_start.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;

// Holds a single-camera back end's first steps back until MovingStart
// (odometry/initialization/moving_start.h) tells a start at rest from a moving one, and then
// hands them over to be processed. While the IMU looks still the steps pass through as they come
// (`passes`), and a back end that starts on them starts at rest (`startedAtRest`); the holding
// begins at the first sample that shows motion before it started. Held steps are handed over:
// - at rest, every held step as it came, so that the back end starts as it would have without
//   the gate (only the held steps' outputs are not delivered);
// - moving, the held steps without their frames (their IMU samples still fill the back end's
//   histories) and the deciding step with its frame, where the back end starts from the moving
//   start's state.
// The back end tracks each held frame with its own feature-tracking stage, as it would have
// when processing it, from the first frame at which it would have started (frames before that
// are held untracked, as it would not have tracked them either); the steps come back with those
// tracks, which the back end uses instead of tracking the
// frame again (a frame tracked twice would not give the same tracks: a feature-input image keeps
// what its first tracking consumed). At most kMaxHeldFrames frames are held; older steps are let
// go unprocessed.
class StartGate {
 public:
  struct Step {
    SyncedSample sample;
    std::vector<GlobalPoseSample> poses;
    EnuOrigin origin;
    std::shared_ptr<void> passThrough;
    // The frame's tracks; empty when the frame was not tracked (or the step has none).
    std::optional<TrackingResult> tracking;
  };

  static constexpr std::size_t kMaxHeldFrames = 10;

  // Whether a back end with these parameters needs the gate: one camera and nothing global
  // (no global pose, velocity or heading that the initialisation waits for).
  static bool applies(const Parameters& parameters);

  // The back end starts at the first frame at least `startDelay` seconds after its first sample
  // (the EKF's initialiser waits for `initMinImuDuration` of samples; the mapper starts at once).
  // The parameters must outlive the gate.
  StartGate(const Parameters& parameters, double startDelay);

  bool decided() const { return verdict_ != MovingStart::Verdict::WAITING; }
  bool moving() const { return verdict_ == MovingStart::Verdict::MOVING; }
  // The moving start's state at the deciding step; meaningful when `moving`.
  const MovingStart::State& movingState() const { return movingStart_->state(); }

  // Whether the step is to go to the back end as it comes: true until a sample shows motion
  // (a specific force off gravity beyond what an IMU at rest reads).
  bool passes(const SyncedSample& sample);
  // The back end started on steps that passed: the start is at rest.
  void startedAtRest() { verdict_ = MovingStart::Verdict::AT_REST; }

  // For a back end that started at rest on steps that passed but may find itself moving: feeds
  // the step and its frame's tracks (null: none) to the moving start without holding it, and
  // gives its verdict, which keeps the start at rest once the back end has been tracking for
  // long (MovingStart::backEndStartedAtRest).
  MovingStart::Verdict follow(const SyncedSample& sample, const TrackingResult* tracking);

  // Whether the back end is to track the frame of this step before `add`.
  bool wantsTracks(const SyncedSample& sample);
  // Holds the step with its frame's tracks (null: not tracked); true once the start is decided,
  // and then `takeSteps` gives what to process, in order.
  bool add(const SyncedSample& sample, const std::vector<GlobalPoseSample>& poses,
           const EnuOrigin& origin, const std::shared_ptr<void>& passThrough,
           const TrackingResult* tracking);
  std::vector<Step> takeSteps();

 private:
  std::unique_ptr<MovingStart> movingStart_;
  double startDelay_;
  std::deque<Step> held_;
  std::size_t heldFrames_ = 0;
  double gravity_;
  bool holding_ = false;
  std::optional<double> firstSampleTime_;
  MovingStart::Verdict verdict_ = MovingStart::Verdict::WAITING;
};

}  // namespace odometry

#endif
