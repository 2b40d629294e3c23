#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_POINT_FILTERS_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_POINT_FILTERS_H

#include "slam/registration/internal/module_parameters.h"
#include "slam/registration/internal/point_set.h"

namespace slam {

// Thins a cloud: of each occupied leaf of an octree over the cloud's bounding cube, split until
// the leaves are no larger than "maxSizeByNode", the first point in cloud order is kept.
class GridFilter {
 public:
  explicit GridFilter(const ModuleParameters& parameters);
  float leafSize() const { return leafSize_; }
  PointSet filter(const PointSet& cloud) const;

 private:
  float leafSize_;
};

// Sets every point's view direction to the sensor at the cloud's origin.
class ObservationDirectionFilter {
 public:
  PointSet filter(const PointSet& cloud) const;
};

// The principal-component normal of the "knn" nearest points (the point itself included) within
// "maxDist"; (0, 0, 0) with fewer than 3 such points or a degenerate spread.
class SurfaceNormalFilter {
 public:
  explicit SurfaceNormalFilter(const ModuleParameters& parameters);
  PointSet filter(const PointSet& cloud) const;

 private:
  int neighbours_;
  float maxDistance_;
};

// Turns each normal to face its view direction (the sensor); a cloud without view directions is
// returned unchanged.
class OrientNormalsFilter {
 public:
  PointSet filter(const PointSet& cloud) const;
};

// A structure-tensor normal for every point from its nearest neighbours; points whose tensor
// spans no plane (too few neighbours, a line or a blob) are dropped, and the rest is thinned to a
// fixed voxel grid.
class SpectralFilter {
 public:
  explicit SpectralFilter(const ModuleParameters& parameters);
  PointSet filter(const PointSet& cloud) const;

  // Neighbours per tensor and the neighbourhood radius (m).
  static constexpr int kNeighbours = 10;
  static constexpr float kRadius = 0.2f;
  // Leaf size of the final thinning (m).
  static constexpr float kLeafSize = 0.05f;
};

}  // namespace slam

#endif
