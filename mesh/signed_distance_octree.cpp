/*
 * Builds an adaptive octree over surface samples and answers signed-distance and surface queries
 * from it. Cells and corners share one integer grid, interleaved into Morton codes, so the samples
 * of a cell form one contiguous run of the sorted SampleIndex. build() has to run first: it
 * indexes the samples, splits cells recursively, then adds neighbours, ancestors and missing
 * children. After that splat() averages distances into the cells, while cornerValue() and
 * estimateSurface() combine the cells around a corner or fit a local surface to the samples
 * themselves.
 */
#include "mesh/internal/signed_distance_octree.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mapping {

namespace {

float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Unit length, dividing by the largest component first so that tiny and huge vectors survive;
// a zero vector stays zero.
Vec3 stableNormalized(const Vec3& v) {
  const float scale = std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
  if (scale <= 0.0f) return v;
  const Vec3 s{v[0] / scale, v[1] / scale, v[2] / scale};
  const float length = std::sqrt(dot(s, s));
  return {s[0] / length, s[1] / length, s[2] / length};
}

// Moves bit i of `value` to bit 3i, splitting it into ever smaller groups of 16, 8, 4, 2 and 1
// bits. Bits 21 and up are dropped, so that three spread coordinates fit in 63 bits. For example 5
// (binary 101) becomes 65, with bits 0 and 6 set.
std::uint64_t spreadBits(std::uint32_t value) {
  std::uint64_t x = value & 0x1fffff;
  x = (x | x << 32) & 0x1f00000000ffffULL;
  x = (x | x << 16) & 0x1f0000ff0000ffULL;
  x = (x | x << 8) & 0x100f00f00f00f00fULL;
  x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
  x = (x | x << 2) & 0x1249249249249249ULL;
  return x;
}

// Inverse of spreadBits. The first mask discards the bits of the other two axes before the rest
// are squeezed together, so 65 gives 5 again.
std::uint32_t compactBits(std::uint64_t x) {
  x &= 0x1249249249249249ULL;
  x = (x ^ (x >> 2)) & 0x10c30c30c30c30c3ULL;
  x = (x ^ (x >> 4)) & 0x100f00f00f00f00fULL;
  x = (x ^ (x >> 8)) & 0x1f0000ff0000ffULL;
  x = (x ^ (x >> 16)) & 0x1f00000000ffffULL;
  x = (x ^ (x >> 32)) & 0x1fffffULL;
  return static_cast<std::uint32_t>(x);
}

// Grid coordinates of the cell `key`, the corner (or child) with the given bits offset by `step`.
std::array<std::uint32_t, 3> offsetBy(const std::array<std::uint32_t, 3>& g, int bits,
                                      std::uint32_t step) {
  return {g[0] + ((bits & 1) ? step : 0u), g[1] + ((bits & 2) ? step : 0u),
          g[2] + ((bits & 4) ? step : 0u)};
}

std::int64_t mortonOf(const std::array<std::uint32_t, 3>& g) { return morton(g[0], g[1], g[2]); }

}  // namespace

// In each group of three bits x takes the lowest, y the next and z the highest, so morton(3, 0, 1)
// is 9 | 4 = 13. The sign bit stays clear, which lets signed codes be compared directly.
std::int64_t morton(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return static_cast<std::int64_t>(spreadBits(x) | spreadBits(y) << 1 | spreadBits(z) << 2);
}

std::array<std::uint32_t, 3> mortonDecode(std::int64_t code) {
  const auto bits = static_cast<std::uint64_t>(code);
  return {compactBits(bits), compactBits(bits >> 1), compactBits(bits >> 2)};
}

// Finds the cell that holds `p` or, with `nearest`, the closest cell corner, and scales it to the
// finest grid. Points outside the cube are clamped onto its faces. With width 8, centre 0 and
// depth 2, a coordinate of 1 gives u = 0.625 and g = 2.5: cell 2, or corner 3 after rounding.
std::array<std::uint32_t, 3> pointToGrid(const OctreeCube& cube, const Vec3& p, int depth,
                                         bool nearest) {
  std::array<std::uint32_t, 3> grid;
  const float cells = static_cast<float>(1u << depth);
  for (int a = 0; a < 3; ++a) {
    const float lowest = cube.center[a] - cube.width / 2.0f;
    const float u = std::min(1.0f, std::max(0.0f, (p[a] - lowest) / cube.width));
    float g = u * cells;
    if (nearest) g += 0.5f;
    auto cell = static_cast<std::uint32_t>(g);
    // u = 1 would name a cell past the last one, so the far face counts as part of the last cell.
    // Corners need no such limit, as each axis has one more corner than cells.
    if (!nearest) cell = std::min(cell, (1u << depth) - 1u);
    grid[a] = cell << (kGridDepth - depth);
  }
  return grid;
}

Vec3 gridPoint(const OctreeCube& cube, const std::array<std::uint32_t, 3>& g, int depth, float t) {
  Vec3 point;
  const float cells = static_cast<float>(1u << depth);
  for (int a = 0; a < 3; ++a) {
    const float lowest = cube.center[a] - cube.width / 2.0f;
    point[a] = lowest +
               cube.width * (static_cast<float>(g[a] >> (kGridDepth - depth)) + t) / cells;
  }
  return point;
}

OctreeCube boundingCube(const std::vector<MeshSample>& samples, const OctreeCube& fallback) {
  if (samples.empty()) return fallback;
  Vec3 low = samples[0].position, high = samples[0].position;
  for (const MeshSample& sample : samples) {
    for (int a = 0; a < 3; ++a) {
      low[a] = std::min(low[a], sample.position[a]);
      high[a] = std::max(high[a], sample.position[a]);
    }
  }
  OctreeCube cube;
  cube.width = 0.0f;
  for (int a = 0; a < 3; ++a) {
    cube.center[a] = (low[a] + high[a]) / 2.0f;
    cube.width = std::max(cube.width, high[a] - low[a]);
  }
  // Coincident samples would otherwise give a width of 0, by which pointToGrid divides.
  cube.width += 0.000001f;
  return cube;
}

// Sample order[i] has the code codes[i], and range() needs `codes` to be ascending, so the two
// arrays must change together. Equal codes are ordered by sample index, which makes the result
// repeatable.
void SampleIndex::build(const OctreeCube& cube, const std::vector<MeshSample>& samples) {
  std::vector<std::pair<std::int64_t, std::uint32_t>> keyed(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    keyed[i] = {mortonOf(pointToGrid(cube, samples[i].position, kGridDepth, false)),
                static_cast<std::uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end());
  order.resize(keyed.size());
  codes.resize(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    codes[i] = keyed[i].first;
    order[i] = keyed[i].second;
  }
}

// Samples inside a cell share its leading 3 * depth code bits, so masking the lower bits leaves
// one run of equal values. Masking preserves the ascending order that both binary searches need.
// The result is a half-open range into `order`, with equal ends for a cell without samples; at
// depth 0 it covers them all.
std::pair<std::uint32_t, std::uint32_t> SampleIndex::range(const NodeKey& key) const {
  const std::uint64_t mask = ~std::uint64_t{0} << (3 * kGridDepth - 3 * key.depth);
  const auto cell = static_cast<std::uint64_t>(key.code) & mask;
  const auto masked = [mask](std::int64_t code) { return static_cast<std::uint64_t>(code) & mask; };
  const auto begin = std::partition_point(codes.begin(), codes.end(),
                                          [&](std::int64_t c) { return masked(c) < cell; });
  const auto end =
      std::partition_point(begin, codes.end(), [&](std::int64_t c) { return masked(c) <= cell; });
  return {static_cast<std::uint32_t>(begin - codes.begin()),
          static_cast<std::uint32_t>(end - codes.begin())};
}

SignedDistanceOctree::SignedDistanceOctree(const odometry::SlamParameters& parameters)
    : parameters_(parameters) {}

float SignedDistanceOctree::cellWidth(int depth) const {
  return cube_.width / static_cast<float>(1u << depth);
}

Vec3 SignedDistanceOctree::cellCenter(const NodeKey& key) const {
  return gridPoint(cube_, mortonDecode(key.code), key.depth, 0.5f);
}

NodeKey SignedDistanceOctree::cellAt(const Vec3& p, int depth) const {
  return {mortonOf(pointToGrid(cube_, p, depth, false)), depth};
}

std::int64_t SignedDistanceOctree::nearestCorner(const Vec3& p, int depth) const {
  return mortonOf(pointToGrid(cube_, p, depth, true));
}

// Searches from the finest depth to the root, so the first hit is the smallest stored cell. A
// depth of -1 in the result means that none was found.
NodeKey SignedDistanceOctree::deepestCell(const Vec3& p) const {
  for (int depth = maxDepth_; depth >= 0; --depth) {
    const NodeKey key = cellAt(p, depth);
    if (nodes_.contains(key)) return key;
  }
  return {0, -1};
}

// Discards the previous tree and returns the depth of the deepest cell, but at least 1. Only the
// address of `samples` is kept, so the vector must stay alive and unchanged while the tree is
// queried.
int SignedDistanceOctree::build(const OctreeCube& cube, const std::vector<MeshSample>& samples) {
  cube_ = cube;
  samples_ = &samples;
  index_.build(cube, samples);
  nodes_.clear();
  cornerDepths_.clear();
  maxDepth_ = 1;
  buildNode({0, 0}, true);
  // balanceOctree inserts into nodes_, so it gets a snapshot of the keys. maxDepth_ remains valid
  // afterwards, because balancing adds no cell deeper than those already present.
  std::vector<NodeKey> keys;
  keys.reserve(nodes_.size());
  for (const auto& node : nodes_) {
    keys.push_back(node.first);
    maxDepth_ = std::max(maxDepth_, node.first.depth);
  }
  balanceOctree(std::move(keys));
  return maxDepth_;
}

void SignedDistanceOctree::buildNode(const NodeKey& key, bool recurse) {
  const std::array<std::uint32_t, 3> grid = mortonDecode(key.code);
  const std::uint32_t step = 1u << (kGridDepth - key.depth);
  const std::pair<std::uint32_t, std::uint32_t> range = index_.range(key);
  for (int c = 0; c < 8; ++c) {
    // Each corner remembers the greatest depth among the cells that have it as a corner;
    // estimateSurface reads this to skip depths at which the corner is unused.
    auto inserted = cornerDepths_.try_emplace(mortonOf(offsetBy(grid, c, step)), key.depth);
    if (!inserted.second) inserted.first->second = std::max(inserted.first->second, key.depth);
  }

  const std::vector<MeshSample>& samples = *samples_;
  Vec3 positionSum{0, 0, 0}, normalSum{0, 0, 0}, colorSum{0, 0, 0};
  std::uint32_t colored = 0;
  for (std::uint32_t i = range.first; i < range.second; ++i) {
    const MeshSample& sample = samples[index_.order[i]];
    for (int a = 0; a < 3; ++a) {
      positionSum[a] += sample.position[a];
      normalSum[a] += sample.normal[a];
    }
    // A pure black sample counts as uncoloured, so it does not darken the mean.
    if (sample.color[0] != 0.0f || sample.color[1] != 0.0f || sample.color[2] != 0.0f) {
      for (int a = 0; a < 3; ++a) colorSum[a] += sample.color[a];
      ++colored;
    }
  }
  const std::uint32_t count = range.second - range.first;

  NodeRecord& node = nodes_[key];
  node.begin = range.first;
  node.end = range.second;
  node.meanPosition = cellCenter(key);
  node.meanNormal = {0, 0, 0};
  if (count == 0) {
    node.sparse = true;
    node.value = cellWidth(key.depth) / 2.0f;
  } else {
    // A sparse cell keeps its centre as mean position and a zero normal; the surface estimates
    // skip it.
    node.sparse = count <= parameters_.meshMinNodePoints;
    if (!node.sparse) {
      for (int a = 0; a < 3; ++a) node.meanPosition[a] = positionSum[a] / static_cast<float>(count);
      const float length = std::sqrt(dot(normalSum, normalSum));
      node.meanNormal = normalSum;
      if (length > 0.0f) {
        for (float& n : node.meanNormal) n /= length;
      }
    }
    node.value = 1.0f;
  }
  const float colorCount = static_cast<float>(std::max<std::uint32_t>(colored, 1));
  for (int a = 0; a < 3; ++a) {
    const float channel = colorSum[a] / colorCount * 255.0f;
    node.meanColor[a] = static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, channel)));
  }
  // The tiny weight lets the first splat dominate: a value of 1 followed by a distance of 0.02
  // with weight 1 averages to about 0.02.
  node.weight = 0.000001f;
  node.expand = false;

  if (!recurse) return;
  // With a root width of 1 and a meshResolution of 0.1, a cell at depth 2 may still split (half
  // width 0.125), while one at depth 3 is a leaf (0.0625).
  const bool leaf = cellWidth(key.depth) / 2.0f < parameters_.meshResolution ||
                    key.depth >= kMaxCellDepth;
  if (leaf || count <= parameters_.meshMinNodePoints || count < parameters_.meshSplitPoints) return;
  node.expand = true;  // `node` is not used after the children are inserted
  for (int c = 0; c < 8; ++c) buildNode({mortonOf(offsetBy(grid, c, step / 2)), key.depth + 1}, true);
}

// Gives the cells their missing neighbours of equal depth, so that adjacentCells leads to stored
// cells on each side of them. The second pass also treats the cells added by the first. Two rules
// hold at the end: a stored cell has all its ancestors stored, and an expanded cell has all eight
// children.
void SignedDistanceOctree::balanceOctree(std::vector<NodeKey> keys) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const NodeKey& key : keys) {
      const std::array<std::uint32_t, 3> grid = mortonDecode(key.code);
      const int shift = kGridDepth - key.depth;
      const std::int64_t cells = std::int64_t{1} << key.depth;
      for (int dz = -1; dz <= 1; ++dz) {
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0 && dz == 0) continue;
            const std::int64_t position[3] = {(grid[0] >> shift) + dx, (grid[1] >> shift) + dy,
                                              (grid[2] >> shift) + dz};
            bool inside = true;
            // A step below 0 wraps to 4294967295 in the 32-bit unsigned sum, so it is `p < cells`
            // that rejects it.
            for (std::int64_t p : position) inside = inside && p >= 0 && p < cells;
            if (!inside) continue;
            NodeKey neighbour{morton(static_cast<std::uint32_t>(position[0] << shift),
                                     static_cast<std::uint32_t>(position[1] << shift),
                                     static_cast<std::uint32_t>(position[2] << shift)),
                              key.depth};
            if (nodes_.contains(neighbour)) continue;
            buildNode(neighbour, false);
            std::array<std::uint32_t, 3> ancestor = mortonDecode(neighbour.code);
            for (int depth = key.depth - 1; depth >= 0; --depth) {
              const std::uint32_t mask = ~((1u << (kGridDepth - depth)) - 1u);
              for (std::uint32_t& g : ancestor) g &= mask;
              const NodeKey parent{mortonOf(ancestor), depth};
              const bool existed = nodes_.contains(parent);
              if (!existed) buildNode(parent, false);
              // An ancestor that already existed may have been a leaf, so it is marked before the
              // walk stops. Its own ancestors are already stored and expanded, which is why going
              // further up is unnecessary.
              nodes_.at(parent).expand = true;
              if (existed) break;
            }
          }
        }
      }
    }
    keys.clear();
    for (const auto& node : nodes_) keys.push_back(node.first);
  }
  for (const NodeKey& key : keys) {
    // The walk above may have given a cell only some of its children; the others are added here as
    // leaves.
    if (!nodes_.at(key).expand) continue;
    const std::array<std::uint32_t, 3> grid = mortonDecode(key.code);
    const std::uint32_t half = 1u << (kGridDepth - key.depth - 1);
    for (int c = 0; c < 8; ++c) {
      const NodeKey child{mortonOf(offsetBy(grid, c, half)), key.depth + 1};
      if (!nodes_.contains(child)) buildNode(child, false);
    }
  }
}

// Folds one distance into the running weighted mean of the smallest stored cell around `point`.
// The magnitude is capped at meshTruncation cell widths and the sign kept: with a width of 0.1 and
// a truncation of 2, -0.5 enters as -0.2.
void SignedDistanceOctree::splat(const Vec3& point, float signedDistance, float weight) {
  for (int depth = maxDepth_; depth >= 0; --depth) {
    const auto found = nodes_.find(cellAt(point, depth));
    if (found == nodes_.end()) continue;
    NodeRecord& node = found->second;
    const float limit = cellWidth(depth) * parameters_.meshTruncation;
    const float truncated =
        (signedDistance < 0.0f ? -1.0f : 1.0f) * std::min(std::fabs(signedDistance), limit);
    node.value = (node.value * node.weight + truncated * weight) / (node.weight + weight);
    node.weight += weight;
    return;
  }
}

// Lists the cells of `depth` that meet at a corner, whether stored or not, so callers look each
// one up. Per axis a set bit picks the cell that starts at the corner and a clear bit the one that
// ends there. Cells outside the cube are dropped: eight remain in the interior, four on a face,
// one at a corner of the cube.
std::vector<NodeKey> SignedDistanceOctree::adjacentCells(std::int64_t cornerKey, int depth) const {
  const std::array<std::uint32_t, 3> corner = mortonDecode(cornerKey);
  const int shift = kGridDepth - depth;
  const std::uint32_t cells = 1u << depth;
  std::vector<NodeKey> adjacent;
  adjacent.reserve(8);
  for (int combination = 0; combination < 8; ++combination) {
    std::array<std::uint32_t, 3> chosen;
    bool kept = true;
    for (int a = 0; a < 3 && kept; ++a) {
      const std::uint32_t k = corner[a] >> shift;
      if (combination & (1 << a)) {
        kept = k != cells;
        chosen[a] = k << shift;
      } else {
        kept = k != 0;
        chosen[a] = (k - 1) << shift;
      }
    }
    if (kept) adjacent.push_back({mortonOf(chosen), depth});
  }
  return adjacent;
}

// The result is negative on the side the sample normals point to. In plane mode each dense cell
// gives the distance to the plane through its mean position, weighted by its sample count;
// otherwise a local fit is tried. If neither yields an answer, the stored cell values are used.
float SignedDistanceOctree::cornerValue(std::int64_t cornerKey, int depth) {
  const Vec3 x = gridPoint(cube_, mortonDecode(cornerKey), kGridDepth, 0.0f);
  float valueSum = 0.0f, weightSum = 0.0f, lastWidth = 1.0f, countSum = 0.0f, planeSum = 0.0f;
  int dense = 0;
  for (const NodeKey& key : adjacentCells(cornerKey, depth)) {
    const auto found = nodes_.find(key);
    if (found == nodes_.end()) continue;
    const NodeRecord& node = found->second;
    valueSum += node.value;
    weightSum += node.weight;
    lastWidth = cellWidth(key.depth);
    if (node.sparse) continue;
    ++dense;
    if (parameters_.meshPlaneDistance) {
      const float count = static_cast<float>(node.end - node.begin);
      countSum += count;
      planeSum -= count * dot(minus(x, node.meanPosition), node.meanNormal);
    }
  }
  if (dense > 0) {
    if (parameters_.meshPlaneDistance) {
      // One dense cell alone is not accepted. Dense cells hold at least one sample, so countSum is
      // not zero here.
      if (dense >= 2) return planeSum / countSum;
    } else {
      Vec3 q, m;
      if (fitLocalSurface(x, q, m, lastWidth)) return -dot(minus(x, q), m);
    }
  }
  return weightSum > 0.0f ? valueSum / weightSum : lastWidth / 2.0f;
}

// Answers at the finest depth where dense cells lie close enough to the point. The normal returned
// is the reverse of the sample normals. On false both outputs are left untouched.
bool SignedDistanceOctree::estimateSurface(const Vec3& p, Vec3& normalOut, Vec3& positionOut) {
  for (int depth = maxDepth_; depth >= 0; --depth) {
    const std::int64_t corner = nearestCorner(p, depth);
    const auto stored = cornerDepths_.find(corner);
    if (stored == cornerDepths_.end() || stored->second < depth) continue;
    const float width = cellWidth(depth);
    Vec3 q{0, 0, 0}, n{0, 0, 0};
    float total = 0.0f;
    for (const NodeKey& key : adjacentCells(corner, depth)) {
      const auto found = nodes_.find(key);
      if (found == nodes_.end() || found->second.sparse) continue;
      const NodeRecord& node = found->second;
      const Vec3 center = cellCenter(key);
      // The weight falls linearly from 1 at the cell centre to 0 one cell width away, measured
      // along the worst axis, and is then scaled by the sample count: half a width away with 10
      // samples gives 5.
      float x = 1.0f - std::max({std::fabs(p[0] - center[0]), std::fabs(p[1] - center[1]),
                                 std::fabs(p[2] - center[2])}) /
                           width;
      if (x <= 0.0f) continue;
      x *= static_cast<float>(node.end - node.begin);
      for (int a = 0; a < 3; ++a) {
        q[a] += x * node.meanPosition[a];
        n[a] -= x * node.meanNormal[a];
      }
      total += x;
    }
    if (!(total > 0.0f)) continue;
    if (!parameters_.meshPlaneDistance) {
      Vec3 fitted, m;
      // A failed fit falls through to the blended cell means of the same depth.
      if (fitLocalSurface(p, fitted, m, width)) {
        positionOut = fitted;
        normalOut = stableNormalized({-m[0], -m[1], -m[2]});
        return true;
      }
    }
    positionOut = {q[0] / total, q[1] / total, q[2] / total};
    const float length = std::sqrt(dot(n, n));
    normalOut = length > 0.0f ? Vec3{n[0] / length, n[1] / length, n[2] / length} : n;
    return true;
  }
  return false;
}

// Takes a Gaussian-weighted mean over the meshFitNeighbours nearest samples. When it returns false
// the outputs hold partial sums and must be ignored. The mean normal is not rescaled to unit
// length. collected_ and nearest_ are scratch space refilled by each call, so calls on one object
// must not overlap.
bool SignedDistanceOctree::fitLocalSurface(const Vec3& p, Vec3& positionOut, Vec3& normalOut,
                                           float width) {
  positionOut = {0, 0, 0};
  normalOut = {0, 0, 0};
  const std::size_t wanted = parameters_.meshFitNeighbours;
  const std::size_t total = index_.order.size();
  float radius = width / 4.0f;
  const float sigma = width / 2.0f;
  // Starts at the deepest level whose cells are at least `radius` wide: a cube width of 1 and a
  // `width` of 0.125 give a radius of 0.03125, a ratio of 32 and depth 5. The cap keeps the
  // conversion to 32 bits in range.
  const double ratio = std::floor(static_cast<double>(cube_.width) / radius);
  const auto f = static_cast<std::uint32_t>(
      std::min<double>(ratio, std::numeric_limits<std::uint32_t>::max()));
  int depth = f == 0 ? 0 : std::min(static_cast<int>(std::floor(std::log2(f))), kGridDepth);
  while (true) {
    collected_.clear();
    for (const NodeKey& key : adjacentCells(nearestCorner(p, depth), depth)) {
      const std::pair<std::uint32_t, std::uint32_t> range = index_.range(key);
      for (std::uint32_t i = range.first; i < range.second; ++i) collected_.push_back(index_.order[i]);
    }
    // Each retry doubles the radius and goes one level up; the example above searches depths 5, 4,
    // 3 and 2 at most. Once every sample is collected, coarser cells can add nothing.
    if (collected_.size() >= wanted || collected_.size() == total) break;
    radius *= 2.0f;
    if (radius > 2.0f * width || depth == 0) break;
    --depth;
  }

  // The `wanted` nearest within 2 w, through a max-heap on the squared distance.
  const float limit = 4.0f * width * width;
  nearest_.clear();
  for (std::uint32_t sample : collected_) {
    const Vec3 d = minus((*samples_)[sample].position, p);
    const float squared = dot(d, d);
    if (squared > limit) continue;
    if (nearest_.size() < wanted) {
      nearest_.emplace_back(squared, sample);
      std::push_heap(nearest_.begin(), nearest_.end());
    } else if (!nearest_.empty() && squared <= nearest_.front().first) {
      // The farthest kept sample moves to the back, where the closer one overwrites it before the
      // heap is restored.
      std::pop_heap(nearest_.begin(), nearest_.end());
      nearest_.back() = {squared, sample};
      std::push_heap(nearest_.begin(), nearest_.end());
    }
  }
  float weightSum = 0.0f;
  for (const auto& [squared, sample] : nearest_) {
    // A sample one width away weighs exp(-2), about 0.135, and one at the limit of two widths
    // exp(-8), about 0.0003.
    const float weight = std::exp(-0.5f * squared / (sigma * sigma));
    const MeshSample& s = (*samples_)[sample];
    for (int a = 0; a < 3; ++a) {
      positionOut[a] += weight * s.position[a];
      normalOut[a] += weight * s.normal[a];
    }
    weightSum += weight;
  }
  if (!(weightSum > 0.0f) || nearest_.size() < wanted) return false;
  for (int a = 0; a < 3; ++a) {
    positionOut[a] /= weightSum;
    normalOut[a] /= weightSum;
  }
  return true;
}

}  // namespace mapping
