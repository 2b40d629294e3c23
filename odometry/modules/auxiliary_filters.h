#ifndef QUORLIS_ODOMETRY_MODULES_AUXILIARY_FILTERS_H
#define QUORLIS_ODOMETRY_MODULES_AUXILIARY_FILTERS_H

#include <memory>
#include <optional>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;
struct SyncedSample;
class VisualizationSink;

// Sources of reference altitudes; primary ones also calibrate the barometric altimeter.
enum class AltitudeSource : int {
  PRIMARY = 0,
  SECONDARY = 1,
};

// The altitude unit beside the filter. It turns the barometer reading of each synchronised step
// into an altitude in the frame of the reference altitudes and writes it into the step before the
// odometry sees it: the barometric altimeter (with `useBarometer`) converts pressures, the
// barometer offset filter (with `useReferenceAltitude`) removes the remaining offset to the
// reference altitudes, and the optional two-state altitude filter gives a filtered altitude.
class AuxiliaryFilters {
 public:
  // Keeps a reference to `parameters`, which must outlive the unit. Builds the altitude Kalman
  // filter when `useKalmanFilter`, the offset filter with `useReferenceAltitude`, the altimeter
  // with `useBarometer` and `useAltitudeFusion`; errors of the parts pass on.
  static std::unique_ptr<AuxiliaryFilters> create(const Parameters& parameters,
                                                  bool useKalmanFilter);
  virtual ~AuxiliaryFilters();

  // A fresh offset filter and an uncalibrated altimeter; the altitude filter, the noise models and
  // the measurements received stay.
  virtual void reset() = 0;
  // A reference altitude (m) at `time`. Its variance comes from the noise model of the source
  // (primary 1 s nominal interval and `primaryAltitudeVariance`, secondary 2 s and
  // `secondaryAltitudeVariance`; any source other than 1 counts as primary) times varianceScale
  // when that is positive. Only source 0 reaches the altimeter.
  virtual void addAltitudeMeasurement(int source, double altitude, double time,
                                      double varianceScale) = 0;
  // Whether any reference altitude has arrived.
  virtual bool hasMeasurement() const = 0;
  // Fills the step's filtered altitude (the offset-corrected barometric altitude, variance -1; the
  // barometric altitude itself without an offset filter) and filtered scalar (the altitude
  // filter's altitude and its scaled variance).
  virtual void processSample(SyncedSample& sample) = 0;
  // The latest offset-corrected barometric altitude.
  virtual std::optional<AltitudeSample> latestBarometerAltitude() const = 0;
  // The sink (may be null, not owned) receives the diagnostics of the altitudes; it is passed on
  // to the altimeter.
  virtual void setSharedObject(VisualizationSink* sink) = 0;
};

}  // namespace odometry

#endif
