/*
 * Turns a JSON description of a calibration board into a target object and the board's corner
 * positions. The text is kept by the pattern, searched for a word that selects the kind, checked
 * by a depth-limited reader and then parsed again by the chosen target's own factory. Helpers
 * shared by the targets follow: image conversion, size checks and checkerboard layout.
 */
#include "wrappers/calibration/targets/calibration_pattern.h"

#include <climits>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "util/document_reading.h"
#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/targets/internal/target_kinds.h"

namespace rigcal {

struct CalibrationPattern::Private {
  std::string json_text;
};

AbstractCalibrationPattern::~AbstractCalibrationPattern() = default;

// The text has to be stored before the call, which reads it back through json_text(). The returned
// target is dropped here; the call serves to fill this pattern's corner data, and an exception
// from it leaves no pattern constructed.
CalibrationPattern::CalibrationPattern(const std::string& json_text)
    : private_(new Private{json_text}) {
  makeCalibrationPattern(*this);
}

CalibrationPattern::~CalibrationPattern() = default;

const std::string& CalibrationPattern::json_text() const { return private_->json_text; }

namespace {

enum class TargetKind { kCheckerboard, kCustom, kExternalCheckerboard, kAprilGrid, kCircleGrid };

// A case-sensitive search of the raw text, so keys and values count alike.
bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// The first kind word found decides, in this order; a custom file that mentions
// "checkerboard" anywhere is thus read as a checkerboard.
bool chooseKind(const std::string& text, TargetKind& kind) {
  if (contains(text, "checkerboard")) {
    kind = TargetKind::kCheckerboard;
  } else if (contains(text, "custom")) {
    kind = TargetKind::kCustom;
  } else if (contains(text, "ext_checker")) {
    kind = TargetKind::kExternalCheckerboard;
  } else if (contains(text, "aprilgrid") || contains(text, "tagCols")) {
    kind = TargetKind::kAprilGrid;
  } else if (contains(text, "circlegrid")) {
    kind = TargetKind::kCircleGrid;
  } else {
    // Leaves kind unset, so the caller must not use it after a false result.
    return false;
  }
  return true;
}

}  // namespace

// Can be called again on an existing pattern to obtain the target object; for an AprilGrid this
// writes the same corners into the pattern once more. Unknown kinds and failed checks end in an
// exception, not in a null pointer.
std::unique_ptr<AbstractCalibrationPattern> makeCalibrationPattern(CalibrationPattern& pattern) {
  const std::string& text = pattern.json_text();
  TargetKind kind;
  if (!chooseKind(text, kind)) {
    std::cerr << "Unknown calibration pattern type" << std::endl;
    throwCalibrationError("Unknown calibration pattern type");
  }
  // cereal's JSON reader recurses once per nesting level; the text passes the depth-limited
  // reader first.
  {
    std::istringstream check(text);
    util::readJson(check, "The calibration pattern", util::JsonExtent::kWholeText);
  }
  // A fresh stream, because the check above has consumed its own.
  std::istringstream stream(text);
  switch (kind) {
    case TargetKind::kCheckerboard:
      return internal::makeCheckerboard(stream, pattern);
    case TargetKind::kCustom:
      return internal::makeCustomTarget(stream, pattern);
    case TargetKind::kExternalCheckerboard:
      return internal::makeExternalCheckerboard(stream, pattern);
    case TargetKind::kAprilGrid:
      return internal::makeAprilGrid(stream, pattern);
    case TargetKind::kCircleGrid:
      return internal::makeCircleGrid(stream, pattern);
  }
  throwCalibrationError("Unknown calibration pattern type");
}

namespace internal {

// Undoes a left shift by 8: 0x7F00 becomes 127, and a low byte is discarded without rounding. Rows
// are addressed one by one, so the two images may differ in row padding.
cv::Mat mostSignificantBytes(const ManagedImage<std::uint16_t>& image) {
  cv::Mat grey(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC1);
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint16_t* source = image.row(y);
    std::uint8_t* target = grey.ptr<std::uint8_t>(static_cast<int>(y));
    for (std::size_t x = 0; x < image.width; ++x) {
      target[x] = static_cast<std::uint8_t>(source[x] >> 8);
    }
  }
  return grey;
}

// Zero and negative values throw, so a caller may ignore the return value, as the AprilGrid
// constructor does.
int checkedCount(const char* member, int value) {
  if (value < 1) throwCalibrationError("Calibration pattern \"%s\" is %d; it must be positive.", member, value);
  return value;
}

int checkedCornerCount(int columns, int rows, int perCell) {
  // Widening the first factor makes the whole product 64-bit. The limit is 16,777,216, so 5000 x
  // 5000 single corners (25,000,000) are refused. Both counts must already be known to be
  // positive.
  const std::int64_t count = static_cast<std::int64_t>(columns) * rows * perCell;
  // Far beyond any printed board; keeps every corner id an int.
  constexpr std::int64_t kMaxCorners = 1 << 24;
  if (count > kMaxCorners) {
    throwCalibrationError("Calibration pattern of %d x %d has %lld corners; at most %lld are supported.",
                          columns, rows, static_cast<long long>(count),
                          static_cast<long long>(kMaxCorners));
  }
  return static_cast<int>(count);
}

// The row spacing comes before the column spacing in the parameters, though columns run along x.
// With eight columns, r = 2, c = 3 is corner 19 at (3 colSpacing, 2 rowSpacing, 0, 1).
void layOutCheckerboard(int columns, int rows, double rowSpacing, double colSpacing,
                        Vec4dList& corners) {
  corners.resize(static_cast<std::size_t>(checkedCornerCount(columns, rows, 1)));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      corners[static_cast<std::size_t>(r * columns + c)] =
          Eigen::Vector4d(c * colSpacing, r * rowSpacing, 0.0, 1.0);
    }
  }
}

// Must number corners as layOutCheckerboard does: three columns and two rows give {0, 1, 2} and
// {3, 4, 5}.
std::vector<std::vector<int>> checkerboardRows(int columns, int rows) {
  std::vector<std::vector<int>> idRows;
  for (int r = 0; r < rows; ++r) {
    std::vector<int> row;
    for (int c = 0; c < columns; ++c) row.push_back(r * columns + c);
    idRows.push_back(std::move(row));
  }
  return idRows;
}

}  // namespace internal
}  // namespace rigcal
