/*
 * Builds a simulated room-tour map and ties its key frames together with constraints made from
 * simulated IMU samples. The map's inertial states and the simulated sensor get the same biases,
 * so states and samples agree. Velocities are disturbed last, after the constraints have been
 * added.
 */
#include "tests/slam/marginalization/inertial_chain.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/inertial_simulator.h"

namespace test_support {
namespace {

constexpr double kImuRate = 200.0;
const Eigen::Vector3d kGyroscopeBias(0.01, -0.01, 0.01);
const Eigen::Vector3d kAccelerometerBias(0.1, -0.1, 0.1);

}  // namespace

RoomTourSlamMap inertialChain(const odometry::Parameters& parameters,
                              const InertialChainOptions& options) {
  RoomTourMapOptions mapOptions;
  mapOptions.keyFrames = options.keyFrames;
  mapOptions.landmarks = options.landmarks;
  mapOptions.interval = options.interval;
  mapOptions.positionPerturbation = options.positionPerturbation;
  mapOptions.rotationPerturbation = options.rotationPerturbation;
  mapOptions.inertialStates = true;
  mapOptions.gyroscopeBias = kGyroscopeBias;
  mapOptions.accelerometerBias = kAccelerometerBias;
  mapOptions.seed = options.seed;
  RoomTourSlamMap room = buildRoomTourSlamMap(parameters, mapOptions);
  slam::SlamMap& map = *room.map;

  ImuModel imu;
  imu.rate = kImuRate;
  imu.gravity = parameters.odometry.gravity;
  imu.gyroscopeBias = kGyroscopeBias;
  imu.accelerometerBias = kAccelerometerBias;
  // Scales a noise density to a deviation per sample: 1.7e-4 * sqrt(200) is about 0.0024.
  imu.gyroscopeNoise = 1.7e-4 * std::sqrt(kImuRate);
  imu.accelerometerNoise = 2.0e-3 * std::sqrt(kImuRate);
  imu.gyroscopeSeed = options.seed;
  // Offsets of 1 here and 2 for the velocities give each noise source its own seed, while one
  // option reproduces the whole map.
  imu.accelerometerSeed = options.seed + 1;
  const double first = map.keyFrames().begin()->second.time;
  const double last = map.keyFramesReversed().begin()->second.time;
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(addImuConstraints(room, parameters, simulateImu(room.trajectory, imu, first, last),
                                kImuRate));
  if (options.velocityPerturbation == 0.0) return room;
  std::mt19937_64 generator(options.seed + 2);
  std::normal_distribution<double> normal(0.0, options.velocityPerturbation);
  for (const auto& entry : map.keyFrames()) {
    if (entry.first == 1) continue;
    // Only the velocity, values 0 to 2, is moved; the biases keep their values.
    for (int i = 0; i < 3; ++i) map.inertialState(entry.first).values[i] += normal(generator);
  }
  return room;
}

KeyFrameState stateOf(const slam::SlamMap& map, std::int32_t id) {
  return {map.keyFrame(id, true).pose, map.inertialState(id)};
}

}  // namespace test_support
