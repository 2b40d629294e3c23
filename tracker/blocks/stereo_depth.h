#ifndef QUORLIS_TRACKER_BLOCKS_STEREO_DEPTH_H
#define QUORLIS_TRACKER_BLOCKS_STEREO_DEPTH_H

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace tracker {

class CameraFrame;

// Depth from a rectified stereo pair: block-matches the two images and attaches to the left frame
// a depth frame whose points come from the disparity through the pair's disparity-to-depth matrix.
//
// The matcher is made at the first accepted pair and keeps that pair's image size and matrix for
// the module's lifetime. Depth frames come from a pool named "depth frame" (at most 100 held at
// once). Not thread-safe.
class StereoDepthModule {
 public:
  virtual ~StereoDepthModule() = default;

  // `frames` holds the left then the right frame of a rectified pair (further entries are not
  // read). Gives the left frame a depth frame, aligned with its pixel grid and answering in its
  // camera's coordinates, unless it already has one, either frame (or its image) is missing,
  // either frame is a depth image, or the left frame carries no disparity-to-depth matrix (all
  // zero); such pairs are skipped.
  // A pair of another size than the first one fails with "Disparity input images must be ...";
  // OpenCV's checks of the images (8-bit, single channel, equal size) propagate.
  virtual void process(const std::vector<CameraFrame*>& frames) = 0;

  // `parameters` must outlive the module and its depth frames.
  static std::unique_ptr<StereoDepthModule> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
