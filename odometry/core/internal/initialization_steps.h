#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_INITIALIZATION_STEPS_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_INITIALIZATION_STEPS_H

// The EKF odometry's steps before its filter runs. The session's VIO initialiser takes every
// sample (with its global poses, magnetometer and heading) until it gives the initial state; the
// filter starts from it, from the moving start's state when the start gate found the device
// moving. Until then, with `provisionalOutputs`, a frame gets the initialiser's pending pose as
// its output.
//
// The start-up zero-velocity prior (`startupZeroVelocity`) stands for a device that starts at
// rest; it ends at the first velocity update, at a moving start, and when the initialiser gave a
// velocity. On a stereo start while moving it told the filter, twenty times in two seconds, that
// the device stood still within 1 cm/s while the camera showed it moving at 0.6 m/s, and the
// velocity stayed off for a second. A stereo run has its first frames anchored by the stereo
// initialiser, so there the prior does not act when the accelerometer before the first frame
// shows motion, and it ends at the first view that shows motion. A run without the initialiser
// has nothing else to hold it in its first frames and keeps the prior.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/initialization/moving_start.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/sensor_samples.h"
#include "odometry/modules/stationarity_detector.h"

namespace odometry {

class AuxiliaryFilters;
class Ekf;
class EkfPoseTrail;
class StartGate;
class VioInit;
struct EnuOrigin;
struct InitialPose;
struct OdometrySession;
struct Output;
struct VioInitResult;

class InitializationSteps {
 public:
  // What a step tells the back end.
  enum class Step {
    WAITING = 0,             // no output
    PROVISIONAL_OUTPUT = 1,  // the output holds the initialiser's pending pose
    RUNNING = 2,             // the filter runs (it may have started at this step)
    // The filter started at this step with a fixed heading and position: the back end is
    // initialised.
    STARTED_ALIGNED = 3,
  };

  // Everything given must outlive this; the auxiliary filters may be null. `stereoInitializer`:
  // the back end has the stereo filter initialiser.
  InitializationSteps(OdometrySession& session, Ekf& filter, const EkfPoseTrail& poseTrail,
                      AuxiliaryFilters* auxiliaryFilters, bool stereoInitializer);

  // One step of the session's initialiser; `startGate` (may be null) tells a moving start, and
  // `tracking` is what the tracking status takes for a provisional output.
  Step step(const SyncedSample& sample, const std::vector<GlobalPoseSample>& poses,
            const EnuOrigin& origin, const std::shared_ptr<void>& passThrough,
            const StartGate* startGate, const TrackingResult& tracking, Output& output);

  // A pose of the engine's initial-pose source for an initialiser that still waits.
  static void addInitPose(VioInit& init, const InitialPose& pose);

  // The start-up zero-velocity prior, while it acts.
  void applyStartupPrior();
  // A velocity measurement updated the filter.
  void endStartupPrior() { velocityPriorPending_ = false; }
  // The motion the frame's tracks show.
  void followStartupPriorView(MotionClass motion);

 private:
  void startMoving(const StartGate& startGate, VioInitResult& result) const;
  void setMovingState(const MovingStart::State& start);
  void provisionalOutput(const SyncedSample& sample, const EnuOrigin& origin,
                         const std::shared_ptr<void>& passThrough, const TrackingResult& tracking,
                         const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                         const Eigen::Matrix3d& positionCovariance, Output& output);

  OdometrySession& session_;
  Ekf& filter_;
  const EkfPoseTrail& poseTrail_;
  AuxiliaryFilters* auxiliaryFilters_;
  const bool stereoInitializer_;
  // The accelerometer while the initialiser waits: whether the device moves at the start.
  StationarityDetector startMotion_;
  bool velocityPriorPending_ = true;
};

}  // namespace odometry

#endif
