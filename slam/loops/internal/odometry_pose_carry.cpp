/*
 * Records the poses of a problem's key frames and later applies each one's yaw correction to its
 * odometry pose, so remember must run before the poses change and carry after.
 */
#include "slam/loops/internal/odometry_pose_carry.h"

#include "slam/backend/ba_problem_variables.h"
#include "slam/map/pose_source.h"
#include "slam/map/slam_map.h"
#include "util/geodesy.h"

namespace slam {

void OdometryPoseCarry::remember(const SlamMap& map, const BaProblemVariables& problem) {
  posesBefore_.clear();
  for (const VariableKey& key : problem.variables) {
    if (key.kind == VariableKind::KEY_FRAME) {
      posesBefore_.emplace_back(key.id, map.keyFrame(key.id, true).pose);
    }
  }
}

void OdometryPoseCarry::carry(SlamMap& map) const {
  for (const auto& [id, before] : posesBefore_) {
    KeyFrame& keyFrame = map.keyFrame(id, true);
    // Exact comparison: a key frame the solution left alone keeps its odometry pose without any
    // rounding from a near-identity correction.
    if (keyFrame.pose == before) continue;
    keyFrame.odometryPose =
        util::Transform::compose(util::yawCorrection(before, keyFrame.pose), keyFrame.odometryPose);
  }
}

void dropOdometryPosePriors(SlamMap& workMap) {
  for (const auto& entry : workMap.keyFrames()) {
    workMap.removePoseSources(entry.first, PoseSource::ODOMETRY_POSE_PRIOR);
  }
}

}  // namespace slam
