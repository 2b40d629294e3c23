/*
 * Decides whether a key frame is worth keeping by searching the earlier key frames for one that is
 * both close to it and looking the same way. Loop closures and the start of an absolute-pose run
 * settle the answer before any pose is compared.
 */
#include "slam/marginalization/key_frame_novelty.h"

#include <cmath>

#include <Eigen/Core>

#include "slam/map/slam_map.h"

namespace slam {
namespace {

// The rotation's third column, from the stored quaternion without normalising it.
Eigen::Vector3d viewingAxis(const util::Transform& pose) {
  // A quarter turn about x has x = w = 0.7071 and gives (0, -1, 0).
  const Eigen::Quaterniond& q = pose.rotation;
  return {2.0 * (q.x() * q.z() + q.y() * q.w()), 2.0 * (q.y() * q.z() - q.x() * q.w()),
          1.0 - 2.0 * (q.x() * q.x() + q.y() * q.y())};
}

}  // namespace

bool isNovelKeyFrame(SlamMap& map, const KeyFrame& keyFrame, std::int32_t minId, float distance,
                     float angleDegrees) {
  const std::int32_t id = keyFrame.id;
  if (!map.loopClosuresOf(id).empty()) return true;
  if (map.findPoseSource(id, PoseSource::ABSOLUTE_POSE) != nullptr &&
      keyFrame.previous != nullptr &&
      map.findPoseSource(keyFrame.previous->id, PoseSource::ABSOLUTE_POSE) == nullptr) {
    return true;
  }
  // An angle of 60 degrees gives 0.5, so axes with a dot product of 0.5 or more are aligned.
  const float minCosine =
      static_cast<float>(std::cos(static_cast<double>(angleDegrees) / 180.0 * M_PI));
  const float maxSquaredDistance = distance * distance;
  const Eigen::Vector3d axis = viewingAxis(keyFrame.pose);
  for (const auto& [otherId, other] : map.keyFramesReversed()) {
    if (otherId >= id) continue;
    // Relies on ids coming in descending order: all that follow would be below minId too.
    if (otherId < minId) return true;
    // A NaN product counts as aligned.
    const bool aligned = !(static_cast<double>(minCosine) > axis.dot(viewingAxis(other.pose)));
    if (aligned && (other.pose.translation - keyFrame.pose.translation).squaredNorm() <
                       static_cast<double>(maxSquaredDistance)) {
      return false;
    }
  }
  return true;
}

}  // namespace slam
