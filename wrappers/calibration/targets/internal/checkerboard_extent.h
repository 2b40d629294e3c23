#ifndef QUORLIS_WRAPPERS_CALIBRATION_TARGETS_INTERNAL_CHECKERBOARD_EXTENT_H
#define QUORLIS_WRAPPERS_CALIBRATION_TARGETS_INTERNAL_CHECKERBOARD_EXTENT_H

// Whether a found checkerboard grid is the whole board. The chessboard finder also finds a
// smaller grid inside a larger board; which of the board's corners it took then changes from
// image to image, so that its corner ids name different board corners in different images.

#include <vector>

#include <opencv2/core.hpp>

namespace rigcal {
namespace internal {

// True when the grid of `corners` (columns x rows inner corners, row after row, as the
// chessboard finder returns them) continues past one of its four sides in `grey`: one square
// beyond most of that side's corners there is another corner where four squares meet, dark and
// light crosswise, with at least half the contrast of the side's own corners. At a board's real
// edge the squares of the outer ring meet the margin instead, which is one shade.
bool gridContinuesPastASide(const cv::Mat& grey, const std::vector<cv::Point2f>& corners,
                            int columns, int rows);

}  // namespace internal
}  // namespace rigcal

#endif
