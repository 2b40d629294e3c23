#ifndef QUORLIS_ODOMETRY_MODULES_TIME_SCALED_VARIANCE_H
#define QUORLIS_ODOMETRY_MODULES_TIME_SCALED_VARIANCE_H

#include <memory>

namespace odometry {

// The noise model of a sensor input: a sample that follows the previous one by at least the
// nominal interval gets the nominal variance; faster samples get proportionally more, so that a
// burst carries about as much information as one sample per interval.
class TimeScaledVariance {
 public:
  static std::unique_ptr<TimeScaledVariance> create(double nominalInterval, double variance);
  virtual ~TimeScaledVariance();

  // The variance of a sample at `time`: with dt the time since the previous call (infinite at the
  // first), the nominal variance when dt >= the nominal interval, else the variance times
  // nominalInterval / max(1e-5, dt). Remembers `time`.
  virtual double value(double time) = 0;
};

}  // namespace odometry

#endif
