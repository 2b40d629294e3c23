#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_FRAME_DECISION_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_FRAME_DECISION_H

// What the EKF odometry's frame step does with a frame set, decided from the frame's index, the
// state of the frame trail and the last visual update, before any of it is done.

#include <cstddef>

#include "odometry/modules/feature_tracking_stage.h"

namespace odometry {

struct FrameDecision {
  // The frame's visual update may start new tracks, and its counts reach the tracking status.
  bool doUpdate = false;
  // The previous frame (the trail's second newest) stays when the visual update runs.
  bool keepPrevious = false;
};

// Update frames are those whose index is a multiple of `updateInterval` (at least 1), and any frame
// while the trail holds at most one frame. An update frame drops the previous frame only when it
// looked stationary; any frame keeps it while the previous frame went towards SLAM or no visual
// update has accepted a track yet.
FrameDecision decideFrame(int frameIndex, int updateInterval, std::size_t trailFrames,
                          MotionClass motion, int lastUsedCount, bool slamRequestMade);

// Where the frame goes after tracking.
enum class FramePath {
  // Visual update (or the filter initialiser), then into the trail and on to the SLAM bridge.
  UPDATE,
  // No visual update; into the trail and on to the SLAM bridge.
  ADD_WITHOUT_UPDATE,
  // Stationary with a full trail: not into the trail; on to a ready SLAM bridge only.
  BRIDGE_ONLY,
  // Stationary with a full trail and no SLAM bridge: neither into the trail nor to a bridge.
  NOTHING,
};

struct FramePathInputs {
  bool visualUpdateEnabled = true;
  bool filterStationary = false;
  std::size_t trailFrames = 0;
  int cameraTrailLength = 0;
  bool hasSlamBridge = false;
  bool slamReady = false;
};

FramePath chooseFramePath(const FramePathInputs& inputs);

}  // namespace odometry

#endif
