/*
 * Pure decisions on a frame, computed from the arguments alone, so they can be made before the
 * trail or filter changes.
 */
#include "odometry/core/internal/frame_decision.h"

namespace odometry {

FrameDecision decideFrame(int frameIndex, int updateInterval, std::size_t trailFrames,
                          MotionClass motion, int lastUsedCount, bool slamRequestMade) {
  FrameDecision decision;
  decision.doUpdate = frameIndex % updateInterval == 0 || trailFrames <= 1;
  decision.keepPrevious = slamRequestMade || lastUsedCount == 0 ||
                          (decision.doUpdate && motion != MotionClass::STATIONARY);
  return decision;
}

FramePath chooseFramePath(const FramePathInputs& inputs) {
  if (!inputs.visualUpdateEnabled) return FramePath::ADD_WITHOUT_UPDATE;
  // Full means one frame more than the configured length: with a length of 20, from 21 frames on.
  // The sum is done in long long so that the largest int cannot overflow.
  const bool trailFull =
      static_cast<long long>(inputs.trailFrames) >= inputs.cameraTrailLength + 1LL;
  if (!(inputs.filterStationary && trailFull)) return FramePath::UPDATE;
  if (!inputs.hasSlamBridge) return FramePath::NOTHING;
  return inputs.slamReady ? FramePath::BRIDGE_ONLY : FramePath::ADD_WITHOUT_UPDATE;
}

}  // namespace odometry
