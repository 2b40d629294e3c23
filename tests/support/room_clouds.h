#ifndef QUORLIS_TESTS_SUPPORT_ROOM_CLOUDS_H
#define QUORLIS_TESTS_SUPPORT_ROOM_CLOUDS_H

// Key-frame point clouds from rendered depth: the room of the room tour (floor, ceiling, four
// walls) with boxes on the floor, seen by the EuRoC rig's left camera, each point with its surface
// normal, for the registration tests and benchmark.

#include <cstdint>
#include <memory>
#include <random>

#include "slam/map/key_frame.h"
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

// Gives every key frame of the map the cloud of its true pose seen by the rig's camera 0.
void addRoomClouds(RoomTourSlamMap& roomMap, const Scene& scene, const RoomCloudOptions& options,
                   std::uint64_t seed);

}  // namespace test_support

#endif
