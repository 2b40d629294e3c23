#ifndef QUORLIS_WRAPPERS_CALIBRATION_TARGETS_INTERNAL_TAG_OUTLINE_H
#define QUORLIS_WRAPPERS_CALIBRATION_TARGETS_INTERNAL_TAG_OUTLINE_H

// The outer corners of a tag's black square, measured again from the image edges of its sides.
//
// On an AprilGrid each tag's corners touch the small black squares at the gap crossings. The
// tag library traces the outline of the dark region, which there runs on around those squares,
// so its corners can lie several pixels out along the tag's diagonal, farther than a sub-pixel
// corner search can bring them back. The sides themselves, away from the corners, border only
// white gap and are measured cleanly.

#include <array>

#include <opencv2/core.hpp>

namespace rigcal {
namespace internal {

// Replaces `corners` (CV_8UC1 `grey`, pixel centres at whole numbers, in outline order) by the
// intersections of lines fitted to the dark-to-bright edge points found across each side near
// that corner. Returns false and leaves `corners` unchanged when a side shows too few edge points
// or a corner would move implausibly far.
bool refitTagOutline(const cv::Mat& grey, std::array<cv::Point2f, 4>& corners);

}  // namespace internal
}  // namespace rigcal

#endif
