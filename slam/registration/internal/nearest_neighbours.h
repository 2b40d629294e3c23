#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_NEAREST_NEIGHBOURS_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_NEAREST_NEIGHBOURS_H

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/registration/internal/module_parameters.h"

namespace slam {

// The closest target point of one query point; `index` -1 when none lies within reach.
struct NeighbourMatch {
  std::int64_t index = -1;
  float squaredDistance = 0.0f;
};

// A kd-tree over a copy of the target positions (nanoflann).
class PointIndex {
 public:
  explicit PointIndex(const Eigen::Matrix3Xf& targets);
  ~PointIndex();
  PointIndex(const PointIndex&) = delete;
  PointIndex& operator=(const PointIndex&) = delete;

  Eigen::Index size() const { return targets_.cols(); }
  // Up to `count` nearest targets within `maxDistance` of the point, nearest first.
  void nearest(const Eigen::Vector3f& point, int count, float maxDistance,
               std::vector<NeighbourMatch>& matches) const;

 private:
  struct Tree;
  Eigen::Matrix3Xf targets_;
  std::unique_ptr<Tree> tree_;
};

// The chain's matcher: nearest neighbour within "maxDist". It keeps the target of the last `init`
// until the next one.
class NearestNeighbourMatcher {
 public:
  explicit NearestNeighbourMatcher(const ModuleParameters& parameters);
  float maxDistance() const { return maxDistance_; }
  void init(const Eigen::Matrix3Xf& targets);
  // One match per query column.
  std::vector<NeighbourMatch> findClosest(const Eigen::Matrix3Xf& queries) const;

 private:
  float maxDistance_;
  std::unique_ptr<PointIndex> index_;
};

}  // namespace slam

#endif
