#ifndef QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_FRAME_CORNER_DATA_H
#define QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_FRAME_CORNER_DATA_H

#include <cstdint>
#include <vector>

#include "wrappers/calibration/core/eigen_containers.h"

namespace rigcal {

// One image's corner observations inside the optimiser.
struct FrameCornerData {
  // Image timestamp, nanoseconds: the key of the image's pose.
  std::int64_t timestamp_ns = 0;
  // Index of the camera that took the image.
  int cam_id = 0;
  // Detected corners, pixels, and the target corner id of each (same length, same order).
  Vec2dList corners;
  std::vector<int> corner_ids;
};

}  // namespace rigcal

#endif
