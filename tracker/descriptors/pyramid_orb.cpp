/*
 * Finds FAST corners on the levels of an image pyramid and turns each into a rotated 256-bit
 * binary descriptor, optionally merging corners that lie close together. Construction fixes the
 * level sizes, budgets and detectors; each detectAndDescribe call then rebuilds the pyramid and,
 * level by level, detects, filters, orients on the sharp pixels, describes on the blurred ones and
 * merges. Coordinates stay in level pixels until the descriptor is computed and are scaled to full
 * resolution just before merging. The steps pass their results through shared member buffers, so
 * their order matters and calls must not overlap.
 */
#include "tracker/descriptors/pyramid_orb.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tracker/blocks/feature_detector.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

// Radius of the orientation patch, and the distance from the border that keeps both the patch and
// the rotated test pattern inside the level.
constexpr int kPatchRadius = 15;
// The farthest pattern point, (-13, -13), is about 18.38 pixels from the centre, so under rotation
// a rounded offset reaches at most 18 pixels; the orientation patch needs 15.
constexpr int kBorder = 19;
constexpr float kDegreesToRadians = 0.017453292f;

// Generated from OpenCV's ORB test pattern for a 31-pixel patch (bit_pattern_31_): x1 y1 x2 y2.
constexpr std::array<OrbTestPair, 256> kOrbTestPattern = {{
    {8, -3, 9, 5},       {4, 2, 7, -12},      {-11, 9, -8, 2},     {7, -12, 12, -13},
    {2, -13, 2, 12},     {1, -7, 1, 6},       {-2, -10, -2, -4},   {-13, -13, -11, -8},
    {-13, -3, -12, -9},  {10, 4, 11, 9},      {-13, -8, -8, -9},   {-11, 7, -9, 12},
    {7, 7, 12, 6},       {-4, -5, -3, 0},     {-13, 2, -12, -3},   {-9, 0, -7, 5},
    {12, -6, 12, -1},    {-3, 6, -2, 12},     {-6, -13, -4, -8},   {11, -13, 12, -8},
    {4, 7, 5, 1},        {5, -3, 10, -3},     {3, -7, 6, 12},      {-8, -7, -6, -2},
    {-2, 11, -1, -10},   {-13, 12, -8, 10},   {-7, 3, -5, -3},     {-4, 2, -3, 7},
    {-10, -12, -6, 11},  {5, -12, 6, -7},     {5, -6, 7, -1},      {1, 0, 4, -5},
    {9, 11, 11, -13},    {4, 7, 4, 12},       {2, -1, 4, 4},       {-4, -12, -2, 7},
    {-8, -5, -7, -10},   {4, 11, 9, 12},      {0, -8, 1, -13},     {-13, -2, -8, 2},
    {-3, -2, -2, 3},     {-6, 9, -4, -9},     {8, 12, 10, 7},      {0, 9, 1, 3},
    {7, -5, 11, -10},    {-13, -6, -11, 0},   {10, 7, 12, 1},      {-6, -3, -6, 12},
    {10, -9, 12, -4},    {-13, 8, -8, -12},   {-13, 0, -8, -4},    {3, 3, 7, 8},
    {5, 7, 10, -7},      {-1, 7, 1, -12},     {3, -10, 5, 6},      {2, -4, 3, -10},
    {-13, 0, -13, 5},    {-13, -7, -12, 12},  {-13, 3, -11, 8},    {-7, 12, -4, 7},
    {6, -10, 12, 8},     {-9, -1, -7, -6},    {-2, -5, 0, 12},     {-12, 5, -7, 5},
    {3, -10, 8, -13},    {-7, -7, -4, 5},     {-3, -2, -1, -7},    {2, 9, 5, -11},
    {-11, -13, -5, -13}, {-1, 6, 0, -1},      {5, -3, 5, 2},       {-4, -13, -4, 12},
    {-9, -6, -9, 6},     {-12, -10, -8, -4},  {10, 2, 12, -3},     {7, 12, 12, 12},
    {-7, -13, -6, 5},    {-4, 9, -3, 4},      {7, -1, 12, 2},      {-7, 6, -5, 1},
    {-13, 11, -12, 5},   {-3, 7, -2, -6},     {7, -8, 12, -7},     {-13, -7, -11, -12},
    {1, -3, 12, 12},     {2, -6, 3, 0},       {-4, 3, -2, -13},    {-1, -13, 1, 9},
    {7, 1, 8, -6},       {1, -1, 3, 12},      {9, 1, 12, 6},       {-1, -9, -1, 3},
    {-13, -13, -10, 5},  {7, 7, 10, 12},      {12, -5, 12, 9},     {6, 3, 7, 11},
    {5, -13, 6, 10},     {2, -12, 2, 3},      {3, 8, 4, -6},       {2, 6, 12, -13},
    {9, -12, 10, 3},     {-8, 4, -7, 9},      {-11, 12, -4, -6},   {1, 12, 2, -8},
    {6, -9, 7, -4},      {2, 3, 3, -2},       {6, 3, 11, 0},       {3, -3, 8, -8},
    {7, 8, 9, 3},        {-11, -5, -6, -4},   {-10, 11, -5, 10},   {-5, -8, -3, 12},
    {-10, 5, -9, 0},     {8, -1, 12, -6},     {4, -6, 6, -11},     {-10, 12, -8, 7},
    {4, -2, 6, 7},       {-2, 0, -2, 12},     {-5, -8, -5, 2},     {7, -6, 10, 12},
    {-9, -13, -8, -8},   {-5, -13, -5, -2},   {8, -8, 9, -13},     {-9, -11, -9, 0},
    {1, -8, 1, -2},      {7, -4, 9, 1},       {-2, 1, -1, -4},     {11, -6, 12, -11},
    {-12, -9, -6, 4},    {3, 7, 7, 12},       {5, 5, 10, 8},       {0, -4, 2, 8},
    {-9, 12, -5, -13},   {0, 7, 2, 12},       {-1, 2, 1, 7},       {5, 11, 7, -9},
    {3, 5, 6, -8},       {-13, -4, -8, 9},    {-5, 9, -3, -3},     {-4, -7, -3, -12},
    {6, 5, 8, 0},        {-7, 6, -6, 12},     {-13, 6, -5, -2},    {1, -10, 3, 10},
    {4, 1, 8, -4},       {-2, -2, 2, -13},    {2, -12, 12, 12},    {-2, -13, 0, -6},
    {4, 1, 9, 3},        {-6, -10, -3, -5},   {-3, -13, -1, 1},    {7, 5, 12, -11},
    {4, -2, 5, -7},      {-13, 9, -9, -5},    {7, 1, 8, 6},        {7, -8, 7, 6},
    {-7, -4, -7, 1},     {-8, 11, -7, -8},    {-13, 6, -12, -8},   {2, 4, 3, 9},
    {10, -5, 12, 3},     {-6, -5, -6, 7},     {8, -3, 9, -8},      {2, -12, 2, 8},
    {-11, -2, -10, 3},   {-12, -13, -7, -9},  {-11, 0, -10, -5},   {5, -3, 11, 8},
    {-2, -13, -1, 12},   {-1, -8, 0, 9},      {-13, -11, -12, -5}, {-10, -2, -10, 11},
    {-3, 9, -2, -13},    {2, -3, 3, 2},       {-9, -13, -4, 0},    {-4, 6, -3, -10},
    {-4, 12, -2, -7},    {-6, -11, -4, 9},    {6, -3, 6, 11},      {-13, 11, -5, 5},
    {11, 11, 12, 6},     {7, -5, 12, -2},     {-1, 12, 0, 7},      {-4, -8, -3, -2},
    {-7, 1, -6, 7},      {-13, -12, -8, -13}, {-7, -2, -6, -8},    {-8, 5, -6, -9},
    {-5, -1, -4, 5},     {-13, 7, -8, 10},    {1, 5, 5, -13},      {1, 0, 10, -13},
    {9, 12, 10, -1},     {5, -8, 10, -9},     {-1, 11, 1, -13},    {-9, -3, -6, 2},
    {-1, -10, 1, 12},    {-13, 1, -8, -10},   {8, -11, 10, -6},    {2, -13, 3, -6},
    {7, -13, 12, -9},    {-10, -10, -5, -7},  {-10, -8, -8, -13},  {4, -6, 8, 5},
    {3, 12, 8, -13},     {-4, 2, -3, -3},     {5, -13, 10, -12},   {4, -13, 5, -1},
    {-9, 9, -4, 3},      {0, 3, 3, -9},       {-12, 1, -6, 1},     {3, 2, 4, -8},
    {-10, -10, -10, 9},  {8, -13, 12, 12},    {-8, -12, -6, -5},   {2, 2, 3, 7},
    {10, 6, 11, -8},     {6, 8, 8, -12},      {-7, 10, -6, 5},     {-3, -9, -3, 9},
    {-1, -13, -1, 5},    {-3, -7, -3, 4},     {-8, -2, -8, 3},     {4, 2, 12, 12},
    {2, -5, 3, 11},      {6, -9, 11, -13},    {3, -1, 7, 12},      {11, -1, 12, 4},
    {-3, 0, -3, 6},      {4, -11, 4, 12},     {2, -4, 2, 1},       {-10, -6, -8, 1},
    {-13, 7, -11, 1},    {-13, 12, -11, -13}, {6, 0, 11, -13},     {0, -1, 1, 4},
    {-13, 3, -9, -2},    {-9, 8, -6, -3},     {-13, -6, -8, -2},   {5, -9, 8, 10},
    {2, 7, 3, -9},       {-1, -6, -1, -1},    {9, 5, 11, -2},      {11, -3, 12, -8},
    {3, 0, 3, 5},        {-1, 4, 0, 10},      {3, -6, 4, 5},       {-13, 0, -10, 5},
    {5, 8, 12, 11},      {8, 9, 9, -6},       {7, -4, 8, -12},     {-10, 4, -10, 9},
    {7, 3, 12, 4},       {9, -7, 10, -2},     {7, 0, 12, -2},      {-1, -6, 0, -11},
}};

// Half-widths of the rows 0 to 15 of the circular patch: rounded circle radii on the first rows,
// then mirrored about the diagonal so that the patch is symmetric.
std::array<int, 16> circularPatchHalfWidths() {
  // The result is 15 15 15 15 14 14 14 13 13 12 11 10 9 8 6 3 for rows 0 to 15.
  std::array<int, 16> halfWidths{};
  const int radiusSquared = kPatchRadius * kPatchRadius;
  // Rounded circle: row 4 gives sqrt(225 - 16) = 14.46, so 14; row 11 gives sqrt(104) = 10.2, so
  // 10.
  for (int v = 0; v <= 11; ++v) {
    halfWidths[v] =
        static_cast<int>(std::lround(std::sqrt(static_cast<double>(radiusSquared - v * v))));
  }
  // Each outer row takes the last row index of the next run of equal half-widths. Rows 0 to 3
  // share width 15, so row 15 gets 3; rows 4 to 6 share 14, so row 14 gets 6. Row 11 is written a
  // second time, again with 10.
  for (int v = kPatchRadius, j = 0; v >= 11; --v) {
    while (halfWidths[j] == halfWidths[j + 1]) ++j;
    halfWidths[v] = j;
    ++j;
  }
  return halfWidths;
}

// Rounds half up, toward zero after the shift: -1.4 gives 0, and -3 gives -2.
int shiftAndTruncate(double value) { return static_cast<int>(value + 0.5); }

}  // namespace

const std::array<OrbTestPair, 256>& orbTestPattern() { return kOrbTestPattern; }

DescriptorPyramid::DescriptorPyramid(int width, int height,
                                     const odometry::Parameters& parameters) {
  const std::uint32_t count = parameters.slam.descriptorPyramidLevels;
  const double scaleFactor = parameters.slam.descriptorPyramidScale;
  levels_.reserve(count);
  double scale = 1.0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each size is derived from the full size, not from the rounded level before, so rounding
    // errors do not add up. For 640x480 and factor 1.2 the levels are 640x480, 533x400, 444x333
    // and so on.
    const int columns = shiftAndTruncate(width * scale);
    const int rows = shiftAndTruncate(height * scale);
    levels_.emplace_back(rows, columns, CV_8UC1, cv::Scalar(0));
    scale /= scaleFactor;
  }
}

DescriptorPyramid::~DescriptorPyramid() = default;

void DescriptorPyramid::build(const cv::Mat& image) {
  // The input already has the size and type of level 0, so the copy reuses the buffer allocated at
  // construction; the resizes below likewise write into their existing levels.
  image.copyTo(levels_.at(0));
  for (std::size_t i = 1; i < levels_.size(); ++i) {
    cv::resize(levels_[i - 1], levels_[i], levels_[i].size(), 0.0, 0.0, cv::INTER_LINEAR);
  }
}

cv::Mat DescriptorPyramid::montage() const {
  // A deep copy is needed: a plain cv::Mat assignment would share pixels, and the pasting would
  // then overwrite level 0 itself.
  cv::Mat out = levels_.at(0).clone();
  for (std::size_t i = 1; i < levels_.size(); ++i) {
    // The rectangle is a view into the montage with the size of the level, so copyTo writes into
    // the montage's pixels instead of allocating. The level has to fit inside level 0, otherwise
    // OpenCV rejects the rectangle.
    levels_[i].copyTo(out(cv::Rect(0, 0, levels_[i].cols, levels_[i].rows)));
  }
  return out;
}

PyramidOrbComputer::PyramidOrbComputer(int width, int height, int maxFeatures,
                                       const odometry::Parameters& parameters)
    : parameters_(&parameters),
      pyramid_(std::make_unique<DescriptorPyramid>(width, height, parameters)),
      patchHalfWidths_(circularPatchHalfWidths()),
      width_(width),
      height_(height) {
  const std::size_t count = pyramid_->levelCount();
  std::int64_t pixels = 0;
  for (std::size_t i = 0; i < count; ++i) pixels += pyramid_->level(i).total();
  // Spreads the budget evenly over all pixels of the pyramid, so each level's share follows its
  // area.
  const float featuresPerPixel = static_cast<float>(maxFeatures) / static_cast<float>(pixels);

  // Every level gets its own copy of the tracker settings, since the budget differs per level.
  // Later changes to the tracker group of the record do not reach these copies.
  levelParameters_.assign(count, parameters.tracker);
  for (odometry::TrackerParameters& level : levelParameters_) {
    level.featureDistanceFactor = parameters.slam.descriptorMinDistanceRatio;
  }
  // The smaller levels get their share of the budget, level 0 the remainder.
  levelDetectors_.resize(count);
  int budgetOfOtherLevels = 0;
  // Runs from the smallest level down to 0, so that the shares of all others are known when level
  // 0 takes the rest. With levels of 640x480 and 320x240 and 1003 features, level 1 gets 200.6
  // truncated to 200 and level 0 gets 803. The condition tests before it decrements, which lets
  // the unsigned index stop after 0.
  for (std::size_t i = count; i-- > 0;) {
    const cv::Mat& level = pyramid_->level(i);
    int budget = maxFeatures - budgetOfOtherLevels;
    if (i > 0) {
      budget = static_cast<int>(static_cast<float>(level.cols) * featuresPerPixel *
                                static_cast<float>(level.rows));
      budgetOfOtherLevels += budget;
    }
    levelParameters_[i].maxFeaturesPerImage = budget;
    levelDetectors_[i] =
        FastDetector::create(level.cols, level.rows, levelParameters_[i], nullptr, 0);
  }
  for (std::size_t i = 0; i < count; ++i) levelBitmaps_.push_back(util::Bitmap::createEmpty());
  cv::Size largest(0, 0);
  for (std::size_t i = 0; i < count; ++i) {
    largest.width = std::max(largest.width, pyramid_->level(i).cols);
    largest.height = std::max(largest.height, pyramid_->level(i).rows);
  }
  blurred_.create(largest, CV_8UC1);
}

// Defined here because the header only forward-declares util::Bitmap, and destroying the
// unique_ptrs to it needs the complete type.
PyramidOrbComputer::~PyramidOrbComputer() = default;

void PyramidOrbComputer::detectAndDescribe(const cv::Mat& image, KeypointDescriptors& out,
                                           const cv::Mat* mask) {
  const auto checkInput = [&](const cv::Mat& input, const char* what) {
    if (input.type() != CV_8UC1 || input.cols != width_ || input.rows != height_) {
      util::fail("descriptor computer for 8-bit grey %dx%d images got a %dx%d %s of OpenCV type %d",
                 width_, height_, input.cols, input.rows, what, input.type());
    }
  };
  // Both inputs are checked before the pyramid, the output or the merge state is touched.
  checkInput(image, "image");
  if (mask != nullptr) checkInput(*mask, "mask");

  pyramid_->build(image);
  out.clear();
  mergedCount_ = 0;
  const float mergeRadius = parameters_->slam.descriptorMergeRadius;
  // Squared so that merge can compare squared distances without a root: a radius of 3 gives 9. A
  // radius of zero or less gives 0, which turns merging off.
  const float mergeThreshold = mergeRadius > 0.0f ? mergeRadius * mergeRadius : 0.0f;
  // The level sizes were derived from this factor at construction, so keypoints map back to the
  // right full-resolution position only while the record still holds the same value.
  const double scaleFactor = parameters_->slam.descriptorPyramidScale;

  for (std::size_t levelIndex = 0; levelIndex < pyramid_->levelCount(); ++levelIndex) {
    const cv::Mat& level = pyramid_->level(levelIndex);
    const int octave = static_cast<int>(levelIndex);
    // Minimum corner distance in pixels of this level: 480 rows with a factor of 0.02 give 9.6,
    // rounded to 10, while 100 rows with 0.01 give 1, raised to 2.
    const int radius = std::max(
        2, shiftAndTruncate(level.rows * levelParameters_[levelIndex].featureDistanceFactor));
    util::Bitmap& bitmap = *levelBitmaps_[levelIndex];
    bitmap.setDataReference(level.cols, level.rows, 1, util::datatype::UINT8, level.data,
                            static_cast<int>(level.step));
    // existingPoints_ is constant and empty, so the detector is given no earlier points to work
    // around.
    levelDetectors_[levelIndex]->detectInBitmap(bitmap, corners_, existingPoints_, radius, nullptr);

    // Factor from level pixels to full resolution: 1 on level 0, and 1.2 squared = 1.44 on level 2
    // with a factor of 1.2.
    const float scale = static_cast<float>(std::pow(scaleFactor, static_cast<double>(octave)));
    levelKeypoints_.clear();
    for (const cv::Point2f& corner : corners_) {
      const int x = shiftAndTruncate(corner.x);
      const int y = shiftAndTruncate(corner.y);
      // Tested on the same rounded pixel that orientation and describe use as their centre;
      // neither checks bounds itself. On a level 640 columns wide, x may run from 19 to 620. A
      // level with fewer than 39 rows or columns yields no keypoints.
      if (x < kBorder || x > level.cols - kBorder - 1 || y < kBorder ||
          y > level.rows - kBorder - 1) {
        continue;
      }
      // The mask covers the full-resolution image.
      if (mask != nullptr) {
        // The scaled position is truncated: 100.7 at scale 1.2 becomes column 120. Only the upper
        // end needs clamping, since the border test has already excluded small and negative
        // coordinates.
        const int maskX = std::min(static_cast<int>(corner.x * scale), mask->cols - 1);
        const int maskY = std::min(static_cast<int>(corner.y * scale), mask->rows - 1);
        if (mask->at<std::uint8_t>(maskY, maskX) == 0) continue;
      }
      // Keeps the subpixel corner in level coordinates, while the angle is measured around the
      // rounded pixel. Size and response are left at 0.
      levelKeypoints_.emplace_back(corner, 0.0f, orientation(level, x, y), 0.0f, octave, -1);
    }
    // Skips the blur for a level without keypoints. levelRecords_ may still hold an earlier
    // level's records then, so merge must be skipped as well or they would be added twice.
    if (levelKeypoints_.empty()) continue;

    // Into the top-left of the buffer: a level-sized matrix of its own would be reallocated for
    // every level of every image.
    cv::Mat blurred = blurred_(cv::Rect(0, 0, level.cols, level.rows));
    // The destination already has the level's size and type, so the blur lands in the shared
    // buffer. The level itself stays sharp for montage and for the next build's comparison-free
    // rewrite.
    cv::GaussianBlur(level, blurred, cv::Size(7, 7), 2.0, 2.0, cv::BORDER_REFLECT_101);
    levelRecords_.resize(levelKeypoints_.size());
    for (std::size_t k = 0; k < levelKeypoints_.size(); ++k) {
      LevelRecord& record = levelRecords_[k];
      // Must see the keypoint in level coordinates, as it indexes the level's pixels; only the
      // copy in the record is scaled afterwards. With scale 1.44, x = 100 becomes 144.
      describe(blurred, levelKeypoints_[k], record.descriptor.data());
      record.keypoint = levelKeypoints_[k];
      record.keypoint.pt.x *= scale;
      record.keypoint.pt.y *= scale;
    }
    merge(mergeThreshold);
  }

  // Entries come out in the order they were started, so level 0 leads. Row r of an entry occupies
  // bytes 32r to 32r + 31, which pairs it with its octave and angle.
  for (std::size_t e = 0; e < mergedCount_; ++e) {
    const MergeEntry& entry = mergedEntries_[e];
    out.addKeypoint(entry.keypoint);
    for (std::size_t row = 0; row < entry.rows.size(); ++row) {
      out.addDescriptor(entry.bytes.data() + row * kDescriptorBytes, kDescriptorBytes,
                        entry.rows[row].octave, entry.rows[row].angle);
    }
  }
}

// Intensity centroid of the circular patch around (x, y), as an angle in degrees.
float PyramidOrbComputer::orientation(const cv::Mat& level, int x, int y) const {
  const std::uint8_t* center = level.ptr<std::uint8_t>(y) + x;
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(level.step);
  int m10 = 0;
  // The centre row has v = 0, so it adds to the horizontal moment only and has no mirrored
  // partner.
  for (int u = -kPatchRadius; u <= kPatchRadius; ++u) m10 += u * center[u];
  int m01 = 0;
  // Rows v below and v above have the same half-width and are handled together: their difference
  // feeds the vertical moment, their sum the horizontal one. The totals stay in the low millions,
  // well within int.
  for (int v = 1; v <= kPatchRadius; ++v) {
    const std::uint8_t* below = center + v * step;
    const std::uint8_t* above = center - v * step;
    const int halfWidth = patchHalfWidths_[v];
    int rowSum = 0;
    for (int u = -halfWidth; u <= halfWidth; ++u) {
      rowSum += below[u] - above[u];
      m10 += u * (below[u] + above[u]);
    }
    m01 += v * rowSum;
  }
  // Image y grows downwards, so a patch that is brighter below its centre gives 90 degrees. A
  // uniform patch has both moments 0 and gets angle 0.
  return cv::fastAtan2(static_cast<float>(m01), static_cast<float>(m10));
}

// The 256 binary tests of the pattern rotated by the keypoint's angle, on the blurred level.
void PyramidOrbComputer::describe(const cv::Mat& blurred, const cv::KeyPoint& keypoint,
                                  std::uint8_t* descriptor) const {
  const float angle = keypoint.angle * kDegreesToRadians;
  const float sine = std::sin(angle);
  const float cosine = std::cos(angle);
  // Rounds exactly as the border test did, so every rotated offset stays inside the level.
  const std::uint8_t* center =
      blurred.ptr<std::uint8_t>(shiftAndTruncate(keypoint.pt.y)) + shiftAndTruncate(keypoint.pt.x);
  const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(blurred.step);
  // Rotates a pattern point and turns it into a pointer offset. At 90 degrees, (8, -3) becomes
  // column 3, row 8. Row and column are rounded separately before the multiplication by the step,
  // since a fractional row would otherwise shift the column.
  const auto offset = [&](int px, int py) {
    const float x = static_cast<float>(px);
    const float y = static_cast<float>(py);
    const float column = x * cosine - y * sine;
    const float row = x * sine + y * cosine;
    return shiftAndTruncate(row) * step + shiftAndTruncate(column);
  };
  for (std::size_t i = 0; i < kDescriptorBytes; ++i) {
    unsigned byte = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      const OrbTestPair& pair = kOrbTestPattern[8 * i + bit];
      // Without a branch: the outcome of a test is unpredictable.
      const unsigned darker = center[offset(pair.x1, pair.y1)] < center[offset(pair.x2, pair.y2)];
      // Test 8i + bit goes to that bit of byte i, lowest bit first: test 10 is bit 2 of byte 1.
      // Equal intensities give 0. Descriptors are comparable only while this order stays the same.
      byte |= darker << bit;
    }
    descriptor[i] = static_cast<std::uint8_t>(byte);
  }
}

// Adds the level's records to the merged entries: each joins the nearest entry closer than the
// threshold (squared pixels), else starts an entry of its own at its position.
void PyramidOrbComputer::merge(float threshold) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  for (const LevelRecord& record : levelRecords_) {
    const float x = record.keypoint.pt.x;
    const float y = record.keypoint.pt.y;
    std::size_t target = kNone;
    // With merging off the search is skipped and each record starts its own entry.
    if (threshold > 0.0f) {
      float best = 1e10f;
      std::size_t bestIndex = kNone;
      // Also covers entries started by earlier records of the same level, because mergedCount_
      // grows during the outer loop. On equal distances the earlier entry wins.
      for (std::size_t e = 0; e < mergedCount_; ++e) {
        const float dx = x - mergedEntries_[e].keypoint.x;
        const float dy = y - mergedEntries_[e].keypoint.y;
        const float distance = dx * dx + dy * dy;
        if (distance < best) {
          best = distance;
          bestIndex = e;
        }
      }
      // The comparison is strict: with threshold 9, an offset of (2, 2) has squared distance 8 and
      // joins, while (3, 0) has 9 and does not.
      if (bestIndex != kNone && best < threshold) target = bestIndex;
    }
    if (target == kNone) {
      // Grows the list only when no entry from an earlier image is left to reuse.
      if (mergedCount_ == mergedEntries_.size()) mergedEntries_.emplace_back();
      target = mergedCount_++;
      MergeEntry& entry = mergedEntries_[target];
      // A reused entry still holds an earlier image's data, so everything is reset; clearing the
      // vectors keeps their capacity.
      entry.keypoint = KeypointDescriptors::Keypoint();
      entry.keypoint.x = x;
      entry.keypoint.y = y;
      entry.rows.clear();
      entry.bytes.clear();
    }
    // Taken after the possible emplace_back, which can move the entries. The entry keeps the
    // position of its first record; joining records add rows without shifting it.
    MergeEntry& entry = mergedEntries_[target];
    // Rows and bytes grow together, keeping 32 bytes per row, which the output loop relies on.
    entry.rows.push_back({record.keypoint.octave, record.keypoint.angle});
    entry.bytes.insert(entry.bytes.end(), record.descriptor.begin(), record.descriptor.end());
  }
}

}  // namespace tracker
