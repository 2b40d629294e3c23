/*
 * Finds tags in a grey image, discards those that are unreliable, off the board or near the
 * border, and then refines the remaining corners. A corner's refinement shift decides whether it
 * is filed as good or bad. Filtering comes before the minimum count and duplicate checks, so a
 * discarded tag affects neither.
 */
#include "wrappers/calibration/targets/april_grid_tag_detector.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "wrappers/calibration/targets/internal/tag_detector.h"
#include "wrappers/calibration/targets/internal/target_kinds.h"

namespace rigcal {
namespace {

// The refinement radius: 0.075 of the mean side length less one pixel, at least 2 pixels.
constexpr double kRadiusPerSide = 0.075;
// The floor applies to tags with a mean side below 40 pixels, where 0.075 · 40 - 1 = 2.
constexpr double kMinRadius = 2.0;

bool outsideMargin(const internal::DetectedTag& tag, double margin, double width,
                   double height) {
  for (const cv::Point2f& corner : tag.corners) {
    const double x = corner.x;
    const double y = corner.y;
    // At margin 4 and width 640, x from 4 to 636 inclusive is kept. One corner outside drops the
    // whole tag.
    if (x < margin || x > width - margin || y < margin || y > height - margin) return true;
  }
  return false;
}

}  // namespace

// Members initialise in declaration order, so tag_family and tag_border_cells must stay declared
// before detector, whose construction uses both.
AprilGridTagDetector::AprilGridTagDetector(int tag_count)
    : tag_family(tag36h11Family()),
      detector(std::make_shared<internal::TagDetector>(tag_family, tag_border_cells)),
      tag_count(tag_count) {}

AprilGridTagDetector::~AprilGridTagDetector() = default;

void AprilGridTagDetector::detectGridCorners(const ManagedImage<std::uint16_t>& image,
                                             CalibCornerData& good, CalibCornerData& bad) const {
  // Cleared first so that the early returns below leave both lists empty.
  good.clear();
  bad.clear();
  const cv::Mat grey = internal::mostSignificantBytes(image);
  std::vector<internal::DetectedTag> tags = detector->extractTags(grey);

  const double width = static_cast<double>(image.width);
  const double height = static_cast<double>(image.height);
  tags.erase(std::remove_if(tags.begin(), tags.end(),
                            [&](const internal::DetectedTag& tag) {
                              return !tag.good || tag.id >= tag_count ||
                                     outsideMargin(tag, border_margin, width, height);
                            }),
             tags.end());
  if (tags.size() < min_tag_count) return;
  std::stable_sort(tags.begin(), tags.end(),
                   [](const internal::DetectedTag& a, const internal::DetectedTag& b) {
                     return a.id < b.id;
                   });
  // Sorting has put equal ids side by side, so comparing neighbours finds every duplicate. One
  // duplicate discards the whole image, as nothing tells which tag belongs to the board.
  for (std::size_t i = 1; i < tags.size(); ++i) {
    if (tags[i].id == tags[i - 1].id) {
      std::cerr << "Wild Apriltag detected. Hide them!" << std::endl;
      return;
    }
  }

  const double limitCap = max_refine_shift * max_refine_shift;
  for (const internal::DetectedTag& tag : tags) {
    // A perimeter of 400 is a mean side of 100 and gives 7.5 - 1 = 6.5 pixels.
    const double radius =
        std::max(kMinRadius, tag.observed_perimeter * 0.25 * kRadiusPerSide - 1.0);
    std::vector<cv::Point2f> corners(tag.corners.begin(), tag.corners.end());
    if (refine_corners) {
      // OpenCV takes half the window size: radius 6.5 becomes 8, a window of 17 x 17 pixels.
      const int halfWindow = static_cast<int>(std::ceil(radius + 1.0));
      cv::cornerSubPix(
          grey, corners, cv::Size(halfWindow, halfWindow), cv::Size(-1, -1),
          cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01));
    }
    // Compared as squares to avoid a root. A cap of 3 lowers the limit for radius 6.5 from 42.25
    // to 9, yet the radius recorded with the corner stays 6.5.
    const double limit = limitCap > 0 ? std::min(radius * radius, limitCap) : radius * radius;
    for (int j = 0; j < 4; ++j) {
      const double x = corners[j].x;
      const double y = corners[j].y;
      const double dx = x - tag.corners[j].x;
      const double dy = y - tag.corners[j].y;
      const double shiftSquared = dx * dx + dy * dy;
      // A shift that is not a number fails the comparison and counts as too large.
      CalibCornerData& record = shiftSquared <= limit ? good : bad;
      record.append(Eigen::Vector2d(x, y), 4 * tag.id + j, radius);
    }
  }
}

}  // namespace rigcal
