#ifndef QUORLIS_SLAM_VIO_VIO_MAPPER_H
#define QUORLIS_SLAM_VIO_VIO_MAPPER_H

#include <array>
#include <cstdint>
#include <memory>

#include "slam/vio/vio_records.h"

namespace odometry {
class MapperOutputSink;
struct Output;
struct Parameters;
}  // namespace odometry

namespace slam {

class DebugSink;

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
// Every operation runs on the caller's thread; the mapper starts no thread and touches no file.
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

// Builds the mapper over a copy of `parameters` (visual keypoints off, the built-in solver with
// vioBaMaxIterations, the window of cameraTrailLength key frames and vioMapPoints map points for
// its adjustment). `outputSink` is accepted for the mapping job and not used; `debugHub` may be
// null. Fails, naming the parameter, with useLandmarks, a mapLoadPath, icpEnabled, a
// calibrationOutputPath or asyncMapping, none of which it offers.
std::unique_ptr<VioMapper> createVioMapper(const odometry::Parameters& parameters,
                                           odometry::MapperOutputSink* outputSink,
                                           DebugHub* debugHub);

}  // namespace slam

#endif
