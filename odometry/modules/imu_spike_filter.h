#ifndef QUORLIS_ODOMETRY_MODULES_IMU_SPIKE_FILTER_H
#define QUORLIS_ODOMETRY_MODULES_IMU_SPIKE_FILTER_H

#include <cstdint>
#include <memory>

#include <Eigen/Core>

namespace odometry {

// Removes short glitches from one raw IMU stream (gyroscope or accelerometer). A sample farther
// than the radius from the last sample passed on is held back; when the stream comes back within
// the radius the held samples are dropped as a spike, and when more samples than the count limit
// stay away, the jump is real and every held sample is passed on, in order. Only the vectors are
// compared, never the times.
class ImuSpikeFilter {
 public:
  static std::unique_ptr<ImuSpikeFilter> create(std::uint64_t countLimit, double radius);
  virtual ~ImuSpikeFilter();

  virtual void add(const Eigen::Vector3d& sample, double time) = 0;
  // Takes the oldest sample that is passed on; false when there is none or while samples are held
  // back (so that the stream keeps its order).
  virtual bool pop(double& time, Eigen::Vector3d& sample) = 0;
};

}  // namespace odometry

#endif
