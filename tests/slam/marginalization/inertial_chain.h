#ifndef QUORLIS_TESTS_SLAM_MARGINALIZATION_INERTIAL_CHAIN_H
#define QUORLIS_TESTS_SLAM_MARGINALIZATION_INERTIAL_CHAIN_H

// The room tour as an inertial key-frame chain for the marginalization tests: true inertial
// states, IMU factors preintegrated from simulated samples with EuRoC-sized noise and biases
// between consecutive key frames, stereo map points.

#include <cstdint>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_tour_slam_map.h"

namespace test_support {

struct InertialChainOptions {
  int keyFrames = 8;
  int landmarks = 60;
  double interval = 0.4;
  // Start values moved off the truth (m, rad, m/s); the first key frame stays.
  double positionPerturbation = 0.0;
  double rotationPerturbation = 0.0;
  double velocityPerturbation = 0.0;
  std::uint64_t seed = 1;
};

RoomTourSlamMap inertialChain(const odometry::Parameters& parameters,
                              const InertialChainOptions& options = {});

// A key frame's 9 velocity-and-biases values, position and orientation, for comparisons of maps.
struct KeyFrameState {
  util::Transform pose;
  slam::InertialState state;
};
KeyFrameState stateOf(const slam::SlamMap& map, std::int32_t id);

}  // namespace test_support

#endif
