#ifndef QUORLIS_WRAPPERS_CALIBRATION_TARGETS_CALIBRATION_TARGET_H
#define QUORLIS_WRAPPERS_CALIBRATION_TARGETS_CALIBRATION_TARGET_H

// The calibration target seen in recordings: finds the board's corners in one camera image and
// names the rows of corners that lie on straight lines of the board. Five kinds exist
// (checkerboard, AprilGrid, asymmetric circle grid, and two whose corners were found by another
// program); makeCalibrationPattern (calibration_pattern.h) makes them from the pattern JSON.

#include <cstdint>
#include <vector>

#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/datasets/vio_dataset.h"

namespace rigcal {

// The corners found in one image; the three lists are index-parallel.
struct CalibCornerData {
  // Pixel positions (x right, y down, pixel centres at whole numbers).
  Vec2dList corners;
  // The board corner id of each corner: an index into CalibrationPattern::corner_pos_3d.
  std::vector<int> corner_ids;
  // Pixels; 2.0 for every kind but the AprilGrid, whose detection sizes it per tag.
  std::vector<double> radii;

  // Empties the lists, keeping their storage.
  void clear() {
    corners.clear();
    corner_ids.clear();
    radii.clear();
  }
  void append(const Eigen::Vector2d& corner, int id, double radius) {
    corners.push_back(corner);
    corner_ids.push_back(id);
    radii.push_back(radius);
  }
};

// One target object serves one thread: detectCorners changes nothing, but an object is never
// used by two threads at once (make one per thread).
class AbstractCalibrationPattern {
 public:
  virtual ~AbstractCalibrationPattern();

  // Replaces `good` with the accepted corners of `image` and `bad` with the rejected ones; both
  // stay empty when the board is not found. `time_ns` (the frame's recorded time) and `camera`
  // (from 0, in dataset order) identify the image for the kinds that read their corners from
  // the pattern file. `image.image` must not be null.
  virtual void detectCorners(const ImageData& image, CalibCornerData& good, CalibCornerData& bad,
                             std::int64_t time_ns, int camera) const = 0;

  // Rows of corner ids, each lying on one straight line of the board. Throws for the custom
  // target, whose points lie on no known lines.
  virtual std::vector<std::vector<int>> getCornerIdRows() const = 0;
};

}  // namespace rigcal

#endif
