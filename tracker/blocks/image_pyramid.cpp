/*
 * Builds optical flow pyramids in pooled objects and decides whether two pyramids show different
 * images. A build takes a pyramid from the pool, lets go of a borrowed level 0, has OpenCV fill
 * the level vector and records whether level 0 now points into the input. That record lives in the
 * pyramid, so it is there when the pool hands the same object out again. The comparison works on
 * bare level vectors and needs no builder.
 */
#include "tracker/blocks/image_pyramid.h"

#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.h"
#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

class ImagePyramidImpl : public ImagePyramid {
 public:
  std::vector<cv::Mat>& levels() override { return levels_; }
  const std::vector<cv::Mat>& levels() const override { return levels_; }

  // Set when the last build took the input image itself as level 0 instead of copying it.
  bool levelZeroBorrowed = false;

 private:
  std::vector<cv::Mat> levels_;
};

bool sameImage(const cv::Mat& a, const cv::Mat& b, double tolerance) {
  if (a.rows != b.rows || a.cols != b.cols) return false;
  // The same first pixel at equal size is taken as equality without reading any pixels.
  if (a.data == b.data) return true;
  if (tolerance <= 0) return cv::norm(a, b, cv::NORM_INF) == 0;
  // The L1 norm is a sum, so the per-pixel tolerance is scaled by the area: at 640 x 480 and
  // tolerance 2 the sum must stay below 614400.
  return cv::norm(a, b, cv::NORM_L1) < static_cast<double>(a.rows) * a.cols * tolerance;
}

class ImagePyramidBuilderImpl : public ImagePyramidBuilder {
 public:
  explicit ImagePyramidBuilderImpl(const odometry::TrackerParameters& parameters)
      : parameters_(&parameters),
        pool_([] { return std::make_unique<ImagePyramidImpl>(); }, "CPU image pyramid", 0) {}

  std::shared_ptr<ImagePyramid> build(const util::Bitmap& image) override {
    return buildFromMat(image.getMatConst());
  }

  std::shared_ptr<ImagePyramid> buildFromMat(const cv::Mat& image) override {
    std::shared_ptr<ImagePyramidImpl> pyramid = pool_.next();
    std::vector<cv::Mat>& levels = pyramid->levels();
    // A borrowed level 0 still points into an earlier caller's image; OpenCV would write the new
    // image into that buffer unless it is let go first.
    if (pyramid->levelZeroBorrowed && !levels.empty()) levels[0].release();
    const int window = parameters_->opticalFlowWindowSize;
    cv::buildOpticalFlowPyramid(image, levels, cv::Size(window, window),
                                parameters_->opticalFlowMaxLevel, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, true);
    // Equal data pointers mean OpenCV took the input's own pixels, which the next build into this
    // pyramid must not overwrite.
    pyramid->levelZeroBorrowed = levels[0].data == image.data;
    return pyramid;
  }

 private:
  const odometry::TrackerParameters* parameters_;
  util::Allocator<ImagePyramidImpl> pool_;
};

}  // namespace

bool ImagePyramid::compareWith(const std::vector<cv::Mat>& earlier,
                               const std::vector<cv::Mat>& later, bool checkGradient,
                               double tolerance, double minGradient) {
  // Each level is an image and its derivative, so a built pyramid has at least two matrices.
  if (earlier.size() < 2 || later.size() < 2) {
    util::fail("cannot compare image pyramids of %zu and %zu matrices; build them first",
               earlier.size(), later.size());
  }
  // The last matrix is the coarsest derivative, the one before it the coarsest image: with 8
  // matrices, index 7 and index 6.
  const cv::Mat& earlierCoarsest = earlier[earlier.size() - 2];
  const cv::Mat& laterCoarsest = later[later.size() - 2];
  // The small coarsest images go first, so a difference there settles the result without reading
  // level 0.
  if (sameImage(earlierCoarsest, laterCoarsest, tolerance) &&
      sameImage(earlier[0], later[0], tolerance)) {
    return false;
  }
  if (!checkGradient) return true;
  const cv::Mat& derivative = later.back();
  // The norm adds up both channels but is divided by pixels, not by elements, which gives |dx| +
  // |dy| per pixel.
  const double meanGradient =
      cv::norm(derivative, cv::NORM_L1) / (static_cast<double>(derivative.rows) * derivative.cols);
  // A mean exactly equal to the minimum still counts as enough texture, so the images are reported
  // as different.
  return !(minGradient > meanGradient);
}

std::unique_ptr<ImagePyramidBuilder> ImagePyramidBuilder::create(
    const odometry::TrackerParameters& parameters) {
  return std::make_unique<ImagePyramidBuilderImpl>(parameters);
}

}  // namespace tracker
