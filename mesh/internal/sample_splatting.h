#ifndef QUORLIS_MESH_INTERNAL_SAMPLE_SPLATTING_H
#define QUORLIS_MESH_INTERNAL_SAMPLE_SPLATTING_H

#include <cstdint>
#include <random>

#include "mesh/internal/signed_distance_octree.h"
#include "parameters/parameters.h"

namespace mapping {

// The splats of one sample whose deepest cell has width `cellWidth` (0: the root, which only gets
// the sample itself): the sample with distance 0 and weight w = 1 / distance, then
// meshFreeSpaceSamples points towards the camera (positive distances, quadratically spaced over
// the part of the way not left free by meshFreeSpaceMargin) and meshBehindSamples points behind
// the surface along the normal (negative distances up to meshTruncation cell widths), each group
// sharing the weight w. With meshRandomSampleSpacing the spacing is drawn from `random`.
// `splat` is called with (point, signed distance, weight).
template <typename Splat>
void splatSample(const MeshSample& sample, float cellWidth,
                 const odometry::SlamParameters& parameters, std::mt19937& random,
                 const Splat& splat) {
  const float w = 1.0f / sample.distance;
  splat(sample.position, 0.0f, w);
  if (cellWidth <= 0.0f) return;
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  const auto spacing = [&](std::uint32_t j, std::uint32_t n) {
    return parameters.meshRandomSampleSpacing ? uniform(random)
                                              : static_cast<float>(j) / static_cast<float>(n);
  };
  const Vec3& p = sample.position;
  const std::uint32_t freeSpace = parameters.meshFreeSpaceSamples;
  for (std::uint32_t j = 1; j <= freeSpace; ++j) {
    const float t = spacing(j, freeSpace);
    const float k = t * t * (1.0f - parameters.meshFreeSpaceMargin) * sample.distance;
    const Vec3& u = sample.viewDirection;
    splat(Vec3{p[0] - k * u[0], p[1] - k * u[1], p[2] - k * u[2]}, k,
          w / static_cast<float>(freeSpace));
  }
  const std::uint32_t behind = parameters.meshBehindSamples;
  for (std::uint32_t j = 1; j <= behind; ++j) {
    const float t = spacing(j, behind);
    const float a = t * t * cellWidth * parameters.meshTruncation;
    const Vec3& n = sample.normal;
    splat(Vec3{p[0] + a * n[0], p[1] + a * n[1], p[2] + a * n[2]}, -a,
          w / static_cast<float>(behind));
  }
}

}  // namespace mapping

#endif
