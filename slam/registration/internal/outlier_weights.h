#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_OUTLIER_WEIGHTS_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_OUTLIER_WEIGHTS_H

#include <vector>

#include "slam/registration/internal/module_parameters.h"
#include "slam/registration/internal/nearest_neighbours.h"
#include "slam/registration/internal/point_set.h"

namespace slam {

// Keeps the "ratio" share of the reading's points with the closest matches; a point without a
// match counts as infinitely far and is never kept.
class TrimmedDistanceFilter {
 public:
  explicit TrimmedDistanceFilter(const ModuleParameters& parameters);
  std::vector<float> compute(const PointSet& reading, const PointSet& reference,
                             const std::vector<NeighbourMatch>& matches) const;

 private:
  float ratio_;
};

// Rejects a match whose two normals differ by more than "maxAngle" radians (either normal's sign;
// a zero normal fails).
class NormalAngleFilter {
 public:
  explicit NormalAngleFilter(const ModuleParameters& parameters);
  std::vector<float> compute(const PointSet& reading, const PointSet& reference,
                             const std::vector<NeighbourMatch>& matches) const;

 private:
  float maxAngle_;
};

// The chain's outlier filters: a match's weight is the product of the filters' weights.
struct OutlierFilters {
  TrimmedDistanceFilter trimmed;
  // Present when the angle test is configured.
  std::vector<NormalAngleFilter> angle;

  std::vector<float> compute(const PointSet& reading, const PointSet& reference,
                             const std::vector<NeighbourMatch>& matches) const;
};

}  // namespace slam

#endif
