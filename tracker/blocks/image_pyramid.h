#ifndef QUORLIS_TRACKER_BLOCKS_IMAGE_PYRAMID_H
#define QUORLIS_TRACKER_BLOCKS_IMAGE_PYRAMID_H

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace odometry {
struct TrackerParameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

// The Lucas-Kanade pyramid of one grey image, built once per image and shared by everything that
// works on that image in a time step.
//
// The level vector holds, from the finest level (level 0, the input image) to the coarsest, each
// level's 8-bit image followed by its derivative image (two signed 16-bit channels: d/dx, d/dy),
// exactly as cv::buildOpticalFlowPyramid writes it with derivatives; with L levels above level 0
// that is 2 * (L + 1) matrices. Levels whose width or height would not exceed the window side are
// left out, so small images get fewer levels. The matrices are views into buffers with a border of
// the Lucas-Kanade window on every side, so the vector can be handed to cv::calcOpticalFlowPyrLK.
class ImagePyramid {
 public:
  virtual ~ImagePyramid() = default;

  virtual std::vector<cv::Mat>& levels() = 0;
  virtual const std::vector<cv::Mat>& levels() const = 0;

  // Whether the later image differs from the earlier one. Two images are the same when they
  // have equal sizes and either share their first pixel, or (tolerance <= 0) all elements are
  // equal, or (tolerance > 0) their mean absolute difference per pixel is below `tolerance`.
  // The coarsest images are compared first, then the level-0 images; the pyramids differ when
  // either pair differs. With `checkGradient`, differing pyramids still count as the same when
  // the mean |dx| + |dy| of the later pyramid's coarsest derivative is below `minGradient`
  // (too little texture to tell). Throws when either vector holds fewer than two matrices.
  static bool compareWith(const std::vector<cv::Mat>& earlier, const std::vector<cv::Mat>& later,
                          bool checkGradient, double tolerance, double minGradient);
};

// Builds pyramids with the window side opticalFlowWindowSize and the top level
// opticalFlowMaxLevel, the same settings the optical flow tracks with.
//
// Pyramids come from the builder's own pool ("CPU image pyramid", up to 100 pyramids) and are
// free again once only the pool holds them; a reused pyramid keeps its buffers, so building
// pyramids of one image size allocates no pixel memory in steady state. A pyramid is not cleared
// when it is handed out again: it holds an earlier image until the build overwrites it.
//
// Not thread-safe; pyramids may be released on any thread.
class ImagePyramidBuilder {
 public:
  virtual ~ImagePyramidBuilder() = default;

  // The pyramid of an 8-bit image. Level 0 shares the input's pixels when the input is a region
  // of a larger matrix with at least a window of margin on every side, otherwise the pixels are
  // copied. Throws "Quorlis error: Allocator `CPU image pyramid` reached max capacity: 100."
  // when all pyramids are held elsewhere; OpenCV's errors for unsuitable input propagate.
  virtual std::shared_ptr<ImagePyramid> build(const util::Bitmap& image) = 0;
  virtual std::shared_ptr<ImagePyramid> buildFromMat(const cv::Mat& image) = 0;

  // `parameters` is read at every build and must outlive the builder.
  static std::unique_ptr<ImagePyramidBuilder> create(const odometry::TrackerParameters& parameters);
};

}  // namespace tracker

#endif
