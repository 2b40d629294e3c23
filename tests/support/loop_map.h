#ifndef QUORLIS_TESTS_SUPPORT_LOOP_MAP_H
#define QUORLIS_TESTS_SUPPORT_LOOP_MAP_H

// A SLAM map of a closed path through a room that comes back to its start, with odometry drift,
// for place recognition, relocalization and loop closing: key frames on a circle looking along
// the path, landmarks on the room's surfaces with fixed random 256-bit descriptors, observations
// from the true poses with pixel noise, key-frame poses and map points as a drifting odometry
// would place them, and kind-1 constraints that carry that drift. Deterministic for a seed.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map/slam_map.h"
#include "util/transform.h"

namespace test_support {

struct LoopMapOptions {
  // Key frames 1..keyFrames, evenly spaced on a circle of this circumference (m), taken
  // `interval` seconds apart from time 0; the last one is one step short of the start.
  int keyFrames = 60;
  double pathLength = 30.0;
  double interval = 0.5;
  // Landmarks drawn over the surfaces of a 16 x 16 x 3 m room around the circle.
  int landmarks = 6000;
  double pixelNoise = 0.5;
  // Each observation stores a copy of its landmark's descriptor with up to this many bits flipped,
  // until its map point holds `maxDescriptors` of them (as the map keeps a few views of a point).
  int maxFlippedBits = 3;
  int maxDescriptors = 3;
  // Drift of the odometry at the last key frame, growing linearly from the first (which has none)
  // about the first key frame's position: a translation (m) and turns about world z and world x
  // (rad).
  double positionDrift = 0.8;
  double yawDrift = 8.0 * M_PI / 180.0;
  double tiltDrift = 0.0;
  // Variances of the constraints' rotation (rad²) and translation (m²).
  float rotationVariance = 1e-4f;
  float translationVariance = 1e-4f;
  // A landmark seen again more than this many key frames after its last observer gets a new map
  // point, as the odometry would make one.
  int revisitGap = 10;
  double maxDistance = 12.0;
  std::uint64_t seed = 1;
};

struct LoopMap {
  std::unique_ptr<slam::SlamMap> map;
  // Body (= camera 0) to world.
  std::map<std::int32_t, util::Transform> truePoses;
  // Where the odometry put each key frame (also its `pose` and `odometryPose`).
  std::map<std::int32_t, util::Transform> driftedPoses;
  std::vector<Eigen::Vector3d> landmarks;
  // Landmark index of each map point.
  std::map<std::int32_t, int> landmarkOf;
  std::int32_t nextMapPointId = 1;
};

// The map: camera 0, a pinhole of 640 x 480 pixels (focal length 400) with identity extrinsic;
// key frames in a chain with constraints (previous → id); map points placed by the drifted pose of
// their first observer, with the descriptors of their first observations (viewing direction from
// the drifted observer, unknown scale) and observations at their true distance (not fixed).
LoopMap buildLoopMap(const LoopMapOptions& options = {});

// Begins a pending key frame `id` at time `time` seen from `truePose`, linked to the newest key
// frame without a constraint, whose visible landmarks all get new map points (as a key frame made
// while not tracking), and gives it the pose `startPose` (pose and odometry pose). Returns the
// number of its map points.
std::size_t addLostKeyFrame(LoopMap& loop, std::int32_t id, double time,
                            const util::Transform& truePose, const util::Transform& startPose,
                            const LoopMapOptions& options = {});

// The drift of an odometry at fraction `s` of a path, as a world-frame transform of its poses:
// turns about world z (`yawDrift`) and world x (`tiltDrift`) about `origin`, and a shift of
// `positionDrift` along (0.6, 0.8, 0), each `s` times its full amount (rad, m).
util::Transform odometryDrift(double s, double positionDrift, double yawDrift, double tiltDrift,
                              const Eigen::Vector3d& origin);

// The true pose of the circle's camera at `angle` (rad).
util::Transform loopPoseAt(const LoopMapOptions& options, double angle);

}  // namespace test_support

#endif
