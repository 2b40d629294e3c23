#ifndef QUORLIS_ODOMETRY_CORE_EKF_ODOMETRY_H
#define QUORLIS_ODOMETRY_CORE_EKF_ODOMETRY_H

// The EKF-based odometry back end: the inertial filter corrected by feature tracks of the camera
// frames (the visual update), by the stereo filter initialiser until it is done, and by every
// auxiliary sensor the synchronised samples carry.
//
// Per synchronised sample (`process`) the VIO initialiser runs until it initialises the filter;
// from then on the filter is propagated with the IMU pair and the sample's global poses,
// magnetometer, heading, velocity, speed, stationarity and altitude are applied. A sample with a
// frame set then runs the frame step: the frame enters the frame trail, the feature-tracking stage
// tracks it with the pose trail as prior, the visual update corrects the filter (on update frames:
// those whose index is a multiple of `visualUpdateInterval`), the frame's pose joins the filter's
// camera-pose trail, and the output record is filled.
//
// Everything that must survive a rebuild of the back end (the VIO initialiser, global pose fusion,
// the sample window, the tracking status, the pools) lives in the OdometrySession that the back
// end owns and hands on to its successor (`recreate`).
//
// Absurd input does not reach the outputs. Velocity, speed, global position, altitude and
// orientation measurements pass an outlier test first (odometry/core/internal/measurement_gate.h).
// After the updates of every step the filter state is checked (odometry/core/internal/
// filter_health.h); a state that went non-finite or left every physical range, or an IMU gap
// longer than the filter can be propagated across (0.4 s), leaves the back end lost: the filter is
// no longer used, every frame gives a LOST output with the last sound pose, and `recreate` with
// keepPose starts the successor from that pose (the engine core rebuilds on LOST). Frames the
// visual stationarity detector finds unchanged are skipped only while the last visual update
// accepted tracks; the tracking status turning LOST is reported with its weakest component.
//
// Output covariances are physical (m², (m/s)², bias variances): the filter's scaled covariances
// are divided by `noiseScale`² when the output is filled.
//
// The back end's parts, in odometry/core/internal/: the steps before the filter runs
// (initialization_steps.h), the global poses (global_pose_input.h), the magnetometer and heading
// (heading_input.h), velocity and speed (velocity_input.h) and altitude (altitude_input.h)
// inputs, the frame step (visual_frame_step.h), the outputs (ekf_output_builder.h) and the lost
// state (lost_tracking.h).

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "odometry/core/odometry.h"
#include "odometry/core/pools.h"
#include "odometry/core/slam_bridge.h"

namespace odometry {

class AuxiliaryFilters;
class Ekf;
class FrameTrail;
class GlobalPoseFusion;
class SampleWindow;
class TrackingStatus;
class VioInit;
struct Parameters;

// What a lineage of EKF back ends shares; the back end owns it and hands it to its successor.
struct OdometrySession {
  explicit OdometrySession(const Parameters& parameters);
  ~OdometrySession();

  const Parameters& parameters;
  // Where SLAM delivers mapper outputs (the API's output processor); may be null.
  MapperOutputSink* outputProcessor = nullptr;
  std::unique_ptr<VioInit> vioInit;
  std::unique_ptr<GlobalPoseFusion> globalPoseFusion;
  std::unique_ptr<SampleWindow> sampleWindow;
  std::unique_ptr<TrackingStatus> trackingStatus;
  // The host's holder of the visualisation sink (not owned); null until set.
  const std::shared_ptr<VisualizationSink>* visualizationSink = nullptr;
  std::unique_ptr<OutputFeaturePool> pointCloudPool;
  std::unique_ptr<SlamInputPool> slamInputPool;
  // Makes the SLAM bridge when `useSlam` is on.
  SlamBridgeFactory slamBridgeFactory;

  VisualizationSink* sink() const {
    return visualizationSink != nullptr ? visualizationSink->get() : nullptr;
  }
};

class EkfOdometry : public Odometry, public EkfOdometryUpdates {
 public:
  // The parameter record must outlive the back end and its successors; the auxiliary filters (may
  // be null) must outlive the back end, the mapper-output sink (may be null) the session. With
  // `useSlam` the bridge comes from the bridge factory (the API hands down one over its SLAM
  // object, see slamBridgeFactory): without one, std::invalid_argument names `useSlam`.
  // Failures of the modules' factories pass on, and nothing built survives.
  static std::unique_ptr<EkfOdometry> create(const Parameters& parameters,
                                             MapperOutputSink* outputProcessor,
                                             AuxiliaryFilters* auxiliaryFilters,
                                             SlamBridgeFactory slamBridgeFactory = nullptr);
  // A new back end over the session of `old`, which is released. With keepPose the new VIO
  // initialiser starts from the old back end's last tracked position and current orientation
  // (and its `initialized` flag carries over; of a lost back end, the orientation and flag of its
  // last sound state); otherwise the session's initialiser starts over.
  // Global pose fusion and the tracking status are reset.
  static std::unique_ptr<EkfOdometry> recreate(std::unique_ptr<EkfOdometry> old,
                                               AuxiliaryFilters* auxiliaryFilters, bool keepPose);

  // The filter's camera-IMU time shift (s); 0 without one.
  virtual double timeShiftEstimate() const = 0;
  // 2 before initialisation or when not tracking, 1 while degraded or while the frame trail is
  // not yet full, else 0.
  virtual int trackingState() const = 0;
  virtual bool isInitialized() const = 0;
  virtual bool isGlobalPoseAligned() const = 0;
  virtual Eigen::Vector3d lastTrackedPosition() const = 0;
  // The filter's orientation; once lost, that of the last sound state.
  virtual Eigen::Vector4d orientation() const = 0;

  // For inspection.
  virtual const Ekf& filter() const = 0;
  virtual const FrameTrail& frameTrail() const = 0;
  virtual const OdometrySession& session() const = 0;
  // The session's modules may be replaced between steps (for example the VIO initialiser).
  virtual OdometrySession& session() = 0;
};

// Copies the filter's state into the output: velocity, position and velocity covariances and the
// four bias blocks (covariances in physical units), position and orientation, an empty pose trail
// sharing `trail`, and the angular velocity between the previous and the current frame (zero with
// fewer than two trail frames or no time between them).
// `parameters` give the filter's covariance scale `noiseScale`².
void setOutputFromEkf(Output& output, const Ekf& filter, const FrameTrail& frameTrail,
                      std::shared_ptr<PoseTrailList> trail, const Parameters& parameters);

// Angular velocity (rad/s, device frame) that turns orientation `from` into `to` in dt seconds;
// zero for dt <= 0.
Eigen::Vector3f angularVelocityBetween(const Eigen::Vector4d& from, const Eigen::Vector4d& to,
                                       double dt);

}  // namespace odometry

#endif
