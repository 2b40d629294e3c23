#ifndef QUORLIS_MESH_INTERNAL_TEXTURIZATION_H
#define QUORLIS_MESH_INTERNAL_TEXTURIZATION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "mesh/internal/mesh_post_processing.h"
#include "mesh/internal/signed_distance_octree.h"
#include "mesh/internal/texture_atlas.h"
#include "mesh/internal/texture_source_selector.h"
#include "parameters/parameters.h"
#include "quorlis/mapping.h"

namespace mapping {

struct MeshData;

// One texture source of a triangle: a triangle has none, one or (blended) several in a row.
struct FaceTexture {
  std::size_t triangleIndex;
  TextureCandidate candidate;
};

// Appends the face textures of triangle t from its selected candidates (best first): with none, a
// colour block of the vertex colours (only with `vertexColorFallback`); with `blend` and an image
// candidate first, every candidate with the weights scaled to sum 1; otherwise the first alone
// with weight 1. Returns the number of colour blocks appended.
int appendFaceTextures(std::size_t t, const std::vector<TextureCandidate>& candidates, bool blend,
                       bool vertexColorFallback,
                       const std::array<std::array<std::uint8_t, 3>, 3>& vertexColors,
                       std::vector<FaceTexture>& faceTextures);

// The texture steps of a mesh build. With meshTexturing it owns the texture atlas and the source
// selector: it registers the key frames' colour images, marks which samples a registered image
// sees, chooses the key frames for every triangle (best first, optionally blended), gives emitted
// triangles their texture coordinates and, after the build, prunes rarely used key frames from
// the atlas. Without texturing it only follows the key frames' poses.
class Texturizer {
 public:
  explicit Texturizer(const odometry::SlamParameters& parameters);

  bool enabled() const { return atlas_ != nullptr; }
  // Registers the key frame's colour image and camera (once per key frame) and its pose.
  void registerKeyFrame(const quorlis::mapping::KeyFrame& keyFrame);
  // The key frame when its registered image sees the point (primary-camera coordinates), else 0;
  // when it does, `pixel` (if given) receives the point's pixel in that image.
  std::int32_t textureKeyFrameOf(std::int32_t keyFrameId, const quorlis::Vector3d& point,
                                 quorlis::PixelCoordinates* pixel = nullptr) const;
  // The colour in [0, 1] of a pixel of a registered key frame's image, as the atlas holds it.
  Vec3 imageColorAt(std::int32_t keyFrameId, const quorlis::PixelCoordinates& pixel) const;
  bool hasColorData() const { return !cameraOfKeyFrame_.empty(); }
  // The key frames whose images are in the atlas, ascending.
  std::vector<std::int32_t> registeredKeyFrames() const;
  const TextureAtlas* atlas() const { return atlas_.get(); }

  // Chooses the texture sources of every triangle; before the faces are emitted.
  void chooseSources(SignedDistanceOctree& octree, const std::vector<Vec3>& positions,
                     const std::vector<std::array<std::size_t, 3>>& triangles,
                     const std::vector<VertexAttributes>& attributes);
  // Whether triangle t (called in ascending order) is emitted: by the quality rule, as without
  // texturing. An emitted triangle that some registered image sees gets texture coordinates of its
  // own into the atlas; one that none sees is marked untextured and shares a placeholder
  // coordinate (the OBJ file writes it without texture coordinates, in a material without a
  // texture, so its vertex colours show).
  bool emitTriangle(std::size_t t, float quality, MeshData& mesh);
  // The texture image and the atlas clean-up against the key frames of the batch.
  void finish(const std::vector<quorlis::mapping::KeyFrame>& keyFrames, MeshData& mesh);

 private:
  // A candidate of key frame k for the triangle, or false.
  bool makeCandidate(std::int32_t keyFrame, const std::array<Vec3, 3>& corners, const Vec3& center,
                     const Vec3& vertexNormal, TextureCandidate& candidate) const;

  const odometry::SlamParameters& parameters_;
  std::unique_ptr<TextureAtlas> atlas_;
  std::unique_ptr<TextureSourceSelector> selector_;
  int keyFrameImageWidth_ = 0;
  int keyFrameImageHeight_ = 0;
  std::map<std::int32_t, std::shared_ptr<const quorlis::Camera>> cameraOfKeyFrame_;
  // Row-major world-to-camera matrices.
  std::map<std::int32_t, std::array<std::array<float, 4>, 4>> worldToCameraOfKeyFrame_;
  absl::flat_hash_map<NodeKey, absl::flat_hash_set<std::int32_t>> keyFramesOfCell_;
  std::vector<TextureCandidate> triangleCandidates_;
  absl::flat_hash_set<std::int32_t> candidateKeyFrames_;
  std::vector<FaceTexture> faceTextures_;
  std::size_t nextFaceTexture_ = 0;
  // The placeholder coordinate of the untextured triangles of the current mesh, once there is one.
  std::optional<std::uint32_t> untexturedCoordinate_;
  absl::btree_set<std::int32_t> currentKeyFrames_;
  std::vector<std::int32_t> prunedKeyFrames_;
  absl::flat_hash_set<std::int32_t> prunedKeyFrameSet_;
};

}  // namespace mapping

#endif
