#ifndef QUORLIS_TRACKER_BLOCKS_OPTICAL_FLOW_H
#define QUORLIS_TRACKER_BLOCKS_OPTICAL_FLOW_H

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/frames/feature.h"

namespace odometry {
struct TrackerParameters;
}

namespace tracker {

class ImagePyramid;

// Sparse pyramidal Lucas-Kanade (OpenCV) between the pyramids of two images, with a feature
// status per point:
//   TRACKED       OpenCV found the point and its new position lies inside the second image,
//   LOST          OpenCV found no flow,
//   OUT_OF_IMAGE  the new position has x < 0, x >= columns, y < 0 or y >= rows (checked first).
//
// Settings: opticalFlowWindowSize, opticalFlowMaxLevel, opticalFlowMaxIterations,
// opticalFlowEpsilon and the minimum-eigenvalue threshold opticalFlowMinEigThreshold, all read at
// each call. With adaptiveOpticalFlowThreshold on at creation, the threshold instead follows an
// AdaptiveThreshold::createForOpticalFlow controller fed with the tracked share of each call.
//
// Output buffers are reused between calls. Not thread-safe.
class OpticalFlow {
 public:
  virtual ~OpticalFlow() = default;

  // Tracks `fromPoints` from the pyramid `from` into `to` (both built with the same settings,
  // see ImagePyramidBuilder). With `useInitialFlow`, `toPoints` holds one starting guess per
  // point on entry; on return it holds the tracked positions and `statuses` one status per
  // point. `maxIterations` > 0 replaces opticalFlowMaxIterations for this call only.
  //
  // Returns the adaptive threshold's new value when the controller exists and points were given
  // (it is then not updated for an empty call); otherwise the minimum-eigenvalue threshold used.
  // Throws std::out_of_range when `to` has no levels; OpenCV's errors propagate (for example
  // a guess count that differs from the point count).
  virtual float track(const ImagePyramid& from, const ImagePyramid& to,
                      const std::vector<cv::Point2f>& fromPoints,
                      std::vector<cv::Point2f>& toPoints, std::vector<Feature::Status>& statuses,
                      bool useInitialFlow, int maxIterations) = 0;

  // `parameters` must outlive the tracker.
  static std::unique_ptr<OpticalFlow> create(const odometry::TrackerParameters& parameters);
};

}  // namespace tracker

#endif
