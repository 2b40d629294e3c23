/*
 * Runs a batch of key frames through fixed, separately timed stages: samples, signed distance
 * octree, splats, mesh extraction, post-processing and texturing. The stages hand data on through
 * members: `samples_` feeds `octree_`, the mesher reads the octree back through the traverser
 * callbacks and fills `meshInfo_`, and `emitMesh` turns that into the caller's record. Reordering
 * them would let a stage read the previous batch's state. The texturizer runs alongside, from key
 * frame registration while sampling to the texture image at the end.
 */
#include "mesh/mesh_builder.h"

#include <cstdio>
#include <random>

#include "mesh/internal/mesh_post_processing.h"
#include "mesh/internal/mesh_samples.h"
#include "mesh/internal/sample_splatting.h"
#include "mesh/internal/signed_distance_octree.h"
#include "mesh/internal/texturization.h"
#include "mesh/mesh_data.h"
#include "util/profiler.h"

namespace mapping {

namespace {

constexpr const char* kProfilerGroup = "mesh";

using RootInfo = meshOctree::Octree<float>::RootInfo;
using Voxel = meshOctree::Octree<float>::Voxel;

class MeshBuilderImpl : public MeshBuilder {
 public:
  explicit MeshBuilderImpl(const odometry::SlamParameters& parameters)
      : parameters_(parameters), random_(0), octree_(parameters), texturizer_(parameters) {}

  void buildMesh(const std::vector<quorlis::mapping::KeyFrame>& keyFrames,
                 MeshData& mesh) override;
  const RootInfo& root() override { return rootInfo_; }
  float isoValue(const std::array<float, 3>& point) override;
  bool shouldExpand(const Voxel& voxel, const std::array<float, 8>& cornerValues) override;

 private:
  void splatSamples();
  void emitMesh(MeshData& mesh);

  const odometry::SlamParameters& parameters_;
  // Seeded with a constant at construction and not reseeded in `buildMesh`.
  std::mt19937 random_;
  // A unit cube at the origin until the first batch reaches the octree stage; an early return from
  // `buildMesh` leaves the value of the batch before.
  RootInfo rootInfo_{{0.0f, 0.0f, 0.0f}, 1.0f, 1};
  // Carries over between batches: `boundingCube` receives the last cube together with the new
  // samples.
  OctreeCube octreeCube_;
  std::vector<MeshSample> samples_;
  SignedDistanceOctree octree_;
  Texturizer texturizer_;
  meshOctree::MeshInfo<float> meshInfo_;
  // This and `attributes_` are refilled per batch; being members, they keep their capacity.
  NeighbourLists neighbours_;
  std::vector<VertexAttributes> attributes_;
};

void MeshBuilderImpl::splatSamples() {
  const auto splat = [this](const Vec3& point, float signedDistance, float weight) {
    octree_.splat(point, signedDistance, weight);
  };
  for (const MeshSample& sample : samples_) {
    const NodeKey cell = octree_.deepestCell(sample.position);
    // A sample whose deepest cell is the root is splatted with width 0, not with the root's width.
    const float width = cell.depth > 0 ? octree_.cellWidth(cell.depth) : 0.0f;
    splatSample(sample, width, parameters_, random_, splat);
  }
}

// Vertices keep the mesher's numbering, so triangle corners index `positions`, `attributes_` and
// the mesh colours alike. Dropping a triangle therefore leaves its vertices in place and needs no
// renumbering.
void MeshBuilderImpl::emitMesh(MeshData& mesh) {
  const std::vector<std::array<std::size_t, 3>>& triangles = meshInfo_.triangles;
  std::vector<Vec3> positions;
  {
    const auto timer =
        util::startTimer(util::reconstructionProfiler, "post-processing", kProfilerGroup);
    neighbours_.build(triangles, meshInfo_.vertices.size());
    // Smoothing precedes the attribute loop because normals and colours are looked up at the final
    // positions.
    positions = smoothVertices(octree_, neighbours_, meshInfo_.vertices);
    mesh.clear();
    attributes_.clear();
    attributes_.reserve(positions.size());
    for (const Vec3& p : positions) {
      mesh.positions.push_back(p);
      attributes_.push_back(vertexAttributes(octree_, parameters_.meshResolution, p));
      const std::array<std::uint8_t, 3>& color = attributes_.back().color;
      // Red goes into the lowest byte: (255, 128, 0) becomes 0x0080FF.
      mesh.colors.pushRgb(color[0] | color[1] << 8 | color[2] << 16);
    }
  }
  {
    const auto timer = util::startTimer(util::reconstructionProfiler, "texturing", kProfilerGroup);
    // Needs the finished attributes, and must precede the `emitTriangle` calls, which refer to
    // triangles by their index in this same list.
    texturizer_.chooseSources(octree_, positions, triangles, attributes_);
  }
  const auto timer = util::startTimer(util::reconstructionProfiler, "faces", kProfilerGroup);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const std::array<std::size_t, 3>& corners = triangles[t];
    const Vec3 normal = faceNormal(positions[corners[0]], positions[corners[1]],
                                   positions[corners[2]]);
    const float quality = faceQuality(
        {&attributes_[corners[0]], &attributes_[corners[1]], &attributes_[corners[2]]}, normal);
    // A rejected triangle is skipped before anything below is appended, so normals, indices and
    // quality stay parallel. `t` counts extracted triangles, not the emitted ones.
    if (!texturizer_.emitTriangle(t, quality, mesh)) continue;
    // Taken before the push, so it is the index of the new normal. The three corners share it: the
    // third emitted face gets {2, 2, 2}.
    const auto n = static_cast<std::uint32_t>(mesh.normals.size());
    mesh.normals.push_back(normal);
    const std::array<std::uint32_t, 3> indices{static_cast<std::uint32_t>(corners[0]),
                                               static_cast<std::uint32_t>(corners[1]),
                                               static_cast<std::uint32_t>(corners[2])};
    mesh.triangles.push_back(indices);
    mesh.normalIndices.push_back({n, n, n});
    // One colour was pushed per position in the same order, so the position indices serve for
    // colours too.
    mesh.colorIndices.push_back(indices);
    mesh.faceQuality.push_back(quality);
  }
}

void MeshBuilderImpl::buildMesh(const std::vector<quorlis::mapping::KeyFrame>& keyFrames,
                                MeshData& mesh) {
  if (util::reconstructionProfiler) util::reconstructionProfiler->nextFrame();
  // Cleared ahead of the early returns, so an empty batch or missing colour data cannot leave an
  // older mesh in the record.
  mesh.clear();
  if (keyFrames.empty()) return;
  {
    const auto timer = util::startTimer(util::reconstructionProfiler, "samples", kProfilerGroup);
    samples_.clear();
    for (const quorlis::mapping::KeyFrame& keyFrame : keyFrames) {
      gatherSamples(keyFrame, parameters_, texturizer_, samples_);
    }
  }
  // Can be asked only after the loop above, since gathering is what registers the key frames with
  // the texturizer.
  if (texturizer_.enabled() && !texturizer_.hasColorData()) {
    std::fprintf(stderr, "Quorlis WARN: no color data for texturization\n");
    return;
  }
  {
    const auto timer = util::startTimer(util::reconstructionProfiler, "octree", kProfilerGroup);
    octreeCube_ = boundingCube(samples_, octreeCube_);
    const int maxDepth = octree_.build(octreeCube_, samples_);
    // Must be set before the mesher runs, as `root()` hands it this cube and depth.
    rootInfo_ = {octreeCube_.center, octreeCube_.width, maxDepth};
  }
  {
    const auto timer = util::startTimer(util::reconstructionProfiler, "splats", kProfilerGroup);
    splatSamples();
  }
  {
    const auto timer = util::startTimer(util::reconstructionProfiler, "mesher", kProfilerGroup);
    meshOctree::buildMesh<float>(*this, meshInfo_);
  }
  emitMesh(mesh);
  const auto timer = util::startTimer(util::reconstructionProfiler, "texture image", kProfilerGroup);
  texturizer_.finish(keyFrames, mesh);
}

// Snaps the point to the finest grid to get the corner's key, then evaluates the corner at the
// depth stored for it. An unknown corner yields a positive value, so two such neighbours have no
// zero crossing between them.
float MeshBuilderImpl::isoValue(const std::array<float, 3>& point) {
  const std::int64_t corner = octree_.nearestCorner(point, kGridDepth);
  const auto stored = octree_.cornerDepths().find(corner);
  if (stored == octree_.cornerDepths().end()) {
    std::fprintf(stderr, "Quorlis WARN: should not happen (vertex not found)\n");
    return 1.0f;
  }
  return octree_.cornerValue(corner, stored->second);
}

bool MeshBuilderImpl::shouldExpand(const Voxel& voxel, const std::array<float, 8>&) {
  // Node keys hold positions on the finest grid, so the voxel index is scaled up: two levels above
  // `kGridDepth`, index (3, 0, 1) becomes (12, 0, 4). A cell and its first child then share a
  // Morton code, and the depth in the key tells them apart.
  const int shift = kGridDepth - voxel.depth;
  const NodeKey key{morton(static_cast<std::uint32_t>(voxel.index[0] << shift),
                           static_cast<std::uint32_t>(voxel.index[1] << shift),
                           static_cast<std::uint32_t>(voxel.index[2] << shift)),
                    voxel.depth};
  const auto found = octree_.nodes().find(key);
  if (found == octree_.nodes().end()) {
    std::fprintf(stderr, "Quorlis WARN: should not happen\n");
    return false;
  }
  // The decision was stored with the node beforehand; the corner values the mesher offers are not
  // used.
  return found->second.expand;
}

}  // namespace

std::unique_ptr<MeshBuilder> MeshBuilder::create(const odometry::SlamParameters& parameters) {
  return std::make_unique<MeshBuilderImpl>(parameters);
}

}  // namespace mapping
