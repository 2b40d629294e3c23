#ifndef QUORLIS_SLAM_BACKEND_WEIGHTED_MIDPOINT_H
#define QUORLIS_SLAM_BACKEND_WEIGHTED_MIDPOINT_H

#include <Eigen/Core>

namespace slam {

// Triangulates the point seen along the unit bearing f0 from a first camera and f1 from a second
// camera whose pose in the first camera's frame is `secondInFirst` (homogeneous, [R t]), by the
// generalised weighted midpoint: with g = R f1, the depths λ0 = |g × t| / |f0 × g| along f0 and
// λ1 = |f0 × t| / |f0 × g| along g, the point w (t + λ1 (g + f0)), w = |g × t| / (|f0 × t| +
// |g × t|), in the first camera's frame. Fails unless the rays meet in front of both cameras (the
// gap t + λ1 g − λ0 f0 is the smallest of the four sign choices), unless
// minDistance² < |point|² <= maxDistance², and for parallel rays.
bool triangulateWeightedMidpoint(const Eigen::Vector3d& f0, const Eigen::Matrix4d& secondInFirst,
                                 const Eigen::Vector3d& f1, double minDistance, double maxDistance,
                                 Eigen::Vector3d& point);

}  // namespace slam

#endif
