#ifndef QUORLIS_SLAM_MARGINALIZATION_MARGINALIZATION_RUNNER_H
#define QUORLIS_SLAM_MARGINALIZATION_MARGINALIZATION_RUNNER_H

#include <memory>

#include "slam/map/variable_key.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapViewSink;
class SlamMap;

// Keeps the key-frame set of a mapping job's map small, step by step: marginalizes whole
// stretches of old key frames into one VIO-factor constraint each, strips the track records of
// all but the newest key frames, removes redundant key frames, enforces the key-frame count limit
// and culls weakly observed map points. Key frames whose (KEY_FRAME, id) key is protected are
// never removed by the redundancy and count passes.
class MarginalizationRunner {
 public:
  virtual ~MarginalizationRunner() = default;
  // False when a prior or a removal through the marginalization module failed; the map is
  // unchanged by that step. A map without key frames is left alone (true).
  virtual bool reduce(SlamMap& map) = 0;
  // Removes the map points of the newest key frame that only it observes (with `includeNewest`),
  // then those with fewer than marginalizationMinPointObservers observers of the key frame that
  // has just left the recent window.
  virtual void cullMapPoints(SlamMap& map, bool includeNewest) = 0;
  // Shows the problem of the last prior (see MarginalizationPrior::publish).
  virtual void publishPrior(MapViewSink& sink) = 0;
};

// `parameters` and `protectedVariables` stay the caller's and must outlive the runner.
std::unique_ptr<MarginalizationRunner> createMarginalizationRunner(
    const odometry::Parameters& parameters, const VariableSet& protectedVariables);

}  // namespace slam

#endif
