#ifndef QUORLIS_SLAM_LOOPS_SUBMAP_LOOP_CLOSER_H
#define QUORLIS_SLAM_LOOPS_SUBMAP_LOOP_CLOSER_H

#include <memory>
#include <vector>

#include "slam/map/key_frame.h"
#include "slam/map/key_frame_constraint.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;

// Consecutive key frames and their merged point cloud, in the frame of the first key frame.
struct Submap {
  std::vector<const KeyFrame*> keyFrames;
  // Null when a chain link inside the submap has no constraint.
  std::shared_ptr<KeyFramePointCloud> cloud;
};

// Closes loops with dense geometry: cuts the key-frame chain into submaps of submapKeyFrames
// key frames (the last one takes the remainder), merges each submap's key-frame clouds along its
// constraints, registers (ICP) every pair of submaps at least two apart whose cloud centroids lie
// within submapMaxCentroidDistance, and turns each accepted registration into a loop-closure link
// between the two submaps' first key frames, weighted by the later submap's incoming constraint
// (else the earlier one's) times submapLoopWeightScale. The pose graph over all key frames is then
// solved in a private copy of the map (the first key frame held unless useAbsolutePosePrior) and
// written back.
//
// The registrations use icpComputeMinOverlap and icpComputeMinEigenRatio and no cloud cache (a
// merged cloud goes in under its first key frame's id, and a cached one would not grow with its
// submap). Reads the SLAM group at each call. One thread at a time.
class SubmapLoopCloser {
 public:
  // `parameters` must outlive the object.
  static std::unique_ptr<SubmapLoopCloser> create(const odometry::Parameters& parameters);
  virtual ~SubmapLoopCloser() = default;

  // True when a solution was written into `map`. False, with the map untouched, with fewer than
  // two submaps, without an accepted registration, or when the solver fails numerically. Errors of
  // the map, the problem builder and the ICP propagate.
  virtual bool run(SlamMap& map) = 0;

  // The submaps of the last run (valid until the map changes) and its accepted registrations.
  virtual const std::vector<Submap>& submaps() const = 0;
  virtual const std::vector<LoopClosure>& loopRecords() const = 0;
};

}  // namespace slam

#endif
