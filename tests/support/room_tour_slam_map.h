#ifndef QUORLIS_TESTS_SUPPORT_ROOM_TOUR_SLAM_MAP_H
#define QUORLIS_TESTS_SUPPORT_ROOM_TOUR_SLAM_MAP_H

// A SLAM map along the room tour with exact ground truth, for the back-end modules' tests and
// benchmarks: key frames at even times of the tour, the EuRoC stereo rig with tracker-backed
// camera models, landmarks on the room's surfaces observed with pixel noise and a share of
// displaced (outlier) observations, optionally perturbed poses and points, inertial states and
// relative-pose constraints along the chain. Deterministic for a seed.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <Eigen/Core>

#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/room_tour.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace test_support {

struct RoomTourMapOptions {
  int keyFrames = 30;
  // Key frame k (id k + 1) is taken at firstTime + k × interval (s); the tour moves from 1 s on.
  double firstTime = 2.0;
  double interval = 0.4;
  // Landmarks kept: the first ones (of a seeded draw over the room's surfaces) that at least
  // `minObservers` key frames see. Map point ids are 1, 2, ... in that order.
  int landmarks = 400;
  int minObservers = 2;
  // Landmarks farther from a camera than this are not seen (m).
  double maxDistance = 20.0;
  // Standard deviation of the image noise of every observed pixel coordinate (pixels).
  double pixelNoise = 0.5;
  // Share of observations whose first entry is displaced by outlierMinPixels to outlierMaxPixels
  // in a random direction.
  double outlierFraction = 0.0;
  double outlierMinPixels = 20.0;
  double outlierMaxPixels = 50.0;
  // Start values: every key frame's pose moved by this distance (m) and turned by this angle (rad)
  // in random directions, every map point moved by its own distance (m). Odometry poses stay at
  // the truth.
  double positionPerturbation = 0.0;
  double rotationPerturbation = 0.0;
  double pointPerturbation = 0.0;
  // Leave the first key frame's pose at the truth (the gauge of most tests).
  bool keepFirstPose = true;
  // Give every key frame its true velocity-and-biases state with these biases.
  bool inertialStates = false;
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
  // Link each key frame to the one before with a relative-pose (kind 1) constraint holding the
  // true relative pose and these variances (rad², m²).
  bool relativePoseConstraints = false;
  float rotationVariance = 1e-4f;
  float translationVariance = 1e-4f;
  std::uint64_t seed = 1;
};

struct RoomTourSlamMap {
  std::unique_ptr<slam::SlamMap> map;
  RoomTourTrajectory trajectory;
  StereoRig rig;
  // Ground truth by id: IMU (body) to world, velocity-and-biases states, landmark positions.
  std::map<std::int32_t, util::Transform> truePoses;
  std::map<std::int32_t, slam::InertialState> trueInertialStates;
  std::map<std::int32_t, Eigen::Vector3d> truePoints;
  // (key-frame id, map-point id) of the displaced observations.
  std::set<std::pair<std::int32_t, std::int32_t>> displacedObservations;
  std::uint64_t observationCount = 0;
};

// The map: cameras 0 and 1 with the rig's IMU-to-camera transforms as extrinsics (the body frame
// is the IMU's) and models made by slam::cameraModelFromTracker from `parameters`; key frames
// 1..keyFrames in a chain with time, pose, odometry pose (the truth) and frame number k; one
// observation per seeing key frame with an entry for each camera that sees the landmark (camera 0
// first), in the models' measurement coordinates, its distance the true distance from the first
// entry's camera (not fixed).
RoomTourSlamMap buildRoomTourSlamMap(const odometry::Parameters& parameters,
                                     const RoomTourMapOptions& options = {});

// Links each key frame to the one before it by an IMU-factor constraint preintegrated from
// `samples` (taken at `rate` Hz, the first at or before the first key frame), starting from the
// true pose and inertial state of the earlier key frame. False when a factor could not be made.
bool addImuConstraints(RoomTourSlamMap& room, const odometry::Parameters& parameters,
                       const std::vector<ImuSample>& samples, double rate);

struct InertialChainOptions {
  int keyFrames = 8;
  int landmarks = 60;
  double interval = 0.4;
  // Start values moved off the truth (m, rad, m/s); the first key frame stays.
  double positionPerturbation = 0.0;
  double rotationPerturbation = 0.0;
  double pointPerturbation = 0.0;
  double velocityPerturbation = 0.0;
  std::uint64_t seed = 1;
};

// The room tour as an inertial key-frame chain: true inertial states (velocities then perturbed),
// IMU factors preintegrated from samples with EuRoC-sized noise and biases (0.01, -0.01, 0.01)
// rad/s and (0.1, -0.1, 0.1) m/s² between consecutive key frames, stereo map points.
RoomTourSlamMap buildInertialChain(const odometry::Parameters& parameters,
                                   const InertialChainOptions& options = {});

// Position error (m) and rotation error (rad) of a pose against the truth.
std::pair<double, double> poseError(const util::Transform& pose, const util::Transform& truth);

}  // namespace test_support

#endif
