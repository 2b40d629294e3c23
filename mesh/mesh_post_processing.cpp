/*
 * Refines the extracted mesh and derives what the face stage needs. Neighbour lists built from the
 * triangles drive the smoothing, which also pulls vertices towards the surface the octree
 * estimates. Attributes are then looked up in the octree per vertex, and the face rating combines
 * them with the face normal. The lists must come from the same triangles and vertex count as the
 * vertices being smoothed.
 */
#include "mesh/internal/mesh_post_processing.h"

#include <algorithm>
#include <cmath>

namespace mapping {

namespace {

float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Largest difference along one axis, so the colour weights below fall off in cubes, like the
// octree's cells.
float maxAbsDifference(const Vec3& a, const Vec3& b) {
  return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
}

// Black means "no colour" here: `gatherSamples` stores it for samples without one, so a truly
// black sample is passed over as well.
bool isBlack(const Vec3& color) { return color[0] == 0 && color[1] == 0 && color[2] == 0; }

}  // namespace

// Stores the lists in one flat array with a half-open range per vertex. Triangle {0, 1, 2} gives
// neighbours 1,2,0,2,1,0 and ranges (0,2), (2,4), (4,6). An edge shared by two triangles is
// entered twice, so that neighbour counts double in the mean.
void NeighbourLists::build(const std::vector<std::array<std::size_t, 3>>& triangles,
                           std::size_t vertexCount) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  pairs.reserve(triangles.size() * 6);
  for (const std::array<std::size_t, 3>& t : triangles) {
    const auto a = static_cast<std::uint32_t>(t[0]), b = static_cast<std::uint32_t>(t[1]),
               c = static_cast<std::uint32_t>(t[2]);
    pairs.insert(pairs.end(), {{a, b}, {b, a}, {b, c}, {c, b}, {c, a}, {a, c}});
  }
  // Grouped by the first vertex; the order inside a group does not matter to the mean.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  // A vertex without triangles keeps this empty range, which `smoothVertices` tests for.
  ranges.assign(vertexCount, {0, 0});
  neighbours.resize(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    neighbours[i] = pairs[i].second;
    std::pair<std::uint32_t, std::uint32_t>& range = ranges[pairs[i].first];
    // True only for the first entry of a group, because the end is past the start from then on.
    if (range.first == range.second) range.first = static_cast<std::uint32_t>(i);
    range.second = static_cast<std::uint32_t>(i + 1);
  }
}

// Five passes, each reading `current` and writing `next`, so the result does not depend on vertex
// order within a pass.
std::vector<Vec3> smoothVertices(SignedDistanceOctree& octree, const NeighbourLists& lists,
                                 const std::vector<Vec3>& extracted) {
  std::vector<Vec3> current = extracted, next(extracted.size());
  for (int k = 0; k < 5; ++k) {
    // The step towards the neighbours' mean shrinks per pass: 0.5, 0.25, 0.167, 0.125, 0.1.
    const float f = 0.5f / static_cast<float>(k + 1);
    for (std::size_t i = 0; i < current.size(); ++i) {
      const std::pair<std::uint32_t, std::uint32_t>& range = lists.ranges[i];
      const Vec3& p = current[i];
      // Also avoids dividing by a neighbour count of zero.
      if (range.first == range.second) {
        next[i] = p;
        continue;
      }
      Vec3 mean{0, 0, 0};
      for (std::uint32_t j = range.first; j < range.second; ++j) {
        for (int a = 0; a < 3; ++a) mean[a] += current[lists.neighbours[j]][a];
      }
      const float count = static_cast<float>(range.second - range.first);
      Vec3 moved;
      for (int a = 0; a < 3; ++a) moved[a] = p[a] + (mean[a] / count - p[a]) * f;
      // The last pass is plain averaging, without the anchor to the extracted position or the
      // surface pull.
      if (k < 4) {
        for (int a = 0; a < 3; ++a) moved[a] = 0.95f * moved[a] + 0.05f * extracted[i][a];
        Vec3 normal, surface;
        // The surface is estimated at the position before the step, while the distance `d` is that
        // of the moved vertex from it along the normal.
        if (octree.estimateSurface(p, normal, surface)) {
          const float d = dot({moved[0] - surface[0], moved[1] - surface[1], moved[2] - surface[2]},
                              normal);
          Vec3 u{0.5f * d * normal[0], 0.5f * d * normal[1], 0.5f * d * normal[2]};
          const Vec3 step{moved[0] - p[0], moved[1] - p[1], moved[2] - p[2]};
          const float stepSquared = dot(step, step);
          if (dot(u, u) > 4.0f * stepSquared) {
            // Pulled at most twice as far as the Laplacian step moved the vertex.
            const float scale = std::max({std::fabs(u[0]), std::fabs(u[1]), std::fabs(u[2])});
            if (scale > 0.0f) {
              const Vec3 s{u[0] / scale, u[1] / scale, u[2] / scale};
              const float length = scale * std::sqrt(dot(s, s));
              // A vertex that the step left in place gets a target of 0, so it is not pulled at
              // all.
              const float target = 2.0f * std::sqrt(stepSquared);
              for (float& component : u) component = component / length * target;
            }
          }
          // With a unit normal and no limit reached, this removes 0.75 * 0.5 = 37.5% of the
          // distance. For d = 0.08 and a step of 0.01, `u` is cut from 0.04 to 0.02 and the vertex
          // moves back by 0.015.
          for (int a = 0; a < 3; ++a) moved[a] -= 0.75f * u[a];
        }
      }
      next[i] = moved;
    }
    std::swap(current, next);
  }
  return current;
}

// Searches from the finest depth to the root and takes the colour of the first depth that yields
// any weight, so sparse regions fall back to coarser cells.
VertexAttributes vertexAttributes(SignedDistanceOctree& octree, float meshResolution,
                                  const Vec3& p) {
  VertexAttributes attributes;
  Vec3 surface;
  // A zero normal adds no agreement in `faceQuality`.
  if (!octree.estimateSurface(p, attributes.normal, surface)) attributes.normal = {0, 0, 0};
  const std::vector<MeshSample>& samples = octree.samples();
  const SampleIndex& index = octree.index();
  for (int depth = octree.maxDepth(); depth >= 0; --depth) {
    const float s = octree.cellWidth(depth);
    const std::int64_t corner = octree.nearestCorner(p, depth);
    const auto stored = octree.cornerDepths().find(corner);
    // The corner does not exist this deep in the tree; a coarser depth may still have it.
    if (stored == octree.cornerDepths().end() || stored->second < depth) continue;
    Vec3 colorSum{0, 0, 0};
    float weightSum = 0.0f;
    for (const NodeKey& key : octree.adjacentCells(corner, depth)) {
      const auto found = octree.nodes().find(key);
      if (found == octree.nodes().end()) continue;
      const NodeRecord& node = found->second;
      // With a resolution of 0.02, cells narrower than 0.04 use their samples and wider ones their
      // mean colour.
      if (meshResolution > s / 2.0f) {
        // Cells at the finest level: the coloured samples themselves, nearer ones weighing more.
        for (std::uint32_t i = node.begin; i < node.end; ++i) {
          const MeshSample& sample = samples[index.order[i]];
          if (isBlack(sample.color)) continue;
          // Falls from 1 at the vertex to 0 at half a cell width: for s = 0.04, a difference of
          // 0.005 gives 0.75.
          const float o = 1.0f - maxAbsDifference(p, sample.position) / (s / 2.0f);
          if (o <= 0.0f) continue;
          // Samples seen from farther away count less.
          const float weight = o / sample.distance;
          for (int a = 0; a < 3; ++a) colorSum[a] += weight * sample.color[a];
          weightSum += weight;
        }
      } else if (node.meanColor[0] != 0 || node.meanColor[1] != 0 || node.meanColor[2] != 0) {
        const float l = 1.0f - maxAbsDifference(p, octree.cellCenter(key)) / s;
        if (l <= 0.0f) continue;
        const float weight = l * node.weight;
        for (int a = 0; a < 3; ++a) colorSum[a] += weight * (node.meanColor[a] / 255.0f);
        weightSum += weight;
      }
    }
    if (!(weightSum > 0.0f)) continue;
    for (int a = 0; a < 3; ++a) {
      const float channel = colorSum[a] / weightSum * 255.0f;
      // Clamped before the cast, since converting an out-of-range float to an integer type is
      // undefined.
      attributes.color[a] = static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, channel)));
    }
    // Full confidence up to cells of 2.5 times the resolution, then falling with width: resolution
    // 0.02 and cell 0.1 give 0.5.
    attributes.confidence = std::min(1.0f, 2.5f * meshResolution / s);
    return attributes;
  }
  // No depth had a colour: the normal is set, while colour and confidence keep their initial
  // values.
  return attributes;
}

Vec3 faceNormal(const Vec3& p0, const Vec3& p1, const Vec3& p2) {
  const Vec3 e1{p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  const Vec3 e2{p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
         e1[0] * e2[1] - e1[1] * e2[0]};
  const float length = std::sqrt(dot(n, n));
  if (length > 0.0f) {
    for (float& c : n) c /= length;
  }
  return n;
}

// The best-matching corner sets the agreement, which reaches 1 once its normal is within 60
// degrees of the face normal and is 0 if no corner faces the same way. A best cosine of 0.3 gives
// 0.6; with confidences 1, 0.5 and 0.6 (mean 0.7) the quality is 0.42.
float faceQuality(const std::array<const VertexAttributes*, 3>& corners, const Vec3& normal) {
  float agreement = 0.0f, confidence = 0.0f;
  for (const VertexAttributes* corner : corners) {
    agreement = std::max(agreement, std::min(1.0f, 2.0f * dot(corner->normal, normal)));
    confidence += corner->confidence;
  }
  return agreement * (confidence / 3.0f);
}

}  // namespace mapping
