#ifndef QUORLIS_TESTS_SUPPORT_CALIBRATION_SWEEP_H
#define QUORLIS_TESTS_SUPPORT_CALIBRATION_SWEEP_H

// A camera-IMU calibration recording with exact ground truth: the motion of a rig waved above a
// calibration target lying flat on a table, and the target's corners.

#include <Eigen/Core>
#include <vector>

#include "tests/support/inertial_simulator.h"

namespace test_support {

// An AprilGrid of 6 x 6 tags of 8.8 cm with gaps of 0.3 tag in the plane z = 0 of the world
// (x, y in [0, 0.6688] m). Corner 4 k + i is corner i of tag k (row-major from the origin), the
// tag's corners counter-clockwise from its lower left.
std::vector<Eigen::Vector3d> aprilGridCorners();

// About 0.95 m above the centre of aprilGridCorners(), the IMU's z axis pointing down at it, the
// rig moving by up to ±0.15 m along every axis and turning about every axis (yaw up to ±0.8 rad,
// tilts up to ±0.3 rad), each at its own frequency between 0.31 and 0.83 Hz, brisk enough for
// the accelerometer to tell the IMU's position in the rig: turn rates reach about 2.4 rad/s,
// angular accelerations about 8 rad/s², accelerations about 1.5 m/s². Smooth for all times,
// meant for 0 to 30 s.
class CalibrationSweepTrajectory : public Trajectory {
 public:
  TrajectoryPoint at(double time) const override;
};

}  // namespace test_support

#endif
