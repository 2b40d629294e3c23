#ifndef QUORLIS_TRACKER_BLOCKS_SUBPIXEL_REFINER_H
#define QUORLIS_TRACKER_BLOCKS_SUBPIXEL_REFINER_H

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace odometry {
struct TrackerParameters;
}

namespace tracker {

// Moves detected corners to sub-pixel precision with cv::cornerSubPix: half window
// subPixelWindowSize (a 15-pixel search window with the default 7), no dead zone, at most
// subPixelIterations iterations or until a step is below subPixelEpsilon. A corner that the
// refinement would move out of the image keeps its original position.
//
// Not thread-safe.
class SubPixelRefiner {
 public:
  virtual ~SubPixelRefiner() = default;

  // Refines `points` in place on the one-channel `image`, which must be at least
  // 2 * subPixelWindowSize + 5 pixels wide and high; OpenCV's errors propagate.
  virtual void refine(const cv::Mat& image, std::vector<cv::Point2f>& points) = 0;

  // `parameters` is read at every call and must outlive the refiner.
  static std::unique_ptr<SubPixelRefiner> create(const odometry::TrackerParameters& parameters);
};

}  // namespace tracker

#endif
