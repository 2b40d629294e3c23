#ifndef QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_INTERNAL_PATTERN_CORNERS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_INTERNAL_PATTERN_CORNERS_H

#include <cstddef>

#include <Eigen/Core>

#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/targets/calibration_pattern.h"

namespace rigcal {

// The board position (x, y, z, w) of corner `id`. Detections name board corners only, but a
// corner cache written for another board can hold any id: such an id is refused, not read past
// the list.
inline const Eigen::Vector4d& patternCorner(const CalibrationPattern& pattern, int id) {
  if (id < 0 || static_cast<std::size_t>(id) >= pattern.corner_pos_3d.size()) {
    throwCalibrationError("Corner id %d is not on the calibration pattern (0 to %zu).", id,
                          pattern.corner_pos_3d.size() - 1);
  }
  return pattern.corner_pos_3d[static_cast<std::size_t>(id)];
}

}  // namespace rigcal

#endif
