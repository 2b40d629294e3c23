#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_ALTITUDE_INPUT_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_ALTITUDE_INPUT_H

// The altitude input of the EKF odometry's steps (with `useAltitude`). Until the auxiliary filters
// have a reference, the tracked pose's altitude is handed to them as one (for `headingFromVelocity`
// only once the device has climbed `requiredClimbForAltitude` above its lowest point); the
// filtered altitude of the sample then updates the filter at the trail pose nearest to it, through
// the measurement gate, in the local frame with `localAltitude`.

#include <memory>

namespace odometry {

class AuxiliaryFilters;
class Ekf;
class EkfPoseTrail;
class MeasurementGate;
class TimeScaledVariance;
struct EnuOrigin;
struct OdometrySession;
struct SyncedSample;

class AltitudeInput {
 public:
  // Everything given must outlive this; the auxiliary filters may be null.
  AltitudeInput(OdometrySession& session, Ekf& filter, const EkfPoseTrail& poseTrail,
                MeasurementGate& gate, AuxiliaryFilters* auxiliaryFilters);
  ~AltitudeInput();

  void apply(const SyncedSample& sample, const EnuOrigin& origin, bool initialized);

 private:
  OdometrySession& session_;
  Ekf& filter_;
  const EkfPoseTrail& poseTrail_;
  MeasurementGate& gate_;
  AuxiliaryFilters* auxiliaryFilters_;
  std::unique_ptr<TimeScaledVariance> altitudeNoise_;
  // The lowest filter altitude so far (for headingFromVelocity).
  bool minAltitudeSet_ = false;
  double minAltitude_ = 0.0;
};

}  // namespace odometry

#endif
