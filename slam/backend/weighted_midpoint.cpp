/*
 * Computes the depths along both rays from cross products, rejects pairs that do not meet in front
 * of both cameras, and blends the two ray points into one position.
 */
#include "slam/backend/weighted_midpoint.h"

#include <Eigen/Geometry>

namespace slam {

bool triangulateWeightedMidpoint(const Eigen::Vector3d& f0, const Eigen::Matrix4d& secondInFirst,
                                 const Eigen::Vector3d& f1, double minDistance, double maxDistance,
                                 Eigen::Vector3d& point) {
  const Eigen::Vector3d t = secondInFirst.topRightCorner<3, 1>();
  const Eigen::Vector3d g = secondInFirst.topLeftCorner<3, 3>() * f1;
  const double raysCross = f0.cross(g).norm();
  const double secondCross = g.cross(t).norm();
  const double firstCross = f0.cross(t).norm();
  const double lambda0 = secondCross / raysCross;
  const double lambda1 = firstCross / raysCross;

  // Written so that NaN depths (parallel rays) fail every test.
  const double gap = (t + lambda1 * g - lambda0 * f0).squaredNorm();
  if (!(gap <= (t - lambda1 * g + lambda0 * f0).squaredNorm() &&
        gap <= (t - lambda1 * g - lambda0 * f0).squaredNorm() &&
        gap <= (t + lambda1 * g + lambda0 * f0).squaredNorm())) {
    return false;
  }
  const double weight = secondCross / (firstCross + secondCross);
  // With f0 = (0,0,1), t = (1,0,0) and g = (-0.707,0,0.707), the depths are 1 and 1.414, the
  // weight is 0.414 and the result is (0,0,1).
  const Eigen::Vector3d candidate = weight * (t + lambda1 * (g + f0));
  const double squaredDistance = candidate.squaredNorm();
  // A zero baseline passes the gap test with all terms 0, but its weight is 0/0; the negated form
  // rejects that NaN too.
  if (!(minDistance * minDistance < squaredDistance &&
        squaredDistance <= maxDistance * maxDistance)) {
    return false;
  }
  point = candidate;
  return true;
}

}  // namespace slam
