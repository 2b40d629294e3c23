#ifndef QUORLIS_SLAM_LOOPS_INTERNAL_ODOMETRY_POSE_CARRY_H
#define QUORLIS_SLAM_LOOPS_INTERNAL_ODOMETRY_POSE_CARRY_H

#include <cstdint>
#include <utility>
#include <vector>

#include "util/transform.h"

namespace slam {

class SlamMap;
struct BaProblemVariables;

// The odometry poses of the key frames that a loop closure moved follow them in heading and
// position (util::yawCorrection), as the odometry's correction places the key frames after the
// closure: left where the drift put them, their priors would pull the loop open again in the next
// adjustment. The tilt they hold the key frames to stays the odometry's.
class OdometryPoseCarry {
 public:
  // The poses of the problem's key frames in the live map, before the closure moves them.
  void remember(const SlamMap& map, const BaProblemVariables& problem);
  // Turns and shifts the odometry pose of every remembered key frame whose pose has changed since.
  void carry(SlamMap& map) const;

 private:
  std::vector<std::pair<std::int32_t, util::Transform>> posesBefore_;
};

// Removes the odometry-pose priors of every key frame of a closure's work map before it is
// solved: they would hold the path where the drift put it.
void dropOdometryPosePriors(SlamMap& workMap);

}  // namespace slam

#endif
