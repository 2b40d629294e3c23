#ifndef QUORLIS_TESTS_SUPPORT_EUROC_SLAM_MAP_H
#define QUORLIS_TESTS_SUPPORT_EUROC_SLAM_MAP_H

// The 30-second EuRoC feature sequence as a SLAM map, for the map's tests and benchmark.

#include <cstdint>
#include <memory>

#include "slam/map/slam_map.h"
#include "tests/support/euroc_recording.h"

namespace test_support {

// Key frame id of frame n of the sequence.
inline std::int32_t eurocKeyFrameId(std::size_t frame) {
  return static_cast<std::int32_t>(frame) + 1;
}

// A key frame every `stride`-th frame (from the first), with the frame's ground-truth pose as pose
// and odometry pose, linked in a chain whose every link carries the relative pose of the truth;
// camera 0 with the calibration's pinhole model and IMU-to-camera transform (the body frame is
// the IMU's); each feature track a map point (its id the track id) observed by the key frames
// that see it, in pixels, placed 3 m along the ray of its first observation.
std::unique_ptr<slam::SlamMap> buildEurocSlamMap(const EurocFeatureSequence& sequence,
                                                 std::size_t stride);

}  // namespace test_support

#endif
