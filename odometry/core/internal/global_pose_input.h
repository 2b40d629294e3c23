#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_GLOBAL_POSE_INPUT_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_GLOBAL_POSE_INPUT_H

// The global poses (GNSS fixes, external poses) of the EKF odometry's steps: the session's global
// pose fusion (odometry/modules/global_pose_fusion.h) turns each sample into resets and updates of
// the filter at the trail pose nearest to it. A sample far from an estimate already placed in the
// world, and the position, altitude and orientation updates, pass the measurement gate first.

#include <vector>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

class EkfPoseTrail;
class Ekf;
class MeasurementGate;
struct GlobalPoseMeasurement;
struct OdometrySession;
struct Output;
struct Parameters;

class GlobalPoseInput {
 public:
  // Everything given must outlive this.
  GlobalPoseInput(OdometrySession& session, Ekf& filter, const EkfPoseTrail& poseTrail,
                  MeasurementGate& gate);

  // Applies the step's samples. The fusion is made at the first sample when the parameters use
  // global poses (aligned when the back end is `initialized`); without one nothing happens. Sets
  // the output's global status to GNSS while the fusion has a recent sample. True when the
  // fusion is aligned: the back end is then initialised.
  bool apply(const std::vector<GlobalPoseSample>& poses, double t, bool initialized,
             Output& output);

 private:
  void applyMeasurement(const GlobalPoseMeasurement& m);

  OdometrySession& session_;
  const Parameters& parameters_;
  Ekf& filter_;
  const EkfPoseTrail& poseTrail_;
  MeasurementGate& gate_;
};

}  // namespace odometry

#endif
