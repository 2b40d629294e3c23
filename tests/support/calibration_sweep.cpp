/*
 * Computes a smooth rig motion over a flat tag grid in closed form, along with the grid's corners.
 * Position and Euler angles are sine waves whose derivatives are exact, so velocity, acceleration
 * and angular rate need no numerical differencing. The trajectory centres itself on the grid
 * through the same tag constants that place the corners.
 */
#include "tests/support/calibration_sweep.h"

#include <cmath>

#include <Eigen/Geometry>

namespace test_support {
namespace {

constexpr double kTagSize = 0.088;
constexpr double kTagPitch = 1.3 * kTagSize;
constexpr int kTags = 6;

// a sin(2π f t + phase) with its first and second derivatives.
struct Wave {
  // Amplitude is in metres or radians, frequency in Hz, phase in radians. The peak rate is
  // amplitude times omega: for yaw below, 0.8 * 2π * 0.47 = 2.36 rad/s.
  double amplitude, frequency, phase;
  double value(double t) const { return amplitude * std::sin(omega() * t + phase); }
  double rate(double t) const { return amplitude * omega() * std::cos(omega() * t + phase); }
  double acceleration(double t) const {
    return -amplitude * omega() * omega() * std::sin(omega() * t + phase);
  }
  double omega() const { return 2 * M_PI * frequency; }
};

Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double angle) {
  return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

}  // namespace

std::vector<Eigen::Vector3d> aprilGridCorners() {
  std::vector<Eigen::Vector3d> corners;
  const Eigen::Vector3d offsets[4] = {{0, 0, 0}, {kTagSize, 0, 0}, {kTagSize, kTagSize, 0},
                                      {0, kTagSize, 0}};
  for (int row = 0; row < kTags; ++row) {
    for (int col = 0; col < kTags; ++col) {
      for (const Eigen::Vector3d& offset : offsets) {
        // Tag 7 is row 1, column 1, so corner 28 lies at (0.1144, 0.1144, 0).
        corners.push_back(Eigen::Vector3d(col * kTagPitch, row * kTagPitch, 0) + offset);
      }
    }
  }
  return corners;
}

TrajectoryPoint CalibrationSweepTrajectory::at(double t) const {
  // Half the grid's extent: 0.5 * (5 * 0.1144 + 0.088) = 0.33 on both axes.
  const double centre = 0.5 * ((kTags - 1) * kTagPitch + kTagSize);
  const Wave x{0.15, 0.31, 0.0}, y{0.12, 0.43, 1.0}, z{0.12, 0.57, 2.0};
  const Wave yaw{0.8, 0.47, 0.0}, pitch{0.3, 0.71, 0.5}, roll{0.3, 0.83, 1.3};
  TrajectoryPoint point;
  // The height stays between 0.83 and 1.07.
  point.position << centre + x.value(t), centre + y.value(t), 0.95 + z.value(t);
  point.velocity << x.rate(t), y.rate(t), z.rate(t);
  point.acceleration << x.acceleration(t), y.acceleration(t), z.acceleration(t);
  const Eigen::Matrix3d rz = rotationAbout(Eigen::Vector3d::UnitZ(), yaw.value(t));
  const Eigen::Matrix3d ry = rotationAbout(Eigen::Vector3d::UnitY(), pitch.value(t));
  const Eigen::Matrix3d rx = rotationAbout(Eigen::Vector3d::UnitX(), roll.value(t));
  // Upside down (z towards the table), then the Euler angles in the IMU frame.
  point.imuToWorld = rotationAbout(Eigen::Vector3d::UnitX(), M_PI) * rz * ry * rx;
  // Each Euler rate is carried into the IMU frame through the rotations applied after it: yaw
  // through pitch and roll, pitch through roll. The constant half turn has no rate and drops out.
  point.angularRate = rx.transpose() * (ry.transpose() * Eigen::Vector3d(0, 0, yaw.rate(t)) +
                                        Eigen::Vector3d(0, pitch.rate(t), 0)) +
                      Eigen::Vector3d(roll.rate(t), 0, 0);
  return point;
}

}  // namespace test_support
