#ifndef QUORLIS_SLAM_VIO_DEBUG_MAP_H
#define QUORLIS_SLAM_VIO_DEBUG_MAP_H

#include <cstdint>
#include <vector>

#include "slam/map/debug_segment.h"
#include "slam/map/variable_key.h"

namespace tracker {
class FrameSet;
}

namespace slam {

class BundleAdjuster;
class DebugSink;
class LandmarkVisibility;
class MapQueries;
class MarginalizationRunner;
class PoseTrailModule;
class SlamMap;
struct KeyFrame;
struct LoopCandidate;

// Flags of a key frame in the debug map.
enum DebugKeyFrameFlag : std::uint64_t {
  KEY_FRAME_IN_LAST_ADJUSTMENT = 0x1,
  KEY_FRAME_HELD_IN_LAST_ADJUSTMENT = 0x2,
  KEY_FRAME_UNCOMMITTED = 0x4,
  KEY_FRAME_WITHOUT_FRAME = 0x20,
  KEY_FRAME_IN_VARIABLE_SET = 0x40,
  KEY_FRAME_IN_MAP_PRIOR = 0x80,
  KEY_FRAME_INERTIAL_STATE_PRIOR = 0x200,
  // The whole value of a loop candidate's proposed pose, published under id -2.
  LOOP_PROPOSAL = 0x7ff,
};

// Flags of a map point in the debug map.
enum DebugMapPointFlag : std::uint64_t {
  MAP_POINT_SINGLE_OBSERVER = 0x1,
  MAP_POINT_IN_LAST_ADJUSTMENT = 0x2,
  MAP_POINT_HELD_IN_LAST_ADJUSTMENT = 0x4,
  MAP_POINT_WITH_DESCRIPTORS = 0x8,
  MAP_POINT_SEEN_BY_STEP = 0x10,
  MAP_POINT_COVISIBLE = 0x20,
  MAP_POINT_TRACKED = 0x40,
  MAP_POINT_TRACKED_BY_VISIBILITY = 0x80,
};

// Kinds of links between key frames in the debug map.
enum DebugLinkKind : std::int32_t {
  CHAIN_LINK = 0,
  COVISIBILITY_LINK = 1,
  LOOP_CANDIDATE_LINK = 2,
};

// What a back end's step adds to the debug map beside the map; every pointer may be null.
struct DebugMapSources {
  MarginalizationRunner* marginalizationRunner = nullptr;
  const PoseTrailModule* poseTrail = nullptr;
  const VariableSet* variables = nullptr;
  const LandmarkVisibility* landmarkVisibility = nullptr;
  // Whether the step ran loop closing; its loop candidate's estimate is published only then.
  bool loopClosingRan = false;
  const LoopCandidate* loopCandidate = nullptr;
  const tracker::FrameSet* frameSet = nullptr;
};

// Streams the whole map to the sink between beginMap and endMap: the step's frames, the
// marginalization runner's last prior, the loop candidate, every committed key frame by ascending
// id (each with its pose priors, inertial state, links, point cloud, loop closures and markers),
// the step's key frame when it is not committed, every map point by ascending id and the debug
// segments. Nothing at all without camera 0. Reads the map only.
void publishDebugMap(DebugSink& sink, SlamMap& map, const KeyFrame& keyFrame,
                     const std::vector<DebugSegment>& debugSegments,
                     const BundleAdjuster& bundleAdjuster, const DebugMapSources& sources);

// One key frame of the debug map with `flags` (0x200 added for a velocity-and-biases prior).
void publishDebugKeyFrame(DebugSink& sink, SlamMap& map, MapQueries& queries,
                          const KeyFrame& keyFrame, std::uint64_t flags);

}  // namespace slam

#endif
