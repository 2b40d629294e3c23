#ifndef QUORLIS_ODOMETRY_CORE_TRIGGER_OUTPUT_GENERATOR_H
#define QUORLIS_ODOMETRY_CORE_TRIGGER_OUTPUT_GENERATOR_H

#include <cstdint>
#include <memory>

#include "odometry/core/output.h"
#include "odometry/core/sensor_samples.h"

namespace odometry {

struct Parameters;

// Outputs at arbitrary instants (triggers) between the regular outputs of the odometry. The most
// recent regular output that the IMU has passed by `triggerSnapshotDelay` is the snapshot; its
// pose, velocity and orientation are carried forward with the raw IMU samples (dead reckoning) to
// each trigger time, taking the last IMU sample not later than the trigger (no interpolation). A
// newer snapshot restarts the propagation; with `smoothTriggerOutputs` the jump fades out linearly
// over (snapshot interval / `triggerSmoothingDivisor`) seconds of IMU time, unless the snapshot
// reset its pose or the position jump exceeds `triggerMaxSmoothedJump` (negative: no limit).
//
// Triggers, IMU samples and snapshots may come in any order and from several threads; all work
// runs inside the calls (an input lock, then an output lock for the ready outputs). Triggers are
// ignored until the first snapshot has been processed. A trigger that cannot be answered when its
// snapshot interval closes is discarded with a warning.
class TriggerOutputGenerator {
 public:
  // One pending trigger: evaluated at `key`, reported with `time` and `tag`.
  struct TriggerEntry;
  // The dead-reckoning state.
  struct PropagationState;

  // Keeps its own copy of the parameter record.
  static std::unique_ptr<TriggerOutputGenerator> create(const Parameters& parameters);

  virtual ~TriggerOutputGenerator() = default;

  virtual void addImuSample(const ImuSample& sample) = 0;
  // A regular output that was passed on to the user.
  virtual void addOutputSnapshot(const Output& output) = 0;
  // After tracking was lost: the ready outputs are replaced by one copy of the last generated
  // output with status lost, and triggers are ignored until the next snapshot. Nothing happens
  // before the first generated output.
  virtual void reset() = 0;
  // Seconds subtracted from the time of shifted triggers.
  virtual void setTimeOffset(double offset) = 0;
  // A trigger evaluated at time - the time offset and reported with `time`.
  virtual void addShiftedTrigger(double time, std::int32_t tag) = 0;
  virtual void addTrigger(double time, std::int32_t tag) = 0;
  // The oldest generated output; false when there is none.
  virtual bool popOutput(Output& output) = 0;
};

}  // namespace odometry

#endif
