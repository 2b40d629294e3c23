/*
 * Applies the two direction sources of a sample to the filter, the magnetometer first, so that the
 * heading then meets an orientation already corrected by the field. Each source looks up its own
 * trail pose, because their timestamps can differ. Without a trail pose the filter stays
 * untouched.
 */
#include "odometry/core/internal/heading_input.h"

#include <optional>

#include <Eigen/Core>

#include "odometry/core/ekf_odometry.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/sink_motion.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/modules/heading_fusion.h"
#include "odometry/modules/magnetometer_input.h"
#include "odometry/modules/time_scaled_variance.h"
#include "parameters/parameters.h"

namespace odometry {

// The fusion stays null when the parameter is off, and applyHeading takes that as its switch. The
// magnetometer noise is created regardless.
HeadingInput::HeadingInput(OdometrySession& session, Ekf& filter, const EkfPoseTrail& poseTrail)
    : session_(session),
      filter_(filter),
      poseTrail_(poseTrail),
      headingFusion_(session.parameters.odometry.useHeadingFusion
                         ? HeadingFusion::create(session.parameters)
                         : nullptr),
      magnetometerNoise_(
          TimeScaledVariance::create(1.0, session.parameters.odometry.magnetometerVariance)) {}

// Defined here because the header only declares the types behind the two unique pointers, and
// deleting them needs the full types.
HeadingInput::~HeadingInput() = default;

void HeadingInput::apply(const SyncedSample& sample, bool initialized) {
  applyMagnetometer(sample, initialized);
  applyHeading(sample);
}

void HeadingInput::applyMagnetometer(const SyncedSample& sample, bool initialized) {
  if (!sample.hasPreparedMagnetometer || !initialized) return;
  const PreparedMagnetometerSample& m = sample.preparedMagnetometer;
  const std::optional<int> i = poseTrail_.nearestIndex(m.time, PoseTrail::kAnyTimeDifference);
  if (!i) return;
  VisualizationSink* sink = session_.sink();
  // Reported before the update, so the directions shown use the bias and orientation the field is
  // about to be compared with.
  reportMagnetometerDirections(session_.parameters, m, filter_.magnetometerBias(),
                               poseTrail_.orientation(*i), sink);
  filter_.updateMagnetometerHeading(m.field, *i, m.declinationDegrees,
                                    magnetometerNoise_->value(m.time));
  showUpdateTime(sink, VisualizationUpdate::MAGNETOMETER, m.time);
}

void HeadingInput::applyHeading(const SyncedSample& sample) {
  if (!headingFusion_ || !sample.hasHeading) return;
  const std::optional<int> i =
      poseTrail_.nearestIndex(sample.heading.time, PoseTrail::kAnyTimeDifference);
  if (i) {
    const HeadingMeasurement m =
        headingFusion_->measurement(sample.heading, poseTrail_.orientation(*i));
    if (m.valid) {
      // A usual measurement corrects the heading with its variance. A reset replaces the whole
      // orientation but keeps the position, and the tracking status then drops its frame lists,
      // which were gathered before the jump.
      if (!m.resetOrientation) {
        filter_.updateForwardHeading(*i, m.heading, m.variance);
      } else {
        filter_.setPose(poseTrail_.position(*i), m.orientation, *i);
        session_.trackingStatus->clearFrameLists();
      }
    }
  }
  showUpdateTime(session_.sink(), VisualizationUpdate::HEADING, sample.heading.time);
}

}  // namespace odometry
