/*
 * Runs the back end until the initialiser has a state for the filter. Each step feeds the sample
 * to the initialiser and asks it for a result; a ready result starts the filter, and until then a
 * pending pose can serve as provisional output. A start gate that found the device moving replaces
 * part of the result. A flag shared by the methods decides whether the start-up zero-velocity
 * prior still applies: evidence of motion clears it, and nothing here sets it again.
 */
#include "odometry/core/internal/initialization_steps.h"

#include <cstdint>

#include "odometry/core/ekf_odometry.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/start_gate.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/ekf/ekf_state_layout.h"
#include "odometry/initialization/sample_window.h"
#include "odometry/initialization/vio_init.h"
#include "odometry/modules/auxiliary_filters.h"
#include "odometry/modules/global_pose_fusion.h"
#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"
#include "tracker/frames/frame_set.h"

namespace odometry {

InitializationSteps::InitializationSteps(OdometrySession& session, Ekf& filter,
                                         const EkfPoseTrail& poseTrail,
                                         AuxiliaryFilters* auxiliaryFilters, bool stereoInitializer)
    : session_(session),
      filter_(filter),
      poseTrail_(poseTrail),
      auxiliaryFilters_(auxiliaryFilters),
      stereoInitializer_(stereoInitializer),
      startMotion_(session.parameters) {}

// Once the initialiser is done this returns at once and feeds it nothing more. Before that, all
// inputs of the sample go in ahead of process, so its decision can already use them.
InitializationSteps::Step InitializationSteps::step(
    const SyncedSample& sample, const std::vector<GlobalPoseSample>& poses, const EnuOrigin& origin,
    const std::shared_ptr<void>& passThrough, const StartGate* startGate,
    const TrackingResult& tracking, Output& output) {
  const OdometryParameters& odometry = session_.parameters.odometry;
  VioInit& init = *session_.vioInit;
  if (init.isInitialized()) return Step::RUNNING;
  startMotion_.addSample(sample.imu.accelerometer);
  for (const GlobalPoseSample& pose : poses) init.addGlobalPose(pose);
  if (sample.hasPreparedMagnetometer) {
    const PreparedMagnetometerSample& m = sample.preparedMagnetometer;
    init.addMagnetometer(m.field, m.time, m.declinationDegrees);
  }
  if (sample.hasHeading) init.addHeading(sample.heading);
  VioInitResult result;
  result.velocityStdDev = -1.0;
  const int state = init.process(sample, result);
  // The gate may be null. Its motion counts only in the step that delivers a ready result.
  const bool moving = state != 0 && result.ready && startGate && startGate->moving();
  // Must precede the filter's initialisation: it fills in the velocity and so selects the branch
  // with a velocity below.
  if (moving) startMoving(*startGate, result);
  if (state != 0 && result.ready) {
    if (result.hasVelocity) {
      filter_.initializePoseAndVelocity(result.position, result.orientation, result.velocity,
                                        result.headingFixed, result.velocityStdDev);
    } else {
      filter_.initializePose(result.position, result.orientation, result.headingFixed);
    }
    if (moving) {
      // Must follow the initialisation, since it edits the inertial state and covariance just
      // written, including the velocity variance, for which the moving start has its own
      // deviation.
      setMovingState(startGate->movingState());
      // The start-up zero-velocity prior stands for a start at rest.
      velocityPriorPending_ = false;
    }
    if (result.externalInput) {
      if (auxiliaryFilters_ != nullptr) {
        // Whatever the auxiliary filters gathered before the start is dropped. With an origin they
        // get the altitude of the start position as their new reference; without one there is no
        // conversion to a world altitude, and they stay empty.
        auxiliaryFilters_->reset();
        if (origin.set) {
          auxiliaryFilters_->addAltitudeMeasurement(static_cast<int>(AltitudeSource::PRIMARY),
                                                    origin.frame.enuToWgs(result.position).altitude,
                                                    sample.imu.time, -1.0);
        }
      }
      session_.trackingStatus->setReinitPenalty();
    }
  }
  // A nonzero state ends the waiting even when the result is not ready; the filter is then left as
  // it was.
  if (state != 0) {
    // States 2 and 3 both count as aligned with the world, which flags a pose reset in the output
    // and tells an existing fusion. State 3 also drops the zero-velocity prior.
    const bool aligned = state == 2 || state == 3;
    if (aligned) {
      output.poseReset = true;
      if (session_.globalPoseFusion) session_.globalPoseFusion->setAligned();
    }
    if (state == 3) velocityPriorPending_ = false;
    // The stereo initialiser can finish while the device moves, and a prior of zero velocity would
    // then pull the estimate wrong. The accelerometer's verdict counts only once enough samples
    // are in.
    if (stereoInitializer_ && startMotion_.isReady() && !startMotion_.isStationary()) {
      velocityPriorPending_ = false;
    }
    if (session_.sampleWindow && odometry.stopVelocityFromPositionAfterInit) {
      session_.sampleWindow->setEnabled(false);
    }
    return aligned ? Step::STARTED_ALIGNED : Step::RUNNING;
  }
  // The frame set is required because the provisional output takes its tag from it.
  if (odometry.provisionalOutputs && sample.frameSet) {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    Eigen::Matrix3d positionCovariance;
    if (init.pendingPose(position, orientation, positionCovariance)) {
      provisionalOutput(sample, origin, passThrough, tracking, position, orientation,
                        positionCovariance, output);
      return Step::PROVISIONAL_OUTPUT;
    }
  }
  return Step::WAITING;
}

// Feeds a given pose and velocity to the initialiser as if they were measured, with a variance of
// 1 on each axis, thus a deviation of 1 m and 1 m/s. After the initialisation the call has no
// effect.
void InitializationSteps::addInitPose(VioInit& init, const InitialPose& pose) {
  if (init.isInitialized()) return;
  GlobalPoseSample global;
  global.time = pose.time;
  global.position = pose.position;
  global.orientation = pose.orientation;
  global.positionCovariance = Eigen::Matrix3d::Identity();
  init.addGlobalPose(global);
  VelocitySample velocity;
  velocity.time = pose.time;
  velocity.velocity = pose.velocity;
  velocity.covariance = Eigen::Matrix3d::Identity();
  init.addVelocity(velocity);
  init.setExternalInput(true);
}

// Does not clear the flag, so the prior is applied again on each call until one of the other
// methods sees a reason to stop it.
void InitializationSteps::applyStartupPrior() {
  if (session_.parameters.odometry.startupZeroVelocity && velocityPriorPending_) {
    filter_.updateStartupZeroVelocity();
  }
}

// Only a clear MOVING verdict counts; any other class leaves the prior as it is.
void InitializationSteps::followStartupPriorView(MotionClass motion) {
  if (stereoInitializer_ && motion == MotionClass::MOVING) velocityPriorPending_ = false;
}

// The moving start's tilt under the initialiser's heading, and its velocity turned with it.
void InitializationSteps::startMoving(const StartGate& startGate, VioInitResult& result) const {
  const MovingStart::State start = startGate.movingState().withHeadingOf(result.orientation);
  result.velocity = start.velocity;
  result.hasVelocity = true;
  result.orientation = start.orientation;
}

// The moving start's gyroscope bias (its variance kept) and the deviation of its velocity.
void InitializationSteps::setMovingState(const MovingStart::State& start) {
  Eigen::VectorXd state;
  Eigen::MatrixXd covariance;
  // Read, change and write back: everything not touched in between, such as the gyroscope bias
  // variance, returns to the filter unchanged.
  filter_.getInertialState(state, covariance);
  const EkfStateLayout& layout = filter_.layoutRef();
  state.segment<3>(layout.BGA) = start.gyroscopeBias;
  const double noiseScale = session_.parameters.odometry.noiseScale;
  const double s = noiseScale * noiseScale;
  // The deviation is squared and scaled by the squared noise scale: 0.5 m/s with a scale of 2
  // gives 0.25 * 4 = 1. The axes become independent of each other, while the terms between
  // velocity and other states stay.
  covariance.block<3, 3>(layout.VEL, layout.VEL) =
      start.velocityStd * start.velocityStd * s * Eigen::Matrix3d::Identity();
  filter_.setInertialState(state, covariance);
}

// The initialiser's pending pose as a tracking output of the waiting back end.
void InitializationSteps::provisionalOutput(
    const SyncedSample& sample, const EnuOrigin& origin, const std::shared_ptr<void>& passThrough,
    const TrackingResult& tracking, const Eigen::Vector3d& position,
    const Eigen::Vector4d& orientation, const Eigen::Matrix3d& positionCovariance, Output& output) {
  // A variance of 0.01 is a deviation of 0.1 m/s on each axis.
  constexpr double kProvisionalVelocityVariance = 0.01;
  TrackingStatus& status = *session_.trackingStatus;
  const double t = sample.imu.time;
  // The tracking result must be in before the status and quality are computed from it.
  status.updateState(tracking, t);
  // The status and quality are recomputed for their side effects only; the provisional output
  // reports full tracking.
  static_cast<void>(status.outputStatus());
  static_cast<void>(status.updateQuality());
  output.time = t;
  output.tag = sample.frameSet->number;
  if (origin.set) {
    output.hasEnuReference = true;
    output.enuReference = origin.frame;
  }
  output.setPosition(position);
  output.setOrientation(orientation);
  output.setPositionCovariance(positionCovariance);
  output.setVelocityCovariance(kProvisionalVelocityVariance * Eigen::Matrix3d::Identity());
  output.status = static_cast<std::int32_t>(OutputStatus::TRACKING);
  output.trackingQuality = 1.0f;
  // A provisional pose counts as initialised only when an ENU origin ties it to the world.
  output.initialized = origin.set;
  if (VisualizationSink* sink = session_.sink()) {
    sink->addFrameSet(t, poseTrail_, sample.frameSet, passThrough);
    sink->addOdometryPose(output.time, output.getPosition(), output.getOrientation());
  }
}

}  // namespace odometry
