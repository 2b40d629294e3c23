#ifndef QUORLIS_ODOMETRY_MODULES_BAROMETRIC_ALTIMETER_H
#define QUORLIS_ODOMETRY_MODULES_BAROMETRIC_ALTIMETER_H

#include <memory>
#include <optional>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;
class VisualizationSink;

// Turns barometer samples into altitudes with the barometric formula of the standard atmosphere,
// calibrated against reference altitudes: when a reference altitude and a barometer sample lie
// within `maxSampleTimeDifference` of each other, the sample's pressure becomes the reference
// pressure P0 (with the latest temperature any sample carried, else 288.15 K, as T0) and the
// reference altitude the base altitude h0: h = h0 + (T0 / 0.0065) (1 - (p / P0)^0.190266669...).
// References within 5 s after a calibration are ignored; later ones recalibrate.
class BarometricAltimeter {
 public:
  // Copies the odometry settings of `parameters`.
  static std::unique_ptr<BarometricAltimeter> create(const Parameters& parameters);
  virtual ~BarometricAltimeter();

  // The sample's altitude (variance 0), or nothing before the first calibration.
  virtual std::optional<AltitudeSample> convert(const BarometerSample& sample) = 0;
  virtual void addReferenceAltitude(double altitude, double time) = 0;
  virtual bool isCalibrated() const = 0;
  // Back to uncalibrated; a pending reference or barometer sample stays pending.
  virtual void resetCalibration() = 0;
  // The sink (may be null, not owned) receives the uncalibrated standard-atmosphere altitude of
  // every sample.
  virtual void setSharedObject(VisualizationSink* sink) = 0;
};

}  // namespace odometry

#endif
