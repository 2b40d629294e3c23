/*
 * Assigns key frame images to mesh triangles and writes the texture coordinates that go with them.
 * registerKeyFrame() stores images, cameras and poses; chooseSources() then finds candidates
 * through the octree, lets the selector weigh them and stores the outcome as face records in
 * triangle order. emitTriangle() consumes those records with a cursor that only moves forward, so
 * it has to be called for each triangle in ascending order. finish() hands over the texture and
 * drops images that are no longer wanted. With texturing off there is neither atlas nor selector,
 * and triangles are judged by quality alone.
 */
#include "mesh/internal/texturization.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>

#include "mesh/mesh_data.h"

namespace mapping {

namespace {

using Matrix4 = std::array<std::array<float, 4>, 4>;

// Applies the upper three rows with an implied fourth coordinate of 1 and no perspective divide,
// so the matrix must be affine.
Vec3 transformPoint(const Matrix4& m, const Vec3& p) {
  Vec3 out;
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
  return out;
}

Matrix4 worldToCamera(const quorlis::CameraPose& pose) {
  const quorlis::Matrix4d cameraToWorld = pose.getCameraToWorldMatrix();
  Eigen::Matrix4f m;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) m(r, c) = static_cast<float>(cameraToWorld[r][c]);
  }
  // A singular pose gives non-finite entries here; makeCandidate() then computes a weight that
  // fails its test, and the key frame yields no candidate.
  const Eigen::Matrix4f inverse = m.inverse();
  Matrix4 out;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r][c] = inverse(r, c);
  }
  return out;
}

}  // namespace

// Appends the records of one triangle and returns how many colour blocks they need, 0 or 1.
// emitTriangle() expects the records of a triangle side by side and triangles in ascending order,
// so calls must follow that order.
int appendFaceTextures(std::size_t t, const std::vector<TextureCandidate>& candidates, bool blend,
                       bool vertexColorFallback,
                       const std::array<std::array<std::uint8_t, 3>, 3>& vertexColors,
                       std::vector<FaceTexture>& faceTextures) {
  if (candidates.empty()) {
    if (!vertexColorFallback) return 0;
    FaceTexture face{t, {}};
    face.candidate.vertexColors = vertexColors;
    face.candidate.colorOnly = 1;
    face.candidate.weight = 1.0f;
    faceTextures.push_back(face);
    return 1;
  }
  if (blend && !candidates.front().colorOnly) {
    float sum = 0.0f;
    for (const TextureCandidate& candidate : candidates) sum += candidate.weight;
    // Each candidate is copied, so the caller's list keeps its raw weights. Weights 0.6 and 0.2
    // sum to 0.8 and become 0.75 and 0.25; the lower bound on the divisor avoids dividing by zero.
    for (TextureCandidate candidate : candidates) {
      candidate.weight /= std::max(sum, 1e-10f);
      faceTextures.push_back({t, candidate});
    }
    return 0;
  }
  FaceTexture face{t, candidates.front()};
  face.candidate.weight = 1.0f;
  faceTextures.push_back(face);
  return 0;
}

Texturizer::Texturizer(const odometry::SlamParameters& parameters) : parameters_(parameters) {
  // Both objects exist or neither does, which is why other methods test just one of them.
  if (parameters.meshTexturing) {
    atlas_ = std::make_unique<TextureAtlas>(parameters);
    selector_ = std::make_unique<TextureSourceSelector>();
  }
}

void Texturizer::registerKeyFrame(const quorlis::mapping::KeyFrame& keyFrame) {
  const auto id = static_cast<std::int32_t>(keyFrame.id);
  const quorlis::mapping::FrameSet& frameSet = *keyFrame.frameSet;
  const std::shared_ptr<const quorlis::mapping::Frame>& color = frameSet.rgbFrame;
  if (atlas_ && color && color->image && color->cameraPose.camera) {
    // One size serves all key frames when pixels are tested and normalised, so the registered
    // images must share it.
    keyFrameImageWidth_ = color->image->getWidth();
    keyFrameImageHeight_ = color->image->getHeight();
    // The camera is stored only once the atlas has taken the image, so an entry in
    // cameraOfKeyFrame_ implies an image in the atlas. A repeated call does not add the image
    // again.
    if (!cameraOfKeyFrame_.count(id) && atlas_->addImage(id, *color->image)) {
      cameraOfKeyFrame_[id] = color->cameraPose.camera;
    }
  }
  // The pose is replaced on every call, so registering a key frame again updates its position
  // while its image stays.
  worldToCameraOfKeyFrame_[id] = worldToCamera(frameSet.primaryFrame->cameraPose);
}

// Key frames known only by their pose are left out.
std::vector<std::int32_t> Texturizer::registeredKeyFrames() const {
  std::vector<std::int32_t> ids;
  for (const auto& entry : cameraOfKeyFrame_) ids.push_back(entry.first);
  return ids;
}

// `point` must already be in the camera's coordinates, as no pose is applied. Returns 0 when the
// key frame has no image or the point falls outside it, and then leaves pixelOut untouched.
std::int32_t Texturizer::textureKeyFrameOf(std::int32_t keyFrameId, const quorlis::Vector3d& point,
                                           quorlis::PixelCoordinates* pixelOut) const {
  const auto camera = cameraOfKeyFrame_.find(keyFrameId);
  if (camera == cameraOfKeyFrame_.end()) return 0;
  quorlis::PixelCoordinates pixel;
  if (!camera->second->rayToPixel(point, pixel)) return 0;
  const bool inside = pixel.x >= 0 && pixel.x < static_cast<float>(keyFrameImageWidth_) &&
                      pixel.y >= 0 && pixel.y < static_cast<float>(keyFrameImageHeight_);
  if (!inside) return 0;
  if (pixelOut != nullptr) *pixelOut = pixel;
  return keyFrameId;
}

Vec3 Texturizer::imageColorAt(std::int32_t keyFrameId,
                              const quorlis::PixelCoordinates& pixel) const {
  // Pixel rows count downwards while v counts upwards: in an image 480 rows high, y = 120 gives v
  // = 0.75. The same flip is used for the uv in makeCandidate().
  const std::array<std::uint8_t, 3> rgb =
      atlas_->imageColor(keyFrameId, {pixel.x / static_cast<float>(keyFrameImageWidth_),
                                      1.0f - pixel.y / static_cast<float>(keyFrameImageHeight_)});
  return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f};
}

// Succeeds only if the triangle's centre is in front of the camera, the view has a positive weight
// and all three corners fall inside the image. On failure `candidate` may hold some uv values
// already and must be discarded.
bool Texturizer::makeCandidate(std::int32_t keyFrame, const std::array<Vec3, 3>& corners,
                               const Vec3& center, const Vec3& vertexNormal,
                               TextureCandidate& candidate) const {
  const auto pose = worldToCameraOfKeyFrame_.find(keyFrame);
  const auto camera = cameraOfKeyFrame_.find(keyFrame);
  if (pose == worldToCameraOfKeyFrame_.end() || camera == cameraOfKeyFrame_.end()) return false;
  const Matrix4& m = pose->second;
  const Vec3 q = transformPoint(m, center);
  if (q[2] < 0.0f) return false;
  const float d = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
  const Vec3 u{q[0] / d, q[1] / d, q[2] / d};
  float facing = 0.0f;
  for (int r = 0; r < 3; ++r) {
    const float rotated =
        m[r][0] * vertexNormal[0] + m[r][1] * vertexNormal[1] + m[r][2] * vertexNormal[2];
    // Sums to minus the dot product of the rotated normal and the viewing ray: 1 for a unit normal
    // pointing straight at the camera, negative for a surface turned away.
    facing -= rotated * u[r];
  }
  // Nearer, more frontal views of surfaces facing the camera weigh more.
  const auto weight = static_cast<float>((1.0 / (1.0 + d)) * facing * u[2]);
  // Written as a negation so that NaN is rejected too, for example when the centre coincides with
  // the camera and d is 0. A centre straight ahead at distance 1 with facing 1 weighs 0.5, and at
  // distance 3 it weighs 0.25.
  if (!(weight > 0.0f)) return false;
  for (int i = 0; i < 3; ++i) {
    const Vec3 p = transformPoint(m, corners[i]);
    quorlis::PixelCoordinates pixel;
    if (!camera->second->rayToPixel({p[0], p[1], p[2]}, pixel)) return false;
    if (!(pixel.x >= 0 && pixel.x < static_cast<float>(keyFrameImageWidth_) && pixel.y >= 0 &&
          pixel.y < static_cast<float>(keyFrameImageHeight_))) {
      return false;
    }
    candidate.uv[i] = {pixel.x / static_cast<float>(keyFrameImageWidth_),
                       1.0f - pixel.y / static_cast<float>(keyFrameImageHeight_)};
  }
  candidate.keyFrameId = keyFrame;
  candidate.colorOnly = 0;
  candidate.weight = weight;
  return true;
}

void Texturizer::chooseSources(SignedDistanceOctree& octree, const std::vector<Vec3>& positions,
                               const std::vector<std::array<std::size_t, 3>>& triangles,
                               const std::vector<VertexAttributes>& attributes) {
  // These are reset even without a selector, so neither the cursor nor the shared coordinate index
  // carries over into the next mesh.
  faceTextures_.clear();
  nextFaceTexture_ = 0;
  untexturedCoordinate_.reset();
  if (!selector_) return;
  selector_->clear();
  keyFramesOfCell_.clear();
  const std::vector<MeshSample>& samples = octree.samples();
  for (const auto& [key, node] : octree.nodes()) {
    absl::flat_hash_set<std::int32_t>& keyFrames = keyFramesOfCell_[key];
    for (std::uint32_t i = node.begin; i < node.end; ++i) {
      const std::int32_t id = samples[octree.index().order[i]].textureKeyFrameId;
      // An id of 0 means that the sample has no texture key frame.
      if (id != 0) keyFrames.insert(id);
    }
  }

  const float coarsest = parameters_.meshResolution * parameters_.meshTextureMaxCellScale;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const std::array<Vec3, 3> corners{positions[triangles[t][0]], positions[triangles[t][1]],
                                      positions[triangles[t][2]]};
    Vec3 center;
    for (int a = 0; a < 3; ++a) center[a] = (corners[0][a] + corners[1][a] + corners[2][a]) / 3.0f;
    const Vec3 normal = faceNormal(corners[0], corners[1], corners[2]);
    const Vec3& m = attributes[triangles[t][0]].normal;
    triangleCandidates_.clear();
    // Triangles whose face normal opposes the normal of their first vertex get no candidates and
    // go straight to the fallback.
    if (m[0] * normal[0] + m[1] * normal[1] + m[2] * normal[2] >= 0.0f) {
      // Searches from the finest depth to the coarsest and stops at the first that yields a
      // candidate, so key frames that sampled the surface close by are preferred over those of
      // larger cells.
      for (int depth = octree.maxDepth(); depth >= 0; --depth) {
        const std::int64_t corner = octree.nearestCorner(center, depth);
        const auto stored = octree.cornerDepths().find(corner);
        if (stored == octree.cornerDepths().end() || stored->second < depth) continue;
        candidateKeyFrames_.clear();
        for (const NodeKey& key : octree.adjacentCells(corner, depth)) {
          const auto found = keyFramesOfCell_.find(key);
          if (found != keyFramesOfCell_.end()) {
            candidateKeyFrames_.insert(found->second.begin(), found->second.end());
          }
        }
        // With the colour fallback on, cells wider than this limit are not used; the triangle then
        // takes its vertex colours instead of an image found far away.
        if (parameters_.meshVertexColorFallback && octree.cellWidth(depth) > coarsest) break;
        for (std::int32_t keyFrame : candidateKeyFrames_) {
          TextureCandidate candidate;
          if (makeCandidate(keyFrame, corners, center, m, candidate)) {
            triangleCandidates_.push_back(candidate);
          }
        }
        if (!triangleCandidates_.empty()) break;
      }
    }
    for (const TextureCandidate& candidate : triangleCandidates_) {
      selector_->addCandidate(static_cast<std::int32_t>(t), candidate);
    }
  }
  selector_->solve(triangles);

  std::int32_t colorBlocks = 0;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    // Read back after solving, because the selector may have reordered the list or emptied it.
    selector_->candidates(static_cast<std::int32_t>(t), triangleCandidates_);
    std::array<std::array<std::uint8_t, 3>, 3> colors;
    for (int i = 0; i < 3; ++i) colors[i] = attributes[triangles[t][i]].color;
    colorBlocks += appendFaceTextures(t, triangleCandidates_, parameters_.meshTextureBlend,
                                      parameters_.meshVertexColorFallback, colors, faceTextures_);
  }
  // The count includes triangles that emitTriangle() may still reject for quality, so it is an
  // upper bound on the blocks used.
  atlas_->reserveColorBlocks(colorBlocks);
  atlas_->beginBuild();
}

// Returns whether the triangle stays in the mesh. With an atlas, each true result adds one entry
// to texCoordIndices and one to faceTextured, so the caller must keep exactly those triangles to
// stay aligned.
bool Texturizer::emitTriangle(std::size_t t, float quality, MeshData& mesh) {
  if (!atlas_) return quality > parameters_.meshMinFaceQuality;
  const std::size_t first = nextFaceTexture_;
  // The cursor moves past this triangle's records before the quality test. If a rejected triangle
  // left its records behind, no later index would match them and the rest of the mesh would come
  // out untextured.
  while (nextFaceTexture_ < faceTextures_.size() &&
         faceTextures_[nextFaceTexture_].triangleIndex == t) {
    ++nextFaceTexture_;
  }
  if (!(quality > parameters_.meshMinFaceQuality)) return false;
  if (nextFaceTexture_ == first) {
    // No registered image sees the triangle: it stays in the mesh untextured, coloured by its
    // vertices, as the same mesh would have it without texturing.
    if (!untexturedCoordinate_) {
      untexturedCoordinate_ = static_cast<std::uint32_t>(mesh.texCoords.size());
      mesh.texCoords.push_back({0.0f, 0.0f});
    }
    // All untextured triangles of a mesh share this one coordinate.
    const std::uint32_t n = *untexturedCoordinate_;
    mesh.texCoordIndices.push_back({n, n, n});
    mesh.faceTextured.push_back(false);
    return true;
  }
  triangleCandidates_.clear();
  for (std::size_t i = first; i < nextFaceTexture_; ++i) {
    triangleCandidates_.push_back(faceTextures_[i].candidate);
  }
  // This refers into triangleCandidates_, so the vector must not change until blending is done.
  const TextureCandidate& primary = triangleCandidates_.front();
  std::array<std::array<float, 2>, 3> coordinates;
  if (primary.colorOnly) {
    coordinates = atlas_->addColorTriangle(primary);
  } else {
    for (int i = 0; i < 3; ++i) coordinates[i] = atlas_->atlasTexCoord(primary.keyFrameId, primary.uv[i]);
  }
  // Textured triangles do not share coordinates: with 10 already stored, this one uses 10, 11 and
  // 12.
  const auto n = static_cast<std::uint32_t>(mesh.texCoords.size());
  mesh.texCoords.insert(mesh.texCoords.end(), coordinates.begin(), coordinates.end());
  mesh.texCoordIndices.push_back({n, n + 1, n + 2});
  mesh.faceTextured.push_back(true);
  if (parameters_.meshTextureBlend && primary.keyFrameId != 0) {
    atlas_->blendTriangle(primary, triangleCandidates_);
  }
  return true;
}

void Texturizer::finish(const std::vector<quorlis::mapping::KeyFrame>& keyFrames, MeshData& mesh) {
  // Taken before any image is removed below, so the texture still matches the coordinates already
  // written.
  if (atlas_) mesh.texture = atlas_->currentTexture().clone();
  currentKeyFrames_.clear();
  for (const quorlis::mapping::KeyFrame& keyFrame : keyFrames) {
    currentKeyFrames_.insert(static_cast<std::int32_t>(keyFrame.id));
  }
  prunedKeyFrames_.clear();
  prunedKeyFrameSet_.clear();
  if (selector_) {
    // The product is truncated, so 25 key frames at a fraction of 0.5 allow 12. The base is all
    // key frames passed in, while the selector holds the limit against those that had candidates.
    const auto count = static_cast<std::int32_t>(static_cast<float>(keyFrames.size()) *
                                                 parameters_.meshTextureKeyFrameFraction);
    selector_->pruneKeyFrames(count, prunedKeyFrames_);
    prunedKeyFrameSet_.insert(prunedKeyFrames_.begin(), prunedKeyFrames_.end());
  }
  for (auto it = cameraOfKeyFrame_.begin(); it != cameraOfKeyFrame_.end();) {
    // A pruned key frame loses its image and camera but keeps its pose while it is current.
    // Registering it again offers its image to the atlas anew.
    if (!currentKeyFrames_.contains(it->first) || prunedKeyFrameSet_.contains(it->first)) {
      atlas_->removeImage(it->first);
      it = cameraOfKeyFrame_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = worldToCameraOfKeyFrame_.begin(); it != worldToCameraOfKeyFrame_.end();) {
    it = currentKeyFrames_.contains(it->first) ? std::next(it) : worldToCameraOfKeyFrame_.erase(it);
  }
}

}  // namespace mapping
