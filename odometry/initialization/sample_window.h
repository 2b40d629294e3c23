#ifndef QUORLIS_ODOMETRY_INITIALIZATION_SAMPLE_WINDOW_H
#define QUORLIS_ODOMETRY_INITIALIZATION_SAMPLE_WINDOW_H

#include <memory>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;

// Derives a velocity from global positions when the input carries none: a short time-ordered
// window of positions (kept 3 d + `maxSampleTimeDifference`, d = `velocityFromPositionInterval`)
// gives the finite difference between the newest position and the newest older one that lies
// between d and 3 d before it.
class SampleWindow {
 public:
  // Keeps a reference to `parameters`, which must outlive the module.
  static std::unique_ptr<SampleWindow> create(const Parameters& parameters);
  virtual ~SampleWindow();

  // Reads the sample's time and position; a sample not later than the newest is ignored.
  virtual void addSample(const GlobalPoseSample& sample) = 0;
  // Fills the step's velocity slot (hasVelocity, velocity) at step time `now`: the derived
  // velocity with an identity covariance, marked derived. A slot that already holds a velocity
  // input disables the derivation until setEnabled(true).
  virtual void update(bool& hasVelocity, VelocitySample& velocity, double now) = 0;
  virtual void setEnabled(bool enabled) = 0;
};

}  // namespace odometry

#endif
