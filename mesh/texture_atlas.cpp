/*
 * Packs key frame images into a grid of equal cells and produces the texture of a mesh from it.
 * keyFrameAtlas_ holds the images themselves; outputTexture_ starts each build as a copy of it,
 * made by beginBuild(), and then receives colour blocks and blended triangles. Blending reads from
 * the first and writes to the second, so finished triangles do not influence later ones. When
 * cells run out, grow() halves the cell size and keeps the cell numbers valid.
 */
#include "mesh/internal/texture_atlas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "util/errors.h"

namespace mapping {

namespace {

// A cell must hold at least one 2x2 colour block.
constexpr int kMinCellSize = 2;

}  // namespace

TextureAtlas::TextureAtlas(const odometry::SlamParameters& parameters) : parameters_(parameters) {}

// The first call sizes the grid from the image, which may be null only in later calls: a limit of
// 4096 and a longest side of 640 give 6 cells per side. Later calls shrink the whole atlas into
// its upper left quadrant, so 6 becomes 12. Returns false, with nothing changed, once cells would
// become too small.
bool TextureAtlas::grow(const cv::Mat* firstImage) {
  if (cellsPerSide_ == 0) {
    const int largest = std::max(firstImage->rows, firstImage->cols);
    util::checkConsistency(parameters_.meshMaxTextureSize > static_cast<unsigned>(largest), 1501);
    cellsPerSide_ = std::max(1, static_cast<int>(parameters_.meshMaxTextureSize) / largest);
    keyFrameAtlas_ = cv::Mat::zeros(firstImage->rows * cellsPerSide_,
                                    firstImage->cols * cellsPerSide_, CV_8UC3);
    outputTexture_ = keyFrameAtlas_.clone();
    return true;
  }
  if (keyFrameAtlas_.cols / (2 * cellsPerSide_) < kMinCellSize ||
      keyFrameAtlas_.rows / (2 * cellsPerSide_) < kMinCellSize) {
    return false;
  }
  cellsPerSide_ *= 2;
  scaleDivisor_ *= 2;
  outputTexture_.setTo(cv::Scalar::all(0));
  cv::Mat quadrant =
      outputTexture_(cv::Rect(0, 0, keyFrameAtlas_.cols / 2, keyFrameAtlas_.rows / 2));
  // The quadrant already has the requested size and type, so resize writes into outputTexture_
  // instead of allocating. After the swap outputTexture_ holds the old layout until beginBuild()
  // copies the new one.
  cv::resize(keyFrameAtlas_, quadrant, quadrant.size(), 0, 0, cv::INTER_LINEAR);
  std::swap(keyFrameAtlas_, outputTexture_);
  return true;
}

// Returns column and row of a cell. Cells are numbered in groups of base * base, where base is the
// grid side before any halving, and the group number is split into its even bits (x) and odd bits
// (y). Old cells thus keep their column and row when the grid doubles. With base 6, cell 80 is
// entry 8 of group 2, which gives {0 + 2, 6 + 1} = {2, 7}.
std::array<int, 2> TextureAtlas::cellOrigin(int cell) const {
  const int base = cellsPerSide_ / scaleDivisor_;
  const int group = cell / (base * base);
  const int rest = cell % (base * base);
  int gx = 0, gy = 0;
  for (int i = 0; i < 16 && (group >> (2 * i)) != 0; ++i) {
    gx |= ((group >> (2 * i)) & 1) << i;
    gy |= ((group >> (2 * i + 1)) & 1) << i;
  }
  return {base * gx + rest % base, base * gy + rest / base};
}

int TextureAtlas::cellOf(std::int32_t keyFrameId) const {
  const auto found = cellOfKeyFrame_.find(keyFrameId);
  return found == cellOfKeyFrame_.end() ? -1 : found->second;
}

bool TextureAtlas::addImage(std::int32_t keyFrameId, const quorlis::Bitmap& image) {
  // asOpenCV copies (and swaps red and blue) only colour images; the others are cloned here.
  cv::Mat copy = image.asOpenCV(true);
  if (copy.data == image.getDataRO()) copy = copy.clone();

  int cell;
  if (freeCells_.empty()) {
    // For the first image both sides are 0, so this condition also creates the atlas.
    if (usedCells_ >= cellsPerSide_ * cellsPerSide_ && !grow(&copy)) {
      std::fprintf(stderr,
                   "Quorlis WARN: texture atlas cells would be smaller than %d pixels, key frame "
                   "%d is not textured\n",
                   kMinCellSize, keyFrameId);
      return false;
    }
    cell = usedCells_++;
  } else {
    cell = freeCells_.back();
    freeCells_.pop_back();
  }
  cellOfKeyFrame_[keyFrameId] = cell;

  switch (copy.channels()) {
    case 3:
      bgrImage_ = copy;
      break;
    case 1:
      cv::cvtColor(copy, bgrImage_, cv::COLOR_GRAY2BGR);
      break;
    case 4:
      cv::cvtColor(copy, bgrImage_, cv::COLOR_BGRA2BGR);
      break;
    default:
      util::fail("invalid channels");
  }
  const std::array<int, 2> origin = cellOrigin(cell);
  cv::Mat target = keyFrameAtlas_(
      cv::Rect(cellWidth() * origin[0], cellHeight() * origin[1], cellWidth(), cellHeight()));
  // Images of another size than the cell are resized too, so the cell never keeps stale pixels.
  if (scaleDivisor_ < 2 && bgrImage_.size() == target.size()) {
    bgrImage_.copyTo(target);
  } else {
    cv::resize(bgrImage_, target, target.size(), 0, 0, cv::INTER_LINEAR);
  }
  return true;
}

// Only the cell number is released; the pixels stay until the cell is reused. usedCells_ is not
// lowered, since it counts the cells handed out so far, including the free ones.
void TextureAtlas::removeImage(std::int32_t keyFrameId) {
  const auto found = cellOfKeyFrame_.find(keyFrameId);
  if (found == cellOfKeyFrame_.end()) return;
  freeCells_.push_back(found->second);
  cellOfKeyFrame_.erase(found);
}

std::array<float, 2> TextureAtlas::atlasTexCoord(std::int32_t keyFrameId,
                                                 const std::array<float, 2>& st) const {
  if (keyFrameId == 0) return {0.0f, 0.0f};
  const std::array<int, 2> origin = cellOrigin(cellOfKeyFrame_.at(keyFrameId));
  const float cells = static_cast<float>(cellsPerSide_);
  return {(static_cast<float>(origin[0]) + st[0]) / cells,
          1.0f - (static_cast<float>(origin[1]) + (1.0f - st[1])) / cells};
}

std::array<std::uint8_t, 3> TextureAtlas::imageColor(std::int32_t keyFrameId,
                                                     const std::array<float, 2>& st) const {
  const std::array<float, 2> uv = atlasTexCoord(keyFrameId, st);
  // A coordinate of exactly 1 would land one pixel past the edge, hence the clamp.
  const int x = std::clamp(static_cast<int>(uv[0] * static_cast<float>(keyFrameAtlas_.cols)), 0,
                           keyFrameAtlas_.cols - 1);
  const int y =
      std::clamp(static_cast<int>((1.0f - uv[1]) * static_cast<float>(keyFrameAtlas_.rows)), 0,
                 keyFrameAtlas_.rows - 1);
  const cv::Vec3b& bgr = keyFrameAtlas_.at<cv::Vec3b>(y, x);
  return {bgr[2], bgr[1], bgr[0]};
}

void TextureAtlas::beginBuild() {
  colorCellOrdinal_ = 0;
  colorBlockCounter_ = 0;
  if (cellsPerSide_ != 0) keyFrameAtlas_.copyTo(outputTexture_);
}

// Grows at most once if the spare cells cannot hold `count` blocks. Doubling helps even a full
// grid: with 36 of 36 cells used, 108 of 144 are spare afterwards.
void TextureAtlas::reserveColorBlocks(std::int32_t count) {
  if (count == 0 || cellsPerSide_ == 0) return;
  const std::int64_t blocksPerSide = cellWidth() / 2;
  const std::int64_t cells = static_cast<std::int64_t>(freeCells_.size()) +
                             std::int64_t{cellsPerSide_} * cellsPerSide_ - usedCells_;
  if (blocksPerSide * blocksPerSide * cells < count) grow(nullptr);
}

// Stores the three vertex colours at the upper left, upper right and lower left pixel. The fourth
// pixel mixes the last two, because linear sampling inside the triangle reads it too: 5 and 7 give
// 2 + 4 = 6.
void TextureAtlas::paintColorBlock(cv::Mat& target, int x0, int y0,
                                   const std::array<std::array<std::uint8_t, 3>, 3>& colors) {
  for (int i = 0; i < 3; ++i) {
    const std::array<std::uint8_t, 3>& rgb = colors[i];
    target.at<cv::Vec3b>(y0 + i / 2, x0 + i % 2) = cv::Vec3b(rgb[2], rgb[1], rgb[0]);
  }
  const cv::Vec3b& right = target.at<cv::Vec3b>(y0, x0 + 1);
  const cv::Vec3b& below = target.at<cv::Vec3b>(y0 + 1, x0);
  cv::Vec3b mixed;
  for (int c = 0; c < 3; ++c) {
    // Each half rounded to nearest, ties to even.
    const float sum = std::nearbyint(right[c] * 0.5f) + std::nearbyint(below[c] * 0.5f);
    mixed[c] = cv::saturate_cast<std::uint8_t>(sum);
  }
  target.at<cv::Vec3b>(y0 + 1, x0 + 1) = mixed;
}

std::array<std::array<float, 2>, 3> TextureAtlas::addColorTriangle(
    const TextureCandidate& candidate) {
  const int blocksAcross = cellWidth() / 2;
  const int blocksDown = cellHeight() / 2;
  // The counter advances before use, so the first triangle of a build takes block 1; later cells
  // start at block 0.
  if (colorBlockCounter_ == blocksAcross * blocksDown - 1) {
    ++colorCellOrdinal_;
    colorBlockCounter_ = 0;
  } else {
    ++colorBlockCounter_;
  }
  const int freeCount = static_cast<int>(freeCells_.size());
  // Free cells are borrowed first, then those never handed out: with 2 free and 10 used cells,
  // ordinal 2 is cell 10. Nothing is marked as taken, as the blocks last only until the next
  // beginBuild().
  const int cell = colorCellOrdinal_ < freeCount ? freeCells_[colorCellOrdinal_]
                                                 : colorCellOrdinal_ + usedCells_ - freeCount;
  int x0 = 0, y0 = 0;
  if (cell < cellsPerSide_ * cellsPerSide_) {
    const std::array<int, 2> origin = cellOrigin(cell);
    x0 = cellWidth() * origin[0] + 2 * (colorBlockCounter_ % blocksAcross);
    y0 = cellHeight() * origin[1] + 2 * (colorBlockCounter_ / blocksAcross);
  }
  paintColorBlock(outputTexture_, x0, y0, candidate.vertexColors);
  std::array<std::array<float, 2>, 3> coordinates;
  const float width = static_cast<float>(outputTexture_.cols);
  const float height = static_cast<float>(outputTexture_.rows);
  for (int i = 0; i < 3; ++i) {
    const float x = static_cast<float>(x0 + i % 2), y = static_cast<float>(y0 + i / 2);
    // The half pixel aims at pixel centres, so sampling at a vertex returns its exact colour.
    coordinates[i] = {(x + 0.5f) / width, 1.0f - (y + 0.5f) / height};
  }
  return coordinates;
}

cv::Point2f TextureAtlas::atlasPixel(std::int32_t keyFrameId,
                                     const std::array<float, 2>& st) const {
  const std::array<float, 2> uv = atlasTexCoord(keyFrameId, st);
  const float width = static_cast<float>(outputTexture_.cols);
  const float height = static_cast<float>(outputTexture_.rows);
  const float x = std::min(width - 1.0f, std::max(0.0f, width * uv[0]));
  const float y = std::min(height - 1.0f, std::max(0.0f, (1.0f - uv[1]) * height - 1.0f));
  return {x, y};
}

void TextureAtlas::blendTriangle(const TextureCandidate& primary,
                                 const std::vector<TextureCandidate>& candidates) {
  if (cellsPerSide_ == 0 || outputTexture_.empty()) return;
  if (colorPatch_.empty()) colorPatch_.create(2, 2, CV_8UC3);
  std::vector<cv::Point2f> destination(3);
  for (int k = 0; k < 3; ++k) destination[k] = atlasPixel(primary.keyFrameId, primary.uv[k]);
  const cv::Rect area = cv::boundingRect(destination);
  if (area.width == 0 || area.height == 0) return;
  // The scratch images only ever grow, and smaller triangles use a view of their upper left part.
  if (patchWarp_.empty() || patchWarp_.rows < area.height || patchWarp_.cols < area.width) {
    const int rows = std::max(std::max(patchWarp_.rows, 1), area.height);
    const int cols = std::max(std::max(patchWarp_.cols, 1), area.width);
    patchWarp_ = cv::Mat(rows, cols, CV_8UC3);
    patchSum_ = patchWarp_.clone();
    patchMask_ = cv::Mat(rows, cols, CV_8UC3);
  }
  std::vector<cv::Point> maskTriangle(3);
  for (int k = 0; k < 3; ++k) {
    destination[k] -= cv::Point2f(static_cast<float>(area.x), static_cast<float>(area.y));
    maskTriangle[k] = cv::Point(static_cast<int>(destination[k].x),
                                static_cast<int>(destination[k].y));
  }
  const cv::Rect view(0, 0, area.width, area.height);
  cv::Mat warp = patchWarp_(view), sum = patchSum_(view), mask = patchMask_(view);
  sum.setTo(cv::Scalar::all(0));
  mask.setTo(cv::Scalar::all(0));
  cv::fillConvexPoly(mask, maskTriangle, cv::Scalar(1, 1, 1), cv::LINE_8, 0);

  const std::vector<cv::Point2f> unitTriangle{{0, 0}, {1, 0}, {0, 1}};
  for (const TextureCandidate& candidate : candidates) {
    paintColorBlock(colorPatch_, 0, 0, candidate.vertexColors);
    std::vector<cv::Point2f> source(3);
    for (int k = 0; k < 3; ++k) source[k] = atlasPixel(candidate.keyFrameId, candidate.uv[k]);
    const cv::Rect sourceArea = cv::boundingRect(source);
    if (sourceArea.width == 0 || sourceArea.height == 0) {
      std::fprintf(stderr, "Quorlis WARN: empty src rect\n");
      return;
    }
    for (cv::Point2f& point : source) {
      point -= cv::Point2f(static_cast<float>(sourceArea.x), static_cast<float>(sourceArea.y));
    }
    const bool colorOnly = candidate.colorOnly != 0;
    // A colour-only candidate maps the three vertex pixels of its 2x2 patch onto the triangle;
    // others map their crop of the atlas, with points relative to that crop.
    const cv::Mat transform =
        cv::getAffineTransform(colorOnly ? unitTriangle : source, destination);
    cv::warpAffine(colorOnly ? colorPatch_ : keyFrameAtlas_(sourceArea), warp, transform,
                   warp.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101, cv::Scalar::all(0));
    warp.convertTo(warp, -1, candidate.weight);
    cv::add(sum, warp, sum);
  }
  cv::Mat target = outputTexture_(area);
  sum.copyTo(target, mask);
}

}  // namespace mapping
