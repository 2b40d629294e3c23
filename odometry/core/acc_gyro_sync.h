#ifndef QUORLIS_ODOMETRY_CORE_ACC_GYRO_SYNC_H
#define QUORLIS_ODOMETRY_CORE_ACC_GYRO_SYNC_H

#include <memory>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;

// Pairs two independently timed streams into IMU samples: the leader (gyroscope) fixes the time
// of each pair, the follower (accelerometer) contributes its sample nearest in time (ties to the
// earlier one). Nothing is interpolated. Both streams may arrive out of order; a pair is produced
// once `imuPairingDepth` leader samples are buffered and the follower stream has reached the
// earliest of them. Follower samples before the one chosen are used up; one follower sample may
// serve several leader samples. Each stream buffer holds at most 2 `imuPairingDepth` + 500
// samples: beyond that its earliest sample is dropped, with a warning at the 1st, 10th, 100th ...
// drop.
//
// All operations may be called from any thread (one internal lock).
class AccGyroSync {
 public:
  // The parameter record is read on every call and must outlive the module.
  static std::unique_ptr<AccGyroSync> create(const Parameters& parameters);

  virtual ~AccGyroSync() = default;

  virtual void addFollower(double time, const Eigen::Vector3d& value) = 0;
  virtual void addLeader(double time, const Eigen::Vector3d& value) = 0;
  // The next pair: time and gyroscope from the leader, accelerometer time and values from the
  // follower. False when no pair is ready; the owner calls it after every input until then.
  virtual bool popPair(ImuSample& pair) = 0;
};

}  // namespace odometry

#endif
