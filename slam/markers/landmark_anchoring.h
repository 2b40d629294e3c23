#ifndef QUORLIS_SLAM_MARKERS_LANDMARK_ANCHORING_H
#define QUORLIS_SLAM_MARKERS_LANDMARK_ANCHORING_H

#include <cstdint>
#include <memory>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class LoopCloser;
class SlamMap;
struct LoopCandidate;

// Places the map at AprilTag markers of known world pose, for the SLAM step with useLandmarks:
// once the committed key frames hold minTagDetectionsForAnchoring verified detections, the whole
// map (key frames, velocities, map points) is moved rigidly so that the pending key frame sits
// where its first verified detection and that marker's tagToWorld put it, and the loop closer
// re-solves every key frame (LoopCloser::closeLoopAll). The move repeats at each call until a
// re-solve is accepted; after that each call only re-solves. Consecutive failed re-solves are
// counted so that the step can start a new map after maxFailedAnchorings of them (0: never).
//
// Reads the SLAM group at each call; the group and the loop closer must outlive the object. One
// thread at a time.
class LandmarkAnchoring {
 public:
  static std::unique_ptr<LandmarkAnchoring> create(const odometry::SlamParameters& parameters,
                                                   LoopCloser& loopCloser);
  virtual ~LandmarkAnchoring() = default;

  // Whether a re-solve has been accepted.
  virtual bool isAnchored() const = 0;
  // Anchors (when not anchored yet) and re-solves at the map's pending key frame, which must
  // exist ("Quorlis error: x:1501"). `candidate` loses its key frame and receives the loop
  // closer's diagnostics. False, without counting a failure, when the pending key frame has no
  // verified detection or (before anchoring) the map has too few; a rejected re-solve counts one.
  // A detection of a marker the map does not hold throws the map's lookup error.
  virtual bool relocalize(SlamMap& map, LoopCandidate& candidate) = 0;
  // True once the failures reach a non-zero limit while the map has committed key frames; the
  // count then starts again from 0.
  virtual bool shouldResetMap(const SlamMap& map) = 0;
  // Consecutive rejected re-solves.
  virtual std::uint64_t failureCount() const = 0;
};

}  // namespace slam

#endif
