#ifndef QUORLIS_WRAPPERS_CALIBRATION_TARGETS_INTERNAL_TARGET_KINDS_H
#define QUORLIS_WRAPPERS_CALIBRATION_TARGETS_INTERNAL_TARGET_KINDS_H

// The five target kinds behind makeCalibrationPattern. Each maker reads its members from the
// pattern JSON in `stream` (cereal's JSON archive; a missing member or one of the wrong type
// throws) and lays out `pattern.corner_pos_3d`.

#include <cstdint>
#include <istream>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "wrappers/calibration/targets/calibration_pattern.h"

namespace rigcal {
namespace internal {

std::unique_ptr<AbstractCalibrationPattern> makeCheckerboard(std::istream& stream,
                                                             CalibrationPattern& pattern);
std::unique_ptr<AbstractCalibrationPattern> makeAprilGrid(std::istream& stream,
                                                          CalibrationPattern& pattern);
std::unique_ptr<AbstractCalibrationPattern> makeCircleGrid(std::istream& stream,
                                                           CalibrationPattern& pattern);
std::unique_ptr<AbstractCalibrationPattern> makeCustomTarget(std::istream& stream,
                                                             CalibrationPattern& pattern);
std::unique_ptr<AbstractCalibrationPattern> makeExternalCheckerboard(std::istream& stream,
                                                                     CalibrationPattern& pattern);

// The 8-bit image whose every pixel is the most significant byte of `image`'s pixel (the
// datasets store 8-bit grey values shifted left by 8, so this restores them exactly).
cv::Mat mostSignificantBytes(const ManagedImage<std::uint16_t>& image);

// A count member of the pattern file (columns, rows): refused unless positive.
int checkedCount(const char* member, int value);
// The number of corners of a grid of `columns` x `rows` cells with `perCell` corners each,
// refused when it does not fit an int corner id.
int checkedCornerCount(int columns, int rows, int perCell);

// Checkerboard geometry shared by the checkerboard and the externally detected checkerboard:
// corner r x columns + c at (c x colSpacing, r x rowSpacing, 0).
void layOutCheckerboard(int columns, int rows, double rowSpacing, double colSpacing,
                        Vec4dList& corners);
// One row of ids per row of corners.
std::vector<std::vector<int>> checkerboardRows(int columns, int rows);

}  // namespace internal
}  // namespace rigcal

#endif
