#ifndef QUORLIS_TESTS_MESH_UNIFORM_GRID_FUSION_H
#define QUORLIS_TESTS_MESH_UNIFORM_GRID_FUSION_H

// The yardstick of the mesh builder's octree: the same samples with the same free-space and behind
// splats fused into a uniform grid of meshResolution cells, each splat going to its nearest grid
// corner as a weighted mean of truncated distances.

#include <array>
#include <vector>

#include "parameters/parameters.h"
#include "quorlis/mapping.h"

namespace test_support {

class UniformDistanceGrid {
 public:
  UniformDistanceGrid(const std::vector<quorlis::mapping::KeyFrame>& keyFrames,
                      const odometry::SlamParameters& parameters);

  // The value of the grid corner nearest to p; unobserved corners are free space (the truncation
  // distance).
  float operator()(const std::array<double, 3>& p) const;

  std::array<double, 3> center;
  double width;
  // 2^depth cells per axis.
  int depth;

 private:
  std::size_t indexOf(const std::array<double, 3>& p) const;

  double resolution_;
  float truncation_;
  int cells_;
  std::array<double, 3> low_;
  std::vector<float> values_;
  std::vector<float> weights_;
};

}  // namespace test_support

#endif
