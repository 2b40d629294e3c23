#include "odometry/modules/pose_trail.h"

#include <cmath>

#include "util/rotation.h"

namespace odometry {

PoseTrail::~PoseTrail() = default;

std::optional<int> PoseTrail::nearestIndex(double t, double maxDifference) const {
  const int n = count();
  int best = 0;
  double bestDifference = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = std::abs(time(i) - t);
    if (i == 0 || d < bestDifference) {
      best = i;
      bestDifference = d;
    }
  }
  const double bestTime = time(best);
  if (best == n - 1 && t < bestTime) return std::nullopt;
  if (maxDifference > 0.0 && std::abs(t - bestTime) > maxDifference) return std::nullopt;
  return best;
}

Eigen::Matrix4d latestTrailPose(const PoseTrail& trail) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = util::quaternionToRotation(trail.orientation(-1)).transpose();
  pose.topRightCorner<3, 1>() = trail.position(-1);
  return pose;
}

}  // namespace odometry
