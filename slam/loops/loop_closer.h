#ifndef QUORLIS_SLAM_LOOPS_LOOP_CLOSER_H
#define QUORLIS_SLAM_LOOPS_LOOP_CLOSER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/descriptor_match.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugSink;
class MapPointMerger;
class SlamMap;
struct KeyFrame;
struct LoopDiagnostics;

// Verifies and applies one loop closure. The path of key frames from the current one back along
// the constrained predecessor links to the loop key frame (or to a link whose id gap exceeds
// `maxIdGap`) is re-solved in a private copy of the map, with the loop key frame, the path's far
// end, the other ends of earlier loop closures and the cameras fixed. In a sparse closure the
// matched loop map points enter as fixed points observed by the path and by the current key
// frame, which pulls the path onto the old map; with an ICP pose the current key frame is fixed
// there instead. The solution is refused when it tilts a free key frame away from its odometry
// attitude by more than loopMaxTiltChange degrees, when a relative-pose constraint comes out an
// outlier, or (with loopAprilTagCheck) when fewer than loopMinAprilTagDetections marker
// detections stay consistent. An accepted closure is written back (unless loopSkipWriteBack) and
// its matched map points are merged; a refused one leaves the map as it was.
//
// Settings (SLAM group, read at each call): loopMinPathKeyFrames (3), loopMaxTiltChange (3°),
// relativePoseInlierThreshold, loopAprilTagCheck, loopMinAprilTagDetections,
// reprojectionOutlierThreshold, loopSkipWriteBack. Not safe for concurrent use.
class LoopCloser {
 public:
  // `merger`, `parameters` and `debugSink` (may be null) must outlive the loop closer. With a
  // sink, the result records which step decided.
  static std::unique_ptr<LoopCloser> create(MapPointMerger& merger,
                                            const odometry::Parameters& parameters,
                                            DebugSink* debugSink);
  virtual ~LoopCloser() = default;

  // Closes the loop from `current` to the key frame `loopId`. `matches` pair map points that
  // `current` observes (query) with the loop's map points they duplicate (mapPointId); `icpPose`
  // (may be null) is the current key frame's pose found by registration. With `apply` false the
  // closure is checked but not written back (its matches are still merged), and the path needs
  // only two key frames. Throws "Quorlis error: Sparse: detached loop closure" (or "ICP:    "
  // with an ICP pose) when the predecessor chain ends first; unknown ids throw the map's lookup
  // error.
  virtual bool closeLoop(SlamMap& map, const KeyFrame& current, std::int32_t loopId,
                         const util::Transform* icpPose,
                         const std::vector<DescriptorMatch>& matches, bool apply,
                         std::int32_t maxIdGap, LoopDiagnostics& result) = 0;
  // Re-solves every key frame of the map under the same checks and writes the accepted solution
  // back (unless loopSkipWriteBack). `keyFrame` is not read.
  virtual bool closeLoopAll(SlamMap& map, const KeyFrame& keyFrame, LoopDiagnostics& result) = 0;
};

}  // namespace slam

#endif
