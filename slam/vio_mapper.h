#ifndef QUORLIS_SLAM_VIO_MAPPER_H
#define QUORLIS_SLAM_VIO_MAPPER_H

// The seam of the SLAM-based odometry: the back end it drives (made by slam::createVioMapper in
// slam/vio/vio_mapper.h, which the API hands down as a factory) and the records it hands over.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>

#include "slam/pose_sample.h"

namespace odometry {
struct Output;
}

namespace tracker {
class FrameSet;
struct TrackCullingOutput;
}  // namespace tracker

namespace slam {

class DebugSink;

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
  // The odometry knows the device's motion at this sample (a start while moving): the first key
  // frame then takes the whole orientation above, tilt included, and starts from this velocity
  // (world frame, m/s) and gyroscope bias (rad/s) instead of rest.
  std::uint8_t hasMotion = 0;
  std::array<double, 3> velocity{};
  std::array<double, 3> gyroscopeBias{};
};

// The odometry's input for one frame of the VIO mapper.
struct VioFrameInput {
  const tracker::FrameSet* frameSet = nullptr;
  // The same frame set in shared ownership, for the asynchronous mapping job, which may read it
  // after the step; null gives the job no frame set.
  std::shared_ptr<const tracker::FrameSet> sharedFrameSet;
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

// The odometry's shared debug object: the debug sink of the VIO back end (index 0) and of the
// mapping job (index 1), each possibly null.
class DebugHub {
 public:
  enum Index : std::int32_t {
    VIO_BACKEND = 0,
    MAPPING_JOB = 1,
  };
  virtual ~DebugHub() = default;
  virtual DebugSink* debugSink(std::int32_t index) = 0;
};

// The back end of the SLAM-based odometry: a sliding window of key frames, one per camera frame,
// linked by IMU factors, in its own map. Each frame's key frame is committed, one key frame leaves
// when the window is full, the VIO bundle adjustment runs (every vioBaInterval-th key frame) on the
// built-in solver, and the output is filled from the newest key frame. Between frames each IMU
// sample is answered with the pose that IMU propagation predicts for the pending key frame.
//
// Every operation runs on the caller's thread. With asyncMapping a mapping job, a second back end
// with loop closing, works on copies of the key frames (on its own thread with slamWorkerThread)
// and its results are merged back every mappingInterval key frames; destroying the mapper runs
// its final bundle adjustment and saves the map. Without it the mapper starts no thread; it
// touches files only when it is destroyed (the online calibration's result).
class VioMapper {
 public:
  virtual ~VioMapper() = default;
  // True exactly when the sample began a key frame; then `position` and `orientation` (w, x, y,
  // z) hold its predicted pose, else they are left untouched.
  virtual bool addImuSample(const VioImuSample& sample, std::array<double, 3>& position,
                            std::array<double, 4>& orientation) = 0;
  // Completes the frame of the last true addImuSample and fills `output` (status 0 until the first
  // successful adjustment, 2 after, 3 for a step whose marginalization or adjustment failed).
  // Without such a sample the output is reset and the result is false.
  virtual bool update(const VioFrameInput& frameInput, odometry::Output& output) = 0;
};

// The reset quaternion (w, x, y, z) of the odometry as a sample orientation: its conjugate in x, y,
// z, w order, single precision; a quaternion with every component within 1e-12 of zero is unset and
// gives the identity.
inline std::array<float, 4> sampleOrientationFromReset(const std::array<double, 4>& resetWxyz) {
  constexpr double kUnset = 1e-12;
  bool unset = true;
  for (const double component : resetWxyz) unset = unset && std::abs(component) <= kUnset;
  if (unset) return {0.0f, 0.0f, 0.0f, 1.0f};
  return {static_cast<float>(-resetWxyz[1]), static_cast<float>(-resetWxyz[2]),
          static_cast<float>(-resetWxyz[3]), static_cast<float>(resetWxyz[0])};
}

}  // namespace slam

#endif
