#ifndef QUORLIS_SLAM_VIO_VIO_RECORDS_H
#define QUORLIS_SLAM_VIO_VIO_RECORDS_H

#include <array>
#include <cstdint>

#include <absl/container/flat_hash_map.h>

#include "slam/map/pose_source.h"
#include "slam/pose_sample.h"

namespace tracker {
class FrameSet;
struct TrackCullingOutput;
}  // namespace tracker

namespace slam {

// One synchronised IMU sample as the SLAM-based odometry hands it to the VIO mapper.
struct VioImuSample {
  double time = 0.0;  // seconds
  // Non-zero when a camera frame set belongs to the sample.
  std::uint8_t hasFrame = 0;
  std::array<float, 3> gyroscope{};      // rad/s
  std::array<float, 3> accelerometer{};  // specific force, m/s²
  // The odometry's reset pose: its position, and the conjugate of its orientation (x, y, z, w).
  std::array<double, 3> position{};
  std::array<float, 4> orientation{{0.0f, 0.0f, 0.0f, 1.0f}};
};

// The odometry's input for one frame of the VIO mapper.
struct VioFrameInput {
  const tracker::FrameSet* frameSet = nullptr;
  // The front end's tracks of the frame with their descriptors; null: none.
  const tracker::TrackCullingOutput* tracks = nullptr;
  std::int32_t frameNumber = -1;
  // Asks for a velocity-and-biases prior (a kind-2 pose source) on the frame's key frame; the
  // odometry sets it while the device stands still.
  std::uint8_t stationary = 0;
  // The global pose sample of the step, read when `hasGlobalPose` is set.
  std::uint8_t hasGlobalPose = 0;
  PoseSampleMaybeWgs globalPose;
  // Lidar data of the step: carried, not read by the mapper.
  const void* lidar = nullptr;
};

// Absolute-pose priors waiting for their key frame, by key-frame id.
using PendingGlobalPoses = absl::flat_hash_map<std::int32_t, PoseSource::Sample>;

// The reset quaternion (w, x, y, z) of the odometry as a sample orientation: its conjugate in x, y,
// z, w order, single precision; a quaternion with every component within 1e-12 of zero is unset and
// gives the identity.
std::array<float, 4> sampleOrientationFromReset(const std::array<double, 4>& resetWxyz);

}  // namespace slam

#endif
