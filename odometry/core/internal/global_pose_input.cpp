/*
 * Turns global pose samples into changes of the filter. The fusion lives in the session and is
 * created on demand; it decides per sample which resets and updates to make, and applyMeasurement
 * carries them out. Resets go straight to the filter, while updates must pass the measurement
 * gate. Samples are handled one after another, so each one meets the filter as the previous one
 * left it.
 */
#include "odometry/core/internal/global_pose_input.h"

#include <optional>

#include <Eigen/Geometry>

#include "odometry/core/ekf_odometry.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/measurement_gate.h"
#include "odometry/core/internal/sink_motion.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/modules/global_pose_fusion.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// For an identity orientation and a yaw of 90 degrees the result is (0.707, 0, 0, -0.707). The
// vectors hold w first, as Eigen's constructor takes it; Eigen stores x first, hence the component
// by component copy at the end.
Eigen::Vector4d rotateYaw(const Eigen::Vector4d& orientation, double yaw) {
  // q maps world to device; turning the device by yaw about the world vertical composes
  // q · qz(-yaw).
  const Eigen::Quaterniond q(orientation(0), orientation(1), orientation(2), orientation(3));
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(-yaw, Eigen::Vector3d::UnitZ()));
  const Eigen::Quaterniond r = q * turn;
  return Eigen::Vector4d(r.w(), r.x(), r.y(), r.z());
}

}  // namespace

GlobalPoseInput::GlobalPoseInput(OdometrySession& session, Ekf& filter,
                                 const EkfPoseTrail& poseTrail, MeasurementGate& gate)
    : session_(session),
      parameters_(session.parameters),
      filter_(filter),
      poseTrail_(poseTrail),
      gate_(gate) {}

bool GlobalPoseInput::apply(const std::vector<GlobalPoseSample>& poses, double t, bool initialized,
                            Output& output) {
  const OdometryParameters& odometry = parameters_.odometry;
  // A reference to the session's pointer, so a fusion created here persists for later steps and is
  // seen by the other users of the session.
  std::unique_ptr<GlobalPoseFusion>& fusion = session_.globalPoseFusion;
  if (!poses.empty() && !fusion) {
    if (!odometry.useGlobalPoseFusion && !odometry.expectGlobalPoseInput) return false;
    fusion = GlobalPoseFusion::create(parameters_, initialized);
  }
  if (!fusion) return false;
  for (const GlobalPoseSample& pose : poses) {
    // A sample far from an estimate already placed in the world would move it there at once
    // (a second fix 1 degree away: 111 km): tested first, as the updates are.
    if (const std::optional<Eigen::Matrix3d> covariance =
            fusion->realignmentCovariance(pose, poseTrail_)) {
      const int i = poseTrail_.nearestIndex(pose.time, PoseTrail::kAnyTimeDifference).value_or(0);
      const int rows = odometry.globalPoseHorizontalOnly ? 2 : 3;
      // Only the horizontal part is tested when only that part is used, so a poor height cannot
      // reject the sample. With rows = 2 both the position and the covariance shrink to their
      // first two axes.
      if (!gate_.position(filter_, pose.time, i, pose.position.head(rows),
                          covariance->topLeftCorner(rows, rows))) {
        // A rejected sample is dropped whole: neither the fusion's measurement nor the distance
        // check below sees it.
        continue;
      }
    }
    const GlobalPoseMeasurement measurement =
        pose.hasOrientation() ? fusion->measurement(pose, poseTrail_)
                              : fusion->measurementWithHeadingAlignment(pose, poseTrail_);
    applyMeasurement(measurement);
    if (odometry.trackingStatusGlobalSigmaThreshold > 0.0) {
      session_.trackingStatus->checkGlobalPositionDistance(pose.position, pose.positionCovariance,
                                                           filter_.position());
    }
  }
  // Reached also in steps without samples, so the status still holds while the last sample counts
  // as recent.
  if (fusion->hasRecentSample(t)) {
    output.globalStatus = static_cast<std::int32_t>(GlobalStatus::GNSS);
  }
  return fusion->isAligned();
}

// The index is found once and used for all resets and updates of the measurement; without a
// nearest pose it falls back to 0. The resets come first, so the updates and their gate tests work
// on the filter already moved.
void GlobalPoseInput::applyMeasurement(const GlobalPoseMeasurement& m) {
  VisualizationSink* sink = session_.sink();
  const int i = poseTrail_.nearestIndex(m.time, PoseTrail::kAnyTimeDifference).value_or(0);
  if (m.resetPosition) filter_.setPose(m.position, poseTrail_.orientation(i), i);
  if (m.resetHorizontalPosition) {
    Eigen::Vector3d position = filter_.position();
    position.head<2>() = m.horizontalPosition;
    filter_.setPose(position, poseTrail_.orientation(i), i);
  }
  if (m.rotateYaw) {
    // setPose takes a whole pose, so a reset of the orientation hands back the trail's position
    // unchanged, and a reset of the position does the same with the orientation.
    filter_.setPose(poseTrail_.position(i), rotateYaw(poseTrail_.orientation(i), m.yawAngle), i);
  }
  if (m.resetOrientation) filter_.setPose(poseTrail_.position(i), m.orientation, i);
  if (m.positionUpdate) {
    if (m.horizontalUpdate && parameters_.odometry.globalPoseHorizontalOnly) {
      const Eigen::Vector2d position = m.updatePosition.head<2>();
      const Eigen::Matrix2d covariance = m.positionCovariance.topLeftCorner<2, 2>();
      if (gate_.position(filter_, m.time, i, position, covariance)) {
        filter_.updateHorizontalPosition(position, covariance, i);
        showUpdateTime(sink, VisualizationUpdate::GLOBAL_POSITION, m.time);
      }
    } else if (gate_.position(filter_, m.time, i, m.updatePosition, m.positionCovariance)) {
      filter_.updatePosition(m.updatePosition, m.positionCovariance, i);
      showUpdateTime(sink, VisualizationUpdate::GLOBAL_POSITION, m.time);
    }
  }
  // Gate and update get the same rounded value, so what was tested is what is applied.
  const float altitude = static_cast<float>(m.altitude);
  // Independent of the position update: a measurement may carry an altitude alone, and a rejected
  // position does not hold it back.
  if (m.altitudeUpdate && gate_.altitude(filter_, GatedMeasurement::GLOBAL_ALTITUDE, m.time, i,
                                         altitude, m.altitudeStdDev)) {
    filter_.updateAltitude(i, altitude, m.altitudeStdDev);
    showUpdateTime(sink, VisualizationUpdate::ALTITUDE, m.time);
  }
  if (m.orientationUpdate &&
      gate_.orientation(filter_, m.time, i, m.updateOrientation, m.orientationVariance)) {
    filter_.updateOrientation(m.updateOrientation, i, m.orientationVariance);
    showUpdateTime(sink, VisualizationUpdate::GLOBAL_ORIENTATION, m.time);
  }
}

}  // namespace odometry
