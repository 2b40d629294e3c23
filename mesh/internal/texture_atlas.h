#ifndef QUORLIS_MESH_INTERNAL_TEXTURE_ATLAS_H
#define QUORLIS_MESH_INTERNAL_TEXTURE_ATLAS_H

#include <array>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <opencv2/core.hpp>

#include "mesh/internal/texture_source_selector.h"
#include "parameters/parameters.h"
#include "quorlis/bitmap.h"

namespace mapping {

// The key-frame images that texture a mesh, packed into a square grid of equal cells of one fixed
// 8-bit BGR image. The first image fixes the cell size (meshMaxTextureSize / its larger side cells
// per side); when the grid is full it doubles its cells per side and halves every stored image, so
// the image never grows. Cell indices keep their place: after a growth the old grid fills the
// top-left quadrant and new cells follow in groups in Z order.
//
// Per build it makes the output texture: a copy of the packed images with 2x2 colour blocks for
// vertex-coloured triangles and blended patches for triangles textured from several key frames.
//
// Not thread-safe.
class TextureAtlas {
 public:
  explicit TextureAtlas(const odometry::SlamParameters& parameters);

  // Gives the key frame a cell and copies its image there (resized to the cell when it differs).
  // Returns false, with a warning, when the grid would have to grow to cells below 2 pixels: the
  // key frame then has no cell. Throws for an image with 2 or more than 4 channels ("invalid
  // channels") and, for the first image, when it is not smaller than meshMaxTextureSize.
  bool addImage(std::int32_t keyFrameId, const quorlis::Bitmap& image);
  // Gives the cell back (its pixels stay until another image takes it); unknown ids are ignored.
  void removeImage(std::int32_t keyFrameId);
  // The atlas coordinate of an image coordinate (s, t) of the key frame, both with v up; (0, 0)
  // for id 0. Throws std::out_of_range for a key frame without a cell.
  std::array<float, 2> atlasTexCoord(std::int32_t keyFrameId, const std::array<float, 2>& st) const;
  // Red, green and blue of the stored image at an image coordinate (s, t) of the key frame.
  // Throws std::out_of_range for a key frame without a cell.
  std::array<std::uint8_t, 3> imageColor(std::int32_t keyFrameId,
                                         const std::array<float, 2>& st) const;

  void beginBuild();
  // Grows once when the free cells are estimated too few for `count` colour blocks.
  void reserveColorBlocks(std::int32_t count);
  // Redraws the primary's triangle in the output texture as the weighted sum of the candidates'
  // triangles (weights summing to 1).
  void blendTriangle(const TextureCandidate& primary, const std::vector<TextureCandidate>& candidates);
  // Paints the next 2x2 colour block from the three vertex colours and returns the texture
  // coordinates of its first three pixels' centres.
  std::array<std::array<float, 2>, 3> addColorTriangle(const TextureCandidate& candidate);
  const cv::Mat& currentTexture() const { return outputTexture_; }

  int cellsPerSide() const { return cellsPerSide_; }
  // Column and row (in cells) of a cell index.
  std::array<int, 2> cellOrigin(int cell) const;
  // The cell of a key frame, or -1.
  int cellOf(std::int32_t keyFrameId) const;

 private:
  // False when a growth would make cells narrower or lower than 2 pixels.
  bool grow(const cv::Mat* firstImage);
  int cellWidth() const { return keyFrameAtlas_.cols / cellsPerSide_; }
  int cellHeight() const { return keyFrameAtlas_.rows / cellsPerSide_; }
  // The atlas pixel of a key frame's image coordinate, clamped into the image.
  cv::Point2f atlasPixel(std::int32_t keyFrameId, const std::array<float, 2>& st) const;
  // Paints three colours at (0,0), (1,0), (0,1) of `block` and their mix at (1,1).
  static void paintColorBlock(cv::Mat& target, int x0, int y0,
                              const std::array<std::array<std::uint8_t, 3>, 3>& colors);

  const odometry::SlamParameters& parameters_;
  int scaleDivisor_ = 1;
  int cellsPerSide_ = 0;
  int usedCells_ = 0;
  absl::flat_hash_map<std::int32_t, std::int32_t> cellOfKeyFrame_;
  std::vector<std::int32_t> freeCells_;
  cv::Mat keyFrameAtlas_;
  cv::Mat outputTexture_;
  int colorCellOrdinal_ = 0;
  int colorBlockCounter_ = 0;
  cv::Mat bgrImage_;
  cv::Mat colorPatch_;
  cv::Mat patchWarp_, patchSum_, patchMask_;
};

}  // namespace mapping

#endif
