#ifndef QUORLIS_ODOMETRY_MODULES_ALTITUDE_KALMAN_FILTER_H
#define QUORLIS_ODOMETRY_MODULES_ALTITUDE_KALMAN_FILTER_H

#include <memory>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;

// Fuses reference altitudes and barometric altitudes into one filtered altitude. The state is the
// altitude (in the frame of the reference altitudes) and the barometer offset (barometric minus
// true altitude); a reference altitude measures the first, a barometric altitude their sum. Both
// follow random walks whose variances grow with the square of the elapsed time
// (`altitudeRateStdDev`, `barometerOffsetRateStdDev`); every variance is kept times 100.
// Measurements are ignored until the first prediction.
class AltitudeKalmanFilter {
 public:
  // Keeps a reference to `parameters`, which must outlive the filter.
  static std::unique_ptr<AltitudeKalmanFilter> create(const Parameters& parameters);
  virtual ~AltitudeKalmanFilter();

  virtual void predict(double time) = 0;
  // Ignored without `useReferenceAltitude`; the first one re-seeds the altitude once; gated like
  // the offset filter's reference altitudes.
  virtual void addReferenceAltitude(const AltitudeSample& reference) = 0;
  // Never gated; the first one after a reference altitude seeds the offset.
  virtual void addBarometerAltitude(const AltitudeSample& barometric) = 0;
  // Write the altitude, or subtract the offset, once the filter is initialised; return whether it
  // is.
  virtual bool altitude(double& altitude) const = 0;
  virtual bool correctBarometer(double& value) const = 0;
  // The altitude variance as kept: 100 times m².
  virtual double altitudeVariance() const = 0;
  virtual void setAltitude(double altitude) = 0;
  // Whether a prediction has run.
  virtual bool hasStarted() const = 0;
  virtual AltitudeDiagnostics diagnostics() const = 0;
};

}  // namespace odometry

#endif
