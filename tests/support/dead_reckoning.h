#ifndef QUORLIS_TESTS_SUPPORT_DEAD_RECKONING_H
#define QUORLIS_TESTS_SUPPORT_DEAD_RECKONING_H

// Runs the filter on IMU samples alone along a simulated trajectory, the way the odometry drives
// it for every IMU sample (predict, then normalizeQuaternions(true)), and measures its error
// against the trajectory's exact pose. Shared by the filter tests and the dead-reckoning
// benchmark; the user links quorlis_odometry.

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/ekf.h"
#include "tests/support/inertial_simulator.h"
#include "util/rotation.h"

namespace test_support {

struct PoseError {
  double time = 0;             // s
  double position = 0;         // m
  double attitudeDegrees = 0;  // angle of the rotation between estimate and truth
};

// The angle in degrees between the rotations of two orientations (w, x, y, z), either sign.
inline double attitudeErrorDegrees(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  const double cosine = std::min(1.0, std::abs(a.normalized().dot(b.normalized())));
  return 2 * std::acos(cosine) * 180 / M_PI;
}

// Starts the filter at the true position, orientation and velocity of the first sample's time (its
// covariances as initializePoseAndVelocity leaves them), predicts with every sample and returns
// the error at every multiple of `markInterval` after the start that a sample falls on.
inline std::vector<PoseError> deadReckon(odometry::Ekf& ekf, const Trajectory& trajectory,
                                         const std::vector<ImuSample>& samples,
                                         double markInterval) {
  std::vector<PoseError> errors;
  if (samples.empty()) return errors;
  const double start = samples.front().time;
  const TrajectoryPoint first = trajectory.at(start);
  ekf.initializePoseAndVelocity(first.position, trajectory.worldToImuQuaternion(start),
                                first.velocity, false, -1);
  double nextMark = start + markInterval;
  for (const ImuSample& sample : samples) {
    ekf.predict(sample.gyroscope, sample.accelerometer, sample.time);
    ekf.normalizeQuaternions(true);
    if (std::abs(sample.time - nextMark) > 1e-9) continue;
    const TrajectoryPoint truth = trajectory.at(sample.time);
    errors.push_back(
        {sample.time - start, (ekf.position() - truth.position).norm(),
         attitudeErrorDegrees(ekf.orientation(), trajectory.worldToImuQuaternion(sample.time))});
    nextMark += markInterval;
  }
  return errors;
}

}  // namespace test_support

#endif
