#ifndef QUORLIS_MESH_INTERNAL_SIGNED_DISTANCE_OCTREE_H
#define QUORLIS_MESH_INTERNAL_SIGNED_DISTANCE_OCTREE_H

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "parameters/parameters.h"

namespace mapping {

using Vec3 = std::array<float, 3>;

// One oriented, coloured surface sample gathered from a key frame's point cloud.
struct MeshSample {
  Vec3 position;
  // Points away from the camera that saw the sample (the viewing direction when the cloud has no
  // normals).
  Vec3 normal;
  // Unit vector from the camera position to the sample.
  Vec3 viewDirection;
  // Red, green, blue in [0, 1]; all zero without colour.
  Vec3 color;
  // Key frame whose colour image sees the sample; 0 when none.
  std::int32_t textureKeyFrameId;
  // From the camera position, metres.
  float distance;
};

// The cube that holds every sample; its lowest corner is centre - width / 2.
struct OctreeCube {
  Vec3 center{0.0f, 0.0f, 0.0f};
  float width = 1.0f;
};

// Cells and corners sit on a grid of 2^20 steps per axis of the cube.
constexpr int kGridDepth = 20;
// The mesher's corner keys hold 13 levels, so cells are never split below it.
constexpr int kMaxCellDepth = 13;

// Interleaves the low 21 bits of the coordinates: bit i of x at bit 3i, of y at 3i + 1, of z at
// 3i + 2.
std::int64_t morton(std::uint32_t x, std::uint32_t y, std::uint32_t z);
// The inverse of `morton`.
std::array<std::uint32_t, 3> mortonDecode(std::int64_t code);

// The per-axis grid position of `p` at depth d, shifted to the 2^20 grid: the cell of depth d
// holding p, or with `nearest` the closest grid corner of depth d.
std::array<std::uint32_t, 3> pointToGrid(const OctreeCube& cube, const Vec3& p, int depth,
                                         bool nearest);
// World position of grid point g (2^20 grid, read at depth d) plus t cell widths per axis.
Vec3 gridPoint(const OctreeCube& cube, const std::array<std::uint32_t, 3>& g, int depth, float t);
// The cube around the sample positions (widest extent plus 1e-6); `fallback` when there are none.
OctreeCube boundingCube(const std::vector<MeshSample>& samples, const OctreeCube& fallback);

struct NodeKey {
  std::int64_t code;
  std::int32_t depth;

  bool operator==(const NodeKey& other) const {
    return code == other.code && depth == other.depth;
  }
  template <typename H>
  friend H AbslHashValue(H h, const NodeKey& key) {
    return H::combine(std::move(h), key.code, key.depth);
  }
};

// The samples sorted by the Morton code of their depth-20 cell, so a cell's samples form one range.
class SampleIndex {
 public:
  void build(const OctreeCube& cube, const std::vector<MeshSample>& samples);
  // Positions [begin, end) in `order` of the samples inside the cell.
  std::pair<std::uint32_t, std::uint32_t> range(const NodeKey& key) const;

  std::vector<std::uint32_t> order;
  std::vector<std::int64_t> codes;
};

struct NodeRecord {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool expand = false;
  // At most meshMinNodePoints samples.
  bool sparse = true;
  // Weighted mean of the truncated signed distances splatted into the cell.
  float value = 1.0f;
  float weight = 0.000001f;
  Vec3 meanNormal{0.0f, 0.0f, 0.0f};
  Vec3 meanPosition{0.0f, 0.0f, 0.0f};
  std::array<std::uint8_t, 3> meanColor{0, 0, 0};
};

// The truncated signed distance of one batch of samples on a sparse, balanced octree: positive in
// free space (towards the cameras), negative behind the surface. Rebuilt from scratch per mesh.
class SignedDistanceOctree {
 public:
  explicit SignedDistanceOctree(const odometry::SlamParameters& parameters);

  // Indexes the samples (borrowed until the next build) in `cube` and grows, balances and fills
  // the octree. Returns the deepest cell depth (at least 1).
  int build(const OctreeCube& cube, const std::vector<MeshSample>& samples);

  void buildNode(const NodeKey& key, bool recurse);
  void balanceOctree(std::vector<NodeKey> keys);
  void splat(const Vec3& point, float signedDistance, float weight);
  // The cells of depth d that share the corner, whether they exist or not (up to 8).
  std::vector<NodeKey> adjacentCells(std::int64_t cornerKey, int depth) const;
  float cornerValue(std::int64_t cornerKey, int depth);
  // A surface point and its normal (towards the cameras) near p.
  bool estimateSurface(const Vec3& p, Vec3& normalOut, Vec3& positionOut);
  bool fitLocalSurface(const Vec3& p, Vec3& positionOut, Vec3& normalOut, float width);

  float cellWidth(int depth) const;
  Vec3 cellCenter(const NodeKey& key) const;
  // The deepest existing cell holding p, or depth -1.
  NodeKey deepestCell(const Vec3& p) const;
  NodeKey cellAt(const Vec3& p, int depth) const;
  std::int64_t nearestCorner(const Vec3& p, int depth) const;

  const OctreeCube& cube() const { return cube_; }
  int maxDepth() const { return maxDepth_; }
  const std::vector<MeshSample>& samples() const { return *samples_; }
  const SampleIndex& index() const { return index_; }
  const absl::flat_hash_map<NodeKey, NodeRecord>& nodes() const { return nodes_; }
  const absl::flat_hash_map<std::int64_t, std::int32_t>& cornerDepths() const {
    return cornerDepths_;
  }

 private:
  const odometry::SlamParameters& parameters_;
  OctreeCube cube_;
  int maxDepth_ = 1;
  const std::vector<MeshSample>* samples_ = nullptr;
  SampleIndex index_;
  absl::flat_hash_map<NodeKey, NodeRecord> nodes_;
  absl::flat_hash_map<std::int64_t, std::int32_t> cornerDepths_;
  // Work area of fitLocalSurface.
  std::vector<std::uint32_t> collected_;
  std::vector<std::pair<float, std::uint32_t>> nearest_;
};

}  // namespace mapping

#endif
