#ifndef QUORLIS_TESTS_SUPPORT_INERTIAL_SIMULATOR_H
#define QUORLIS_TESTS_SUPPORT_INERTIAL_SIMULATOR_H

// Exact-ground-truth motion for the estimator tests: smooth trajectories known in closed form at
// any time, and the IMU samples a device moving along them would give, with chosen biases and
// noise. World z points up and gravity is (0, 0, -gravity).

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace test_support {

// One IMU reading in the IMU frame.
struct ImuSample {
  double time = 0;                                          // s
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();      // rad/s
  Eigen::Vector3d accelerometer = Eigen::Vector3d::Zero();  // specific force, m/s²
};

// The exact motion of the IMU at one time.
struct TrajectoryPoint {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();      // world, m
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();      // world, m/s
  Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();  // world, m/s²
  // Rotates IMU-frame vectors into the world.
  Eigen::Matrix3d imuToWorld = Eigen::Matrix3d::Identity();
  // Angular rate of the IMU frame, in the IMU frame: d(imuToWorld)/dt = imuToWorld [ω]×.
  Eigen::Vector3d angularRate = Eigen::Vector3d::Zero();  // rad/s
};

// A smooth trajectory with exact pose and derivatives at any time.
class Trajectory {
 public:
  virtual ~Trajectory() = default;
  virtual TrajectoryPoint at(double time) const = 0;

  // What an ideal accelerometer senses, in the IMU frame: imuToWorldᵀ (acceleration - gravity).
  Eigen::Vector3d specificForce(double time, double gravity) const;
  // The orientation as the filter keeps it: the quaternion (w, x, y, z) whose rotation matrix maps
  // world vectors into the IMU frame, w >= 0.
  Eigen::Vector4d worldToImuQuaternion(double time) const;
};

// A loop of radius 3 m in 20 s with a vertical wave, the device rocking about all three axes:
// position (3 cos(2πt/20), 3 sin(2πt/20), 0.5 sin(2πt/7)) m; imuToWorld = Rz(ψ) Ry(θ) Rx(φ) with
// ψ = 2πt/20 + 0.3 sin 0.7t, θ = 0.2 sin 0.9t, φ = 0.25 sin(1.3t + 0.5). About 59.7 m of path in
// 60 s, turn rates up to about 0.6 rad/s.
class RockingLoopTrajectory : public Trajectory {
 public:
  TrajectoryPoint at(double time) const override;
};

// How IMU samples are made from a trajectory. Sample k is taken at time start + k / rate and holds
// the mean angular rate and specific force over the interval (t_k - 1/rate, t_k] (Simpson's rule),
// or with `pointSamples` their values at t_k (an interval mean lags its time by half a sample),
// plus the constant biases, plus white noise of the given standard deviation per sample and axis.
// Each of the two streams draws its noise from its own generator with its own seed.
struct ImuModel {
  bool pointSamples = false;
  double rate = 200;       // Hz
  double gravity = 9.819;  // m/s²
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
  double gyroscopeNoise = 0;      // rad/s
  double accelerometerNoise = 0;  // m/s²
  std::uint64_t gyroscopeSeed = 1;
  std::uint64_t accelerometerSeed = 2;
};

// The samples from `start` to `end` (both included, where end - start is a whole number of sample
// intervals).
std::vector<ImuSample> simulateImu(const Trajectory& trajectory, const ImuModel& model,
                                   double start, double end);

}  // namespace test_support

#endif
