#ifndef QUORLIS_SLAM_BACKEND_BA_PROBLEM_VARIABLES_H
#define QUORLIS_SLAM_BACKEND_BA_PROBLEM_VARIABLES_H

#include <cstdint>
#include <set>
#include <vector>

#include "slam/map/variable_key.h"

namespace slam {

class SlamMap;

// How solved values are carried from one map into another (see BaProblemVariables::applySolution).
struct SolutionTransfer {
  // Holds the solved values; not owned.
  SlamMap* source = nullptr;
  // Receives them; not owned, may be `source`.
  SlamMap* destination = nullptr;
  // Metres and degrees: a key frame that moved less than both does not move the map points outside
  // the problem. With both 0 every key frame moves them.
  float translationThreshold = 0.0f;
  float angleThreshold = 0.0f;
  // Map points outside the problem move rigidly with the key frame that observes them; otherwise
  // they are placed again from that key frame's observation.
  bool rigid = false;
  // Rebuilt by every call: the problem's map points and the ones moved.
  std::set<std::int32_t> touchedMapPoints;
  // Set by every call.
  std::int32_t movedMapPoints = 0;
  std::int32_t movedKeyFrames = 0;
};

// The variables of one least-squares problem over a map, in the order they are added to the
// problem, with the ones held constant and the key frame that anchors the gauge.
struct BaProblemVariables {
  std::vector<VariableKey> variables;
  // A key in `fixed` without a variable has no effect; a variable in both is a constant block.
  VariableSet fixed;
  // Key frames whose pose is held constant while their velocity and biases stay free.
  VariableSet fixedPoses;
  // -1: none. Its position is held constant, and its orientation fixed or tied by a gauge-fix
  // residual.
  std::int32_t gaugeKeyFrameId = -1;
  // When true and a selected key frame has a velocity-and-biases block, the gauge key frame's
  // orientation is held constant instead of being tied by a gauge-fix residual.
  bool fixGaugeOrientation = true;

  // Takes the source's variables, fixed set and gauge settings when the source (may be null) lists
  // variables; otherwise every camera, then every key frame, then every map point of the map by
  // ascending id, with the source's fixed set and the default gauge settings.
  void assign(const SlamMap& map, const BaProblemVariables* source);

  // Empties `destination` and copies into it the listed key frames (the pending one included,
  // committed in the copy), map points with their descriptors and cameras, with what ties them
  // together: chain links and their constraints between listed key frames, observations of listed
  // map points (not between a fixed key frame and a fixed map point), detections with their
  // markers and loop closures of free key frames, pose sources and side records.
  void copyMapSubset(const SlamMap& source, SlamMap& destination) const;

  // Writes the solved positions of the free map points and the poses of the key frames from
  // `transfer.source` into `transfer.destination`, and moves the map points outside the problem
  // that a moving key frame observes, each once, by the first such key frame in list order. Loop
  // closures of the key frames are copied over, or their scores clamped into [0, 1] when the
  // destination has them.
  void applySolution(SolutionTransfer& transfer) const;
};

}  // namespace slam

#endif
