/*
 * Fuses the samples of all key frames into a dense distance field once, in the constructor, and
 * afterwards only looks values up. The grid is sized from the gathered samples before any splat is
 * stored. Writing and reading share one point-to-corner mapping, so a query finds the corner that
 * a splat at the same point updated.
 */
#include "tests/mesh/uniform_grid_fusion.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "mesh/internal/mesh_samples.h"
#include "mesh/internal/sample_splatting.h"
#include "mesh/internal/signed_distance_octree.h"
#include "mesh/internal/texturization.h"

namespace test_support {

UniformDistanceGrid::UniformDistanceGrid(const std::vector<quorlis::mapping::KeyFrame>& keyFrames,
                                         const odometry::SlamParameters& parameters)
    : resolution_(parameters.meshResolution),
      truncation_(parameters.meshResolution * parameters.meshTruncation) {
  mapping::Texturizer plain(parameters);
  std::vector<mapping::MeshSample> samples;
  for (const quorlis::mapping::KeyFrame& keyFrame : keyFrames) {
    mapping::gatherSamples(keyFrame, parameters, plain, samples);
  }
  const mapping::OctreeCube cube = mapping::boundingCube(samples, {});
  // Rounds the cube up to a power of two of cells: width 1.0 at resolution 0.1 gives log2(10) =
  // 3.3, so depth 4, 16 cells and width 1.6. The lower bound 0 keeps the shift below valid for a
  // cube smaller than one cell.
  depth = std::max(0, static_cast<int>(std::ceil(std::log2(cube.width / resolution_))));
  cells_ = 1 << depth;
  width = resolution_ * cells_;
  for (int a = 0; a < 3; ++a) {
    center[a] = cube.center[a];
    low_[a] = center[a] - width / 2;
  }
  const std::size_t side = static_cast<std::size_t>(cells_) + 1;
  values_.assign(side * side * side, 0.0f);
  weights_.assign(values_.size(), 0.0f);
  std::mt19937 random(0);
  for (const mapping::MeshSample& sample : samples) {
    mapping::splatSample(sample, parameters.meshResolution, parameters, random,
                         [this](const mapping::Vec3& point, float distance, float weight) {
                           const std::size_t i = indexOf({point[0], point[1], point[2]});
                           const float t =
                               std::copysign(std::min(std::fabs(distance), truncation_), distance);
                           // Needs the old weight, so the weight grows afterwards: 0.2 at weight 1
                           // with -0.1 at weight 0.5 gives 0.15 / 1.5 = 0.1.
                           values_[i] = (values_[i] * weights_[i] + t * weight) / (weights_[i] + weight);
                           weights_[i] += weight;
                         });
  }
}

std::size_t UniformDistanceGrid::indexOf(const std::array<double, 3>& p) const {
  const std::size_t side = static_cast<std::size_t>(cells_) + 1;
  std::size_t index = 0;
  // Axis 0 varies fastest: with side 5, corner (1, 2, 3) becomes (3 * 5 + 2) * 5 + 1 = 86.
  for (int a = 2; a >= 0; --a) {
    const long g = std::lround((p[a] - low_[a]) / resolution_);
    // Points outside the grid land on its border corners; clamping precedes the cast, so a
    // negative index cannot wrap.
    index = index * side + static_cast<std::size_t>(std::clamp<long>(g, 0, cells_));
  }
  return index;
}

float UniformDistanceGrid::operator()(const std::array<double, 3>& p) const {
  const std::size_t i = indexOf(p);
  // The weight decides, because an untouched corner stores 0, which would read as a surface.
  return weights_[i] > 0.0f ? values_[i] : truncation_;
}

}  // namespace test_support
