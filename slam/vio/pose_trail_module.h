#ifndef QUORLIS_SLAM_VIO_POSE_TRAIL_MODULE_H
#define QUORLIS_SLAM_VIO_POSE_TRAIL_MODULE_H

#include <cstdint>
#include <memory>

#include "slam/vio/vio_records.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugSink;
class SlamMap;

// Turns the odometry's IMU samples and frames into the key-frame trail of a map. Every sample that
// carries a frame begins a pending key frame, predicted from the previous key frame by IMU
// preintegration and linked to it by an IMU-factor constraint; the first key frame sits at the
// sample's position with its tilt from the accelerometer and its heading from the sample's
// orientation, with a zero velocity-and-biases state and an initial-state prior (kind 4). With
// imuFactorsDisabled every key frame copies its predecessor's pose and gets no inertial state or
// constraint. The frame then fills the key frame in: its cameras, the front end's tracks as map
// points (TrackMapPointUpdater) and, every vioTrackingInterval-th frame of a frame set without the
// positional layout, the visual track module.
//
// Key-frame ids run 1, 2, 3, ... for the module's life. Reads the parameters at every call; the
// parameters, the id counter and the sink must outlive it. One thread at a time.
class PoseTrailModule {
 public:
  static std::unique_ptr<PoseTrailModule> create(std::int32_t* nextMapPointId,
                                                 const odometry::Parameters& parameters,
                                                 bool vioMode, DebugSink* debugSink);
  virtual ~PoseTrailModule() = default;

  // Integrates the sample; true when it began a key frame (then the map's pending one). No key
  // frame begins while nothing has been integrated since the last one.
  virtual bool addImuSample(SlamMap& map, const VioImuSample& sample) = 0;
  // Completes the pending key frame with the frame's data. The caller commits it afterwards.
  virtual void addFrame(SlamMap& map, const VioFrameInput& frameInput) = 0;
  // Runs the track module again on the newest committed key frame; whether it reported anything.
  virtual bool retrackNewestKeyFrame(SlamMap& map, const tracker::FrameSet& frameSet) = 0;
  // This module follows no tracks of its own: always false.
  virtual bool isTrackedMapPoint(std::int32_t mapPointId) const = 0;
  // The feature track of a map point, -1 when none.
  virtual std::int32_t trackOfMapPoint(std::int32_t mapPointId) const = 0;
};

}  // namespace slam

#endif
