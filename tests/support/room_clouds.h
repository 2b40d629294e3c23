#ifndef QUORLIS_TESTS_SUPPORT_ROOM_CLOUDS_H
#define QUORLIS_TESTS_SUPPORT_ROOM_CLOUDS_H

// Key-frame point clouds from rendered depth: the room of the room tour (floor, ceiling, four
// walls) with boxes on the floor, seen by the EuRoC rig's left camera, each point with its surface
// normal, for the registration tests and benchmark.

#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include "parameters/parameters.h"
#include "slam/map/key_frame.h"
#include "slam/map/slam_map.h"
#include "slam/slam.h"
#include "tests/support/room_tour_slam_map.h"
#include "tests/support/scene_renderer.h"
#include "util/transform.h"

namespace test_support {

// The room's surfaces (x, y in [-5, 5], z in [0, 4]) and four boxes on the floor.
Scene roomScene();

struct RoomCloudOptions {
  // Pixels are taken on a grid with this spacing.
  int pixelStep = 4;
  // Points farther from the camera are not kept (m), like a depth sensor's range.
  double maxRange = 6.0;
  // Standard deviation of the noise added to every coordinate of a point (m).
  double noise = 0.005 / 1.7320508075688772;
  // Keep the normals (facing the camera).
  bool normals = true;
};

// The cloud the camera at `bodyToWorld` ∘ `cameraToBody` sees of the scene, in body coordinates,
// with its mean.
std::shared_ptr<slam::KeyFramePointCloud> renderRoomCloud(const Scene& scene,
                                                          const tracker::Camera& camera,
                                                          const util::Transform& cameraToBody,
                                                          const util::Transform& bodyToWorld,
                                                          const RoomCloudOptions& options,
                                                          std::mt19937_64& random);

// A lidar scan of the scene from `bodyToWorld`, in body coordinates, with normals and its mean:
// four square 90-degree views (80 x 60 pixels, every second one taken) about the body's y axis,
// so that a rig whose y axis points down sees walls in all directions. (A camera's own view of a
// wall, floor and ceiling leaves the direction along the wall free, and a registration of it is
// rightly refused.)
slam::KeyFramePointCloud surroundScan(const Scene& scene, const util::Transform& bodyToWorld,
                                      std::mt19937_64& random);

// Gives every key frame of the map the cloud of its true pose seen by the rig's camera 0.
void addRoomClouds(RoomTourSlamMap& roomMap, const Scene& scene, const RoomCloudOptions& options,
                   std::uint64_t seed);

// A key-frame loop through the room with drifting odometry: key frames 1..keyFrames on a
// horizontal circle around the room's middle, `turns` times round, each looking outwards and a
// little down, with the cloud its camera (the body frame) sees from the true pose. The poses (and
// odometry poses) are where a drifting odometry puts them: turned about the first key frame by a
// yaw and shifted, both growing linearly to `yawDriftDegrees` and `positionDrift` at the last key
// frame; the chain's relative-pose constraints carry that drift.
struct CloudLoopOptions {
  int keyFrames = 50;
  double turns = 1.25;
  double radius = 1.5;
  double height = 1.5;
  double positionDrift = 0.25;
  double yawDriftDegrees = 3.0;
  // Variances of the constraints' rotation (rad²) and translation (m²).
  float rotationVariance = 1e-4f;
  float translationVariance = 1e-4f;
  RoomCloudOptions clouds;
  std::uint64_t seed = 1;
};

struct CloudLoop {
  std::unique_ptr<slam::SlamMap> map;
  std::map<std::int32_t, util::Transform> truePoses;
  // The camera of the clouds and of the requests, the key frames' body frame.
  std::shared_ptr<const tracker::Camera> camera;
};

// The camera is a 320 x 240 pinhole with focal length 200.
CloudLoop buildCloudLoop(const Scene& scene, const CloudLoopOptions& options = {});

// The SLAM parameters of runs over the loop with ICP: the requests' clouds become the key frames'
// clouds, every ICP registration of the step is on (the proximity loop search included), and no
// key frame is culled, so that the chain of key frames is the loop's.
odometry::Parameters cloudLoopIcpParameters();

// The SLAM request of key frame `id` of the loop as an odometry with a lidar sends it: a blank
// image of the loop's camera, the key frame's cloud as the lidar scan, and a trail of the key
// frame's and its predecessor's (drifted) poses.
slam::Slam::Input cloudLoopRequest(const CloudLoop& loop, std::int32_t id,
                                   const odometry::Parameters& parameters);

}  // namespace test_support

#endif
