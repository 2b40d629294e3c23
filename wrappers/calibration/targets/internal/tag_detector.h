#ifndef QUORLIS_WRAPPERS_CALIBRATION_TARGETS_INTERNAL_TAG_DETECTOR_H
#define QUORLIS_WRAPPERS_CALIBRATION_TARGETS_INTERNAL_TAG_DETECTOR_H

// AprilTags in an 8-bit image, through the AprilTag library, for tags whose black border is
// wider than the library's own family descriptions assume.

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "wrappers/calibration/targets/april_grid_tag_detector.h"

namespace rigcal {
namespace internal {

struct DetectedTag {
  // The read code is within one bit of the matched code.
  bool good = false;
  int id = -1;
  int bit_errors = 0;
  // Outer corners of the black square: lower left, lower right, upper right, upper left (the
  // tag held upright), in pixels with pixel centres at whole numbers.
  std::array<cv::Point2f, 4> corners;
  // Pixels: the sum of the four side lengths between the corners.
  float observed_perimeter = 0.0f;
};

class TagDetector {
 public:
  // Tags of `family` (whose bit layout must be tag36h11's) with a black border of
  // `borderCells` cells around the data cells; at most one bit error is corrected.
  TagDetector(const TagFamily& family, int borderCells);
  ~TagDetector();
  TagDetector(const TagDetector&) = delete;
  TagDetector& operator=(const TagDetector&) = delete;

  // Every good tag in `grey` (CV_8UC1), found in passes at several decimations, each physical
  // tag reported once with its outline measured again (tag_outline.h), in no particular order.
  std::vector<DetectedTag> extractTags(const cv::Mat& grey) const;

 private:
  struct Library;
  std::unique_ptr<Library> library_;
};

}  // namespace internal
}  // namespace rigcal

#endif
