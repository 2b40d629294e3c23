#ifndef QUORLIS_ODOMETRY_MODULES_BAROMETER_OFFSET_FILTER_H
#define QUORLIS_ODOMETRY_MODULES_BAROMETER_OFFSET_FILTER_H

#include <memory>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;

// Estimates the offset between barometric altitudes and reference altitudes, which arrive on two
// streams at different times: barometric samples (at least 0.05 s apart) go into a short ring, and
// every reference altitude is paired with the ring sample nearest in time (within
// `maxSampleTimeDifference`, the older of two equally near) and corrects a one-state Kalman filter
// of the offset (barometric minus reference). The offset variance grows with the square of the
// elapsed time (`barometerOffsetRateStdDev`); every variance is kept times 100.
class BarometerOffsetFilter {
 public:
  // Keeps a reference to `parameters`, which must outlive the filter. The ring holds
  // trunc(maxSampleTimeDifference / 0.05) + 2 samples: a capacity of 0 fails the consistency
  // check x:14, a negative or unallocatable one throws std::length_error.
  static std::unique_ptr<BarometerOffsetFilter> create(const Parameters& parameters);
  virtual ~BarometerOffsetFilter();

  virtual void predict(double time) = 0;
  // A reference altitude.
  virtual void addMeasurement(const AltitudeSample& reference) = 0;
  virtual void addBarometerSample(const AltitudeSample& barometric) = 0;
  // Subtracts the offset from `altitude` once the filter is initialised; returns whether it is.
  virtual bool correct(double& altitude) const = 0;
  virtual bool isInitialized() const = 0;
  virtual AltitudeDiagnostics diagnostics() const = 0;
};

}  // namespace odometry

#endif
