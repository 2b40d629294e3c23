#ifndef QUORLIS_TRACKER_TRACKING_DEPTH_PAIR_TRACKING_H
#define QUORLIS_TRACKER_TRACKING_DEPTH_PAIR_TRACKING_H

#include <memory>
#include <vector>

#include "tracker/frames/feature.h"
#include "tracker/frames/track_types.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;
struct FrameSetDebugRecord;

// The tracking strategy of the feature tracker for an image frame paired with a depth image frame
// (the layout's depth pair, or its aligned depth pair). Features are followed by optical flow in
// the image frame only; their second observation is computed, not searched for: the point that the
// depth frame gives at the feature's pixel is projected into the depth frame's camera. Records
// written here have first camera index 0 and, with a second observation, second camera index 1.
//
// Reads the parameter record, which must outlive the strategy, on every call. Not thread-safe.
class DepthPairTracking {
 public:
  virtual ~DepthPairTracking() = default;

  // Rewrites `currentTracks`, which arrives holding a copy of `previousTracks` (the tracks as they
  // stood after `previousFrameSet`), with their continuation into the input frame set.
  virtual void track(const FeatureTrackerInput& input, const FrameSet* previousFrameSet,
                     const std::vector<Feature>& previousTracks,
                     std::vector<Feature>& currentTracks, FrameSetDebugRecord* debug) = 0;

  // Detects new track candidates into `newTracks` (emptied first), at least `minDistance` pixels
  // from the valid tracks of `previousTracks`, each with its depth reprojection.
  virtual void detect(const FeatureTrackerInput& input, const std::vector<Feature>& previousTracks,
                      std::vector<Feature>& newTracks, int minDistance,
                      FrameSetDebugRecord* debug) = 0;

  // `useAlignedPair` selects the aligned depth pair instead of the depth pair.
  static std::unique_ptr<DepthPairTracking> create(const odometry::Parameters& parameters,
                                                   bool useAlignedPair);
};

}  // namespace tracker

#endif
