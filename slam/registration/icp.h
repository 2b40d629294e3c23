#ifndef QUORLIS_SLAM_REGISTRATION_ICP_H
#define QUORLIS_SLAM_REGISTRATION_ICP_H

#include <array>
#include <memory>

#include "slam/map/key_frame.h"
#include "slam/map/registration_result.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class MapQueries;
class SlamMap;

// Refines the relative pose of two key frames by registering their point clouds (iterative
// closest point), and judges the result: the aligned clouds must overlap enough, and the
// translation covariance must not be degenerate (a single plane or a corridor leaves a direction
// unconstrained). Every operation returns a RegistrationResult whose relativePose, after success,
// maps the second key frame's coordinates into the first's.
//
// Key-frame clouds are converted once and cached by key-frame id. An object starts no thread and
// takes no lock: its owner calls it from one thread at a time.
class ICP {
 public:
  // Reads the SLAM group of `parameters`, which must outlive the object; `queries` too.
  static std::unique_ptr<ICP> create(const odometry::Parameters& parameters, MapQueries* queries);
  virtual ~ICP() = default;

  // Registers `second`'s cloud against `first`'s, both placed at their poses.
  virtual RegistrationResult compute(const KeyFrame& first, const KeyFrame& second,
                                     const std::array<float, 18>& weighting, bool fourDof,
                                     float minOverlap, float minEigenRatio) = 0;
  // Registers the new key frame against the previous one and its recent predecessors. Fails
  // without registering when the map holds no constraint (first, second).
  virtual RegistrationResult refineVioTransform(SlamMap& map, const KeyFrame& first,
                                                const KeyFrame& second) = 0;
  // Registers the current key frame and its predecessors, placed at the loop detector's guess of
  // its world pose, against the loop-closure candidate and its neighbours.
  virtual RegistrationResult refineLoopClosureTransform(SlamMap& map, const KeyFrame& first,
                                                        const KeyFrame& second,
                                                        const util::Transform& secondPoseGuess) = 0;
  // Looks for an older key frame whose cloud lies near the current one's and registers against
  // it; `found` receives it (or null) once the search has run.
  virtual RegistrationResult proximityDetection(SlamMap& map, KeyFrame*& found,
                                                const KeyFrame& current) = 0;
};

}  // namespace slam

#endif
