#ifndef QUORLIS_ODOMETRY_MODULES_MAGNETOMETER_INPUT_H
#define QUORLIS_ODOMETRY_MODULES_MAGNETOMETER_INPUT_H

#include <memory>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;
class VisualizationSink;

// Prepares raw magnetometer samples for the filter's heading update: the field turned from the
// magnetometer frame into the IMU frame (by the transpose of the calibration's
// `imuToMagnetometer`), with the magnetic declination attached. The declination comes from the
// world magnetic field given with the sample or, without one, from `magneticDeclinationDegrees`;
// a declination of exactly zero is warned about once per object.
class MagnetometerInput {
 public:
  // Keeps a reference to `parameters`, read at each call; it must outlive the object.
  static std::unique_ptr<MagnetometerInput> create(const Parameters& parameters);
  virtual ~MagnetometerInput();

  virtual PreparedMagnetometerSample prepareSample(const MagnetometerSample& sample) = 0;
};

// Diagnostics: hands the sink the measured field direction in the world (the prepared field minus
// the magnetometer bias b, turned by R(q)ᵀ) and the direction it should have (the world field, or
// horizontal magnetic north from `magneticDeclinationDegrees`). Does nothing without a sink.
void reportMagnetometerDirections(const Parameters& parameters,
                                  const PreparedMagnetometerSample& sample,
                                  const Eigen::Vector3d& bias, const Eigen::Vector4d& orientation,
                                  VisualizationSink* sink);

}  // namespace odometry

#endif
