/*
 * Evaluates a closed-form motion and samples it as an IMU would. A trajectory supplies pose and
 * derivatives at a time; the base class derives specific force and the filter's quaternion from
 * them, and simulateImu averages rate and force over sample intervals before adding bias and
 * noise. The derivatives are written out by hand, so a change to a position or angle formula needs
 * the matching change in its rates.
 */
#include "tests/support/inertial_simulator.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "tests/support/random_draws.h"
#include "util/rotation.h"

namespace test_support {
namespace {

Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double angle) {
  return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

// Three independent normal draws of the given deviation; none (and zero) for a zero deviation.
Eigen::Vector3d whiteNoise(std::mt19937_64& generator, double deviation) {
  // Returning early leaves the generator untouched.
  if (deviation <= 0) return Eigen::Vector3d::Zero();
  std::normal_distribution<double> normal;
  return deviation * drawVector<3>(normal, generator);
}

}  // namespace

Eigen::Vector3d Trajectory::specificForce(double time, double gravity) const {
  const TrajectoryPoint point = at(time);
  // Gravity points down, so subtracting it adds to z: at rest and level the result is (0, 0,
  // gravity). The transpose, being the inverse of a rotation, takes it into the IMU frame.
  return point.imuToWorld.transpose() * (point.acceleration + Eigen::Vector3d(0, 0, gravity));
}

// The transpose turns IMU-to-world into the world-to-IMU rotation that the filter stores.
Eigen::Vector4d Trajectory::worldToImuQuaternion(double time) const {
  return util::rotationToQuaternion(at(time).imuToWorld.transpose());
}

TrajectoryPoint RockingLoopTrajectory::at(double t) const {
  const double loop = 2 * M_PI / 20;  // rad/s around the loop
  const double wave = 2 * M_PI / 7;   // rad/s of the vertical wave
  TrajectoryPoint point;
  point.position << 3 * std::cos(loop * t), 3 * std::sin(loop * t), 0.5 * std::sin(wave * t);
  point.velocity << -3 * loop * std::sin(loop * t), 3 * loop * std::cos(loop * t),
      0.5 * wave * std::cos(wave * t);
  point.acceleration << -3 * loop * loop * std::cos(loop * t),
      -3 * loop * loop * std::sin(loop * t), -0.5 * wave * wave * std::sin(wave * t);

  // Each rate below is the derivative of its angle by the chain rule: 0.3 * 0.7 = 0.21, 0.2 * 0.9
  // = 0.18 and 0.25 * 1.3 = 0.325.
  const double yaw = loop * t + 0.3 * std::sin(0.7 * t);
  const double yawRate = loop + 0.21 * std::cos(0.7 * t);
  const double pitch = 0.2 * std::sin(0.9 * t);
  const double pitchRate = 0.18 * std::cos(0.9 * t);
  const double roll = 0.25 * std::sin(1.3 * t + 0.5);
  const double rollRate = 0.325 * std::cos(1.3 * t + 0.5);
  const Eigen::Matrix3d rz = rotationAbout(Eigen::Vector3d::UnitZ(), yaw);
  const Eigen::Matrix3d ry = rotationAbout(Eigen::Vector3d::UnitY(), pitch);
  const Eigen::Matrix3d rx = rotationAbout(Eigen::Vector3d::UnitX(), roll);
  // The order matters to the angular rate below: yaw passes back through pitch and roll, pitch
  // through roll only, and roll is already about the IMU's own x axis.
  point.imuToWorld = rz * ry * rx;
  // Each Euler rate turns about its own axis, seen from the IMU frame.
  point.angularRate = rx.transpose() * (ry.transpose() * Eigen::Vector3d(0, 0, yawRate) +
                                        Eigen::Vector3d(0, pitchRate, 0)) +
                      Eigen::Vector3d(rollRate, 0, 0);
  return point;
}

std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuModel& model,
                                   double start, double end) {
  // Separate generators keep the streams independent: changing the noise or seed of one leaves the
  // other's draws as they were.
  std::mt19937_64 gyroscopeGenerator(model.gyroscopeSeed);
  std::mt19937_64 accelerometerGenerator(model.accelerometerSeed);
  const double interval = 1 / model.rate;
  // Rounding absorbs floating-point error in the product, and the + 1 includes the end: 1 s at 200
  // Hz gives 201 samples.
  const long count = std::lround((end - start) * model.rate) + 1;
  std::vector<ImuSample> samples;
  samples.reserve(count);
  for (long k = 0; k < count; ++k) {
    // Computed from k rather than by adding intervals, so rounding error does not build up.
    const double t = start + k / model.rate;
    // Start, middle and end of the interval that ends at t. The first sample therefore evaluates
    // the trajectory one interval before the start, where it must be defined too.
    const double times[3] = {t - interval, t - interval / 2, t};
    const double weights[3] = {1.0 / 6, 4.0 / 6, 1.0 / 6};
    ImuSample sample;
    sample.time = t;
    for (int i = 0; i < 3; ++i) {
      sample.gyroscope += weights[i] * trajectory.at(times[i]).angularRate;
      sample.accelerometer += weights[i] * trajectory.specificForce(times[i], model.gravity);
    }
    sample.gyroscope += model.gyroscopeBias + whiteNoise(gyroscopeGenerator, model.gyroscopeNoise);
    sample.accelerometer +=
        model.accelerometerBias + whiteNoise(accelerometerGenerator, model.accelerometerNoise);
    samples.push_back(sample);
  }
  return samples;
}

}  // namespace test_support
