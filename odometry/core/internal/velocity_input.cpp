/*
 * Feeds velocity and speed samples to the filter, each scaled by its own time-dependent noise and
 * admitted by the measurement gate first. Velocity goes before speed, so the speed is gated
 * against a filter the velocity may just have corrected. An accepted update is also reported to
 * the visualization sink.
 */
#include "odometry/core/internal/velocity_input.h"

#include <Eigen/Core>

#include "odometry/core/ekf_odometry.h"
#include "odometry/core/internal/measurement_gate.h"
#include "odometry/core/internal/sink_motion.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/modules/time_scaled_variance.h"
#include "parameters/parameters.h"

namespace odometry {

VelocityInput::VelocityInput(OdometrySession& session, Ekf& filter, MeasurementGate& gate)
    : session_(session),
      filter_(filter),
      gate_(gate),
      speedNoise_(TimeScaledVariance::create(
          1.0, session.parameters.odometry.speedStdDev * session.parameters.odometry.speedStdDev)),
      velocityNoise_(TimeScaledVariance::create(
          1.0, static_cast<double>(session.parameters.odometry.velocityInputStdDev) *
                   static_cast<double>(session.parameters.odometry.velocityInputStdDev))) {}

// Defined here because the header only forward-declares TimeScaledVariance, and unique_ptr needs
// the complete type to delete it.
VelocityInput::~VelocityInput() = default;

bool VelocityInput::apply(const SyncedSample& sample, bool initialized) {
  const OdometryParameters& odometry = session_.parameters.odometry;
  bool velocityApplied = false;
  if (sample.hasVelocity && initialized &&
      (!odometry.noVelocityUpdateWhileTracking ||
       session_.trackingStatus->outputStatus() != static_cast<int>(OutputStatus::TRACKING))) {
    // The noise is asked for before the gate decides, so samples the gate rejects query it too.
    const Eigen::Matrix3d covariance =
        sample.velocity.covariance * velocityNoise_->value(sample.velocity.time);
    if (gate_.velocity(filter_, sample.velocity.time, sample.velocity.velocity, covariance)) {
      filter_.updateVelocity(sample.velocity.velocity, covariance);
      velocityApplied = true;
      showUpdateTime(session_.sink(), VisualizationUpdate::VELOCITY, sample.velocity.time);
    }
  }
  // Unlike velocity, speed does not wait for initialisation or look at the tracking status.
  if (sample.hasSpeed && odometry.useSpeed) {
    double variance = speedNoise_->value(sample.speed.time);
    // Accuracy multiplies the variance directly, unsquared: a variance of 0.25 with accuracy 2
    // becomes 0.5. Zero or negative leaves it unscaled.
    if (sample.speed.accuracy > 0.0) variance *= sample.speed.accuracy;
    if (gate_.speed(filter_, sample.speed.time, sample.speed.speed, variance)) {
      filter_.updateSpeed(sample.speed.speed, variance);
      showUpdateTime(session_.sink(), VisualizationUpdate::SPEED, sample.speed.time);
    }
  }
  return velocityApplied;
}

}  // namespace odometry
