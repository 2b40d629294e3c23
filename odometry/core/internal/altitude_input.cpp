/*
 * Handles altitude in two directions. While the auxiliary filters have no measurement yet, the
 * odometry's own altitude at a trail pose may be handed to them as a reference. Independently of
 * that, a filtered altitude carried by the sample is matched to a trail pose, converted to the
 * local frame if configured, gated, and then applied to the filter.
 */
#include "odometry/core/internal/altitude_input.h"

#include <cmath>
#include <optional>

#include <Eigen/Core>

#include "odometry/core/ekf_odometry.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/measurement_gate.h"
#include "odometry/core/internal/sink_motion.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/modules/auxiliary_filters.h"
#include "odometry/modules/time_scaled_variance.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// The largest time difference (s) between a sample and the trail pose it refers to.
constexpr double kAltitudeTimeLimit = 1.0;
// The update trusts the filtered altitude ten times more than one barometer reading.
constexpr double kFilteredAltitudeVarianceFactor = 0.1;

}  // namespace

AltitudeInput::AltitudeInput(OdometrySession& session, Ekf& filter, const EkfPoseTrail& poseTrail,
                             MeasurementGate& gate, AuxiliaryFilters* auxiliaryFilters)
    : session_(session),
      filter_(filter),
      poseTrail_(poseTrail),
      gate_(gate),
      auxiliaryFilters_(auxiliaryFilters),
      altitudeNoise_(TimeScaledVariance::create(
          1.0, kFilteredAltitudeVarianceFactor *
                   session.parameters.odometry.barometerAltitudeStdDev *
                   session.parameters.odometry.barometerAltitudeStdDev)) {}

AltitudeInput::~AltitudeInput() = default;

void AltitudeInput::apply(const SyncedSample& sample, const EnuOrigin& origin, bool initialized) {
  const OdometryParameters& odometry = session_.parameters.odometry;
  AuxiliaryFilters* filters = auxiliaryFilters_;
  const bool hasReference = filters != nullptr && filters->hasMeasurement();
  bool skipReference = false;
  // Tracks the lowest height seen until a reference exists, and holds the reference back until the
  // filter has climbed far enough above it. With a minimum of 10 and a required climb of 5, a
  // height of 12 is skipped (15 > 12) and 15 passes.
  if (odometry.headingFromVelocity && !hasReference) {
    const double z = filter_.position().z();
    if (!minAltitudeSet_ || minAltitude_ > z) {
      minAltitudeSet_ = true;
      minAltitude_ = z;
    }
    skipReference = minAltitude_ + odometry.requiredClimbForAltitude > z;
  }
  if (!skipReference && (sample.hasAltitude || sample.hasBarometer) && filters != nullptr) {
    const bool tracking = session_.trackingStatus->isTrackingOrDegraded();
    // hasReference was read before anything is added, so once the filters report a measurement
    // this branch stays out of their way.
    if (!hasReference && (odometry.headingFromVelocity || odometry.useReferenceAltitude) &&
        tracking) {
      const std::optional<int> i = poseTrail_.nearestIndex(sample.imu.time, kAltitudeTimeLimit);
      if (i) {
        const Eigen::Vector3d p = poseTrail_.position(*i);
        // Without an origin there is no global altitude to convert to, so the local z is used as
        // it is.
        const double altitude = origin.set ? origin.frame.enuToWgs(p).altitude : p.z();
        filters->addAltitudeMeasurement(static_cast<int>(AltitudeSource::PRIMARY), altitude,
                                        sample.imu.time, -1.0);
      }
    }
  }
  if (!sample.hasFilteredAltitude) return;
  const FilteredValue& filtered = sample.filteredAltitude;
  // Looks up the filtered value's own time, not the sample's, so the correction lands on the pose
  // that the altitude belongs to.
  const std::optional<int> i = poseTrail_.nearestIndex(filtered.time, kAltitudeTimeLimit);
  if (!i) return;
  double h = filtered.value;
  if (odometry.localAltitude && origin.set &&
      (initialized || odometry.altitudeBeforeInitialization)) {
    // Only the altitude of the pose's global coordinates is replaced. Keeping its latitude and
    // longitude matters because the ENU plane is flat while the ellipsoid curves away, so the same
    // altitude gives a different z far from the origin.
    quorlis::WgsCoordinates wgs = origin.frame.enuToWgs(poseTrail_.position(*i));
    wgs.altitude = h;
    h = origin.frame.wgsToEnuVector(wgs).z();
  }
  const float altitude = static_cast<float>(h);
  // The noise model yields a variance, while the gate and the update both take a standard
  // deviation.
  const double stdDev = std::sqrt(altitudeNoise_->value(filtered.time));
  // The gate sees the same pose index, altitude and deviation as the update, and a rejected value
  // leaves before the filter or the visualisation is touched.
  if (!gate_.altitude(filter_, GatedMeasurement::ALTITUDE, filtered.time, *i, altitude, stdDev)) {
    return;
  }
  filter_.updateAltitude(*i, altitude, stdDev);
  showUpdateTime(session_.sink(), VisualizationUpdate::ALTITUDE, filtered.time);
}

}  // namespace odometry
