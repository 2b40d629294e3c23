#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_VELOCITY_INPUT_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_VELOCITY_INPUT_H

// The motion inputs of the EKF odometry's steps: velocity samples (once the back end is
// initialised; with `noVelocityUpdateWhileTracking` only while the tracking status is not
// TRACKING) and speed samples (with `useSpeed`), each with its time-scaled noise and through the
// measurement gate.

#include <memory>

namespace odometry {

class Ekf;
class MeasurementGate;
class TimeScaledVariance;
struct OdometrySession;
struct SyncedSample;

class VelocityInput {
 public:
  // Everything given must outlive this.
  VelocityInput(OdometrySession& session, Ekf& filter, MeasurementGate& gate);
  ~VelocityInput();

  // The sample's velocity, then its speed; true when the velocity updated the filter.
  bool apply(const SyncedSample& sample, bool initialized);

 private:
  OdometrySession& session_;
  Ekf& filter_;
  MeasurementGate& gate_;
  std::unique_ptr<TimeScaledVariance> speedNoise_;
  std::unique_ptr<TimeScaledVariance> velocityNoise_;
};

}  // namespace odometry

#endif
