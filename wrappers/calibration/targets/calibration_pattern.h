#ifndef QUORLIS_WRAPPERS_CALIBRATION_TARGETS_CALIBRATION_PATTERN_H
#define QUORLIS_WRAPPERS_CALIBRATION_TARGETS_CALIBRATION_PATTERN_H

// The calibration target of a run: its pattern JSON text and the board's 3-D corner positions,
// and the factory that makes target objects from the text.
//
// The kind is chosen by searching the raw text, the first hit deciding: "checkerboard",
// "custom", "ext_checker", "aprilgrid" or "tagCols", "circlegrid". Members per kind:
//   checkerboard: "targetCols", "targetRows" (integers), "rowSpacingMeters", "colSpacingMeters";
//   aprilgrid:    "tagCols", "tagRows" (integers), "tagSize" (metres), "tagSpacing" (the gap
//                 between tags as a fraction of "tagSize");
//   circlegrid:   "rows" (points per detection row), "cols" (detection rows),
//                 "pointDistanceMeters";
//   custom:       "kind": "custom", "features3d" (one [x, y, z] per corner id), "images";
//   ext_checker:  "kind": "ext_checker", the checkerboard members, "images".
// "images" lists frame objects {"id", "time" (seconds), "cameraId", "points2d": [{"pixel":
// [x, y], "id"}]}.

#include <memory>
#include <string>

#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/targets/calibration_target.h"

namespace rigcal {

class CalibrationPattern {
 public:
  // Keeps `json_text` and makes a target from it once, so that a text that describes no usable
  // target throws here, at the start of a run; fills corner_pos_3d.
  explicit CalibrationPattern(const std::string& json_text);
  ~CalibrationPattern();
  CalibrationPattern(const CalibrationPattern&) = delete;
  CalibrationPattern& operator=(const CalibrationPattern&) = delete;

  const std::string& json_text() const;

  // Position (x, y, z, 1) in metres of every corner id in the board's own frame; z = 0 for all
  // kinds but the custom target. Rewritten with the same values by every factory run.
  Vec4dList corner_pos_3d;

 private:
  struct Private;
  std::unique_ptr<Private> private_;
};

// A new target object of the kind `pattern`'s text describes; rewrites pattern.corner_pos_3d.
// Throws std::runtime_error for a text that names no kind ("Unknown calibration pattern type",
// also written to standard error), is not one JSON object, lacks a member or has one of the
// wrong type, or (custom and ext_checker) whose points do not fit the board.
std::unique_ptr<AbstractCalibrationPattern> makeCalibrationPattern(CalibrationPattern& pattern);

}  // namespace rigcal

#endif
