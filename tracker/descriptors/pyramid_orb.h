#ifndef QUORLIS_TRACKER_DESCRIPTORS_PYRAMID_ORB_H
#define QUORLIS_TRACKER_DESCRIPTORS_PYRAMID_ORB_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/descriptors/descriptor_computers.h"
#include "tracker/descriptors/keypoint_descriptors.h"

namespace odometry {
struct Parameters;
struct TrackerParameters;
}  // namespace odometry

namespace util {
class Bitmap;
}

namespace tracker {

class FastDetector;

// One point pair of a binary test: bit set when the first point is darker than the second.
struct OrbTestPair {
  std::int8_t x1, y1, x2, y2;
};

// The 256 point pairs (offsets from -13 to 12) of ORB's binary test on a 31-pixel patch, the same
// pairs in the same order as OpenCV's ORB.
const std::array<OrbTestPair, 256>& orbTestPattern();

// The image pyramid of the multi-level descriptor computer: `descriptorPyramidLevels` 8-bit
// levels, each `descriptorPyramidScale` times smaller than the one before (sizes rounded from
// width and height times 1, 1/scale, 1/scale^2, ...), allocated once at construction.
class DescriptorPyramid {
 public:
  DescriptorPyramid(int width, int height, const odometry::Parameters& parameters);
  virtual ~DescriptorPyramid();

  // Copies `image` into level 0 and resizes each further level from the one before (bilinear).
  // Without levels: std::out_of_range.
  virtual void build(const cv::Mat& image);
  virtual std::size_t levelCount() const { return levels_.size(); }
  // Level n; std::out_of_range when there is none.
  virtual const cv::Mat& level(std::size_t n) const { return levels_.at(n); }
  // A copy of level 0 with every smaller level pasted over its top-left corner, smallest last.
  virtual cv::Mat montage() const;

 private:
  std::vector<cv::Mat> levels_;
};

// The own multi-level binary descriptor (descriptor type 0): FAST corners on every level of an
// image pyramid with a budget per level, each oriented by the intensity centroid of a circular
// patch and described by ORB's 256 binary tests, rotated, on a Gaussian-blurred copy of its level.
// Keypoints of different levels within `descriptorMergeRadius` full-resolution pixels merge into
// one keypoint with one row per level; with merging off (the default) every corner of every level
// is its own keypoint, level 0 first. Rows are 32 bytes, tagged with the level and the angle;
// keypoints carry no response, size or angle.
//
// The budget of `maxFeatures` is split over the levels by their pixel counts; corners on a level
// keep `descriptorMinDistanceRatio` times its row count apart (at least 2 pixels). The per-level
// FAST detectors take the rest of their settings from the tracker group of the record.
//
// Made for one image size; reads `descriptorMergeRadius` and `descriptorPyramidScale` at every
// call, so the parameter record must outlive the computer. One thread at a time.
class PyramidOrbComputer : public DescriptorComputer {
 public:
  PyramidOrbComputer(int width, int height, int maxFeatures,
                     const odometry::Parameters& parameters);
  ~PyramidOrbComputer() override;

  PyramidOrbComputer(const PyramidOrbComputer&) = delete;
  PyramidOrbComputer& operator=(const PyramidOrbComputer&) = delete;

  // `image` must be 8-bit grey of the construction size, and a `mask` of the same size and type
  // (a corner is dropped where the mask is 0 at its full-resolution position); other inputs fail
  // with a message naming both sizes.
  void detectAndDescribe(const cv::Mat& image, KeypointDescriptors& out,
                         const cv::Mat* mask) override;
  // The pyramid montage of the last image.
  cv::Mat debugImage() override { return pyramid_->montage(); }

 private:
  static constexpr std::size_t kDescriptorBytes = 32;

  struct LevelRecord {
    cv::KeyPoint keypoint;  // at full resolution
    std::array<std::uint8_t, kDescriptorBytes> descriptor;
  };
  // A keypoint being merged from the levels, with its rows so far.
  struct MergeEntry {
    KeypointDescriptors::Keypoint keypoint;
    std::vector<KeypointDescriptors::RowAttributes> rows;
    std::vector<std::uint8_t> bytes;
  };

  float orientation(const cv::Mat& level, int x, int y) const;
  void describe(const cv::Mat& blurred, const cv::KeyPoint& keypoint,
                std::uint8_t* descriptor) const;
  void merge(float threshold);

  const odometry::Parameters* parameters_;
  std::unique_ptr<DescriptorPyramid> pyramid_;
  std::vector<std::shared_ptr<FastDetector>> levelDetectors_;
  // The detectors keep pointers into this list: it is filled once and never resized.
  std::vector<odometry::TrackerParameters> levelParameters_;
  // Half-width of each row of the circular orientation patch of radius 15.
  std::array<int, 16> patchHalfWidths_;
  // Holds every level's blur at its top-left, large enough for the largest level.
  cv::Mat blurred_;
  std::vector<cv::KeyPoint> levelKeypoints_;
  std::vector<cv::Point2f> corners_;
  const std::vector<cv::Point2f> existingPoints_;
  std::vector<LevelRecord> levelRecords_;
  // The first `mergedCount_` entries are in use; the rest keep their storage for later images.
  std::vector<MergeEntry> mergedEntries_;
  std::size_t mergedCount_ = 0;
  // Views of the levels handed to the detectors, rebound to the level pixels at every call.
  std::vector<std::unique_ptr<util::Bitmap>> levelBitmaps_;
  int width_;
  int height_;
};

}  // namespace tracker

#endif
