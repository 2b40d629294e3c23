#ifndef QUORLIS_WRAPPERS_CALIBRATION_TARGETS_CORNER_DETECTION_H
#define QUORLIS_WRAPPERS_CALIBRATION_TARGETS_CORNER_DETECTION_H

// The calibration target's corners in every camera image of a dataset, found on worker threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "wrappers/calibration/datasets/vio_dataset.h"
#include "wrappers/calibration/targets/calibration_pattern.h"
#include "wrappers/calibration/targets/calibration_target.h"

namespace rigcal {

// One camera image: its frame time and camera index.
struct ImageKey {
  std::int64_t frame_time_ns = 0;
  std::size_t camera = 0;

  bool operator==(const ImageKey& other) const {
    return frame_time_ns == other.frame_time_ns && camera == other.camera;
  }
  bool operator!=(const ImageKey& other) const { return !(*this == other); }
  bool operator<(const ImageKey& other) const {
    return frame_time_ns != other.frame_time_ns ? frame_time_ns < other.frame_time_ns
                                                : camera < other.camera;
  }
};

struct ImageKeyHash {
  std::size_t operator()(const ImageKey& key) const {
    const std::size_t time = std::hash<std::int64_t>()(key.frame_time_ns);
    return time ^ (std::hash<std::size_t>()(key.camera) + 0x9e3779b97f4a7c15ull + (time << 6) +
                   (time >> 2));
  }
};

using CalibCornerMap = std::unordered_map<ImageKey, CalibCornerData, ImageKeyHash>;

// Workers that detect the corners, each with its own target object made from the pattern.
constexpr int kCornerDetectionWorkers = 10;

// Replaces `detected` with the accepted and `rejected` with the rejected corners of every image
// of `dataset` (one entry per image that has pixels, empty when nothing was found). The calling
// thread reads the images, kCornerDetectionWorkers threads detect; at most that many images wait
// in between. Prints "\rCorner detection progress N%" for frames 1, 101, 201, ..., a newline,
// and "Failed detections <images without corners>/<cameras x frames>." when any image had none.
// An error of a target's detection stops the workers and is thrown here after they ended.
void detectAllCorners(VioDataset& dataset, CalibrationPattern& pattern, CalibCornerMap& detected,
                      CalibCornerMap& rejected);

// The images whose target was set aside whole: no corner accepted and all `pattern_corners`
// rejected (a checkerboard grid that the board continues past).
std::size_t countImagesSetAsideWhole(const CalibCornerMap& detected, const CalibCornerMap& rejected,
                                     std::size_t pattern_corners);

}  // namespace rigcal

#endif
