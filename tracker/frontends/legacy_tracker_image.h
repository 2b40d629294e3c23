#ifndef QUORLIS_TRACKER_FRONTENDS_LEGACY_TRACKER_IMAGE_H
#define QUORLIS_TRACKER_FRONTENDS_LEGACY_TRACKER_IMAGE_H

#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/frontends/depth_image.h"
#include "tracker/frontends/legacy_tracker.h"

namespace tracker {

class ImagePyramid;

// The image a LegacyTracker makes from one camera bitmap. It shares the processed grey bitmap
// (no copy) and runs everything through the modules of its tracker's state: corner detection
// with optional sub-pixel refinement, pyramidal optical flow, pyramid comparison and stereo
// disparity. Its pyramid is built on first need and kept; a stereo disparity map, once computed,
// becomes the depth image of its depth frame (aligned, with the image's own camera twice).
//
// Tracking and comparison read the other image's pyramid directly, so `previous` must be a
// LegacyImage (of the same tracker); another kind of image is refused. The image must not outlive
// its tracker. Operations use the tracker's shared modules without a lock: one image operation at a
// time per tracker.
class LegacyImage : public ImageWithDepth {
 public:
  // Processes `bitmap` with the tracker (LegacyTracker::processImage with `undistorterIndex`) and
  // makes the image of the result, with a pooled depth frame. Fails with the errors of
  // processImage and of the "depth frame" pool, and with std::out_of_range when the IMU-to-camera
  // list is empty.
  LegacyImage(LegacyTracker& tracker, const util::Bitmap& bitmap,
              std::shared_ptr<const Camera> camera, int undistorterIndex, int cameraIndex,
              const LegacyTracker::Matrices& imuToCamera);
  ~LegacyImage() override;

  // The state's corner detector, then its sub-pixel refiner when there is one.
  void detectFeatures(const std::vector<cv::Point2f>& existing, int radius,
                      std::vector<cv::Point2f>& out, std::vector<cv::Mat>* maskList) override;
  // The state's optical flow between the pyramids of `previous` and this image; returns its
  // threshold value.
  float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Feature::Status>& statuses,
                      bool useInitialFlow, int maxIterations) override;
  // The disparity of the rectified pair (this image, `other`) becomes the depth image, once.
  // Fails with "Quorlis error: x:88" unless `undistortEnabled` or `inputRectified` is on.
  void computeStereoDepth(const Image& other) override;
  bool hasBitmap() const override;
  bool hasGivenFeatures() const override;
  bool needsEpipolarCheck() const override;
  // Pyramid comparison with the visual stationarity settings (visualStationarityTextureCheck,
  // visualStationarityMaxMeanDifference, visualStationarityMinMeanGradient).
  bool differsFrom(const Image& previous) override;
  util::Bitmap& getBitmap() const override;
  std::shared_ptr<util::Bitmap> getBitmapShared() const override;
  // Always fails with "Depth image not supported. Check that getSharedDepthBitmap() exists
  // first": the depth is read through the point queries.
  double getDepthScale() const override;
  // Kind 1: the detector's view; kinds 2 and 3: the disparity map as disparity or depth colours
  // into a canvas of DisparityImage::createVisualizationBitmap's layout, once there is one.
  // Kind 0 and others draw nothing.
  void visualize(cv::Mat& canvas, int kind) override;
  const cv::Mat& cvMat() const override;

 private:
  LegacyImage(LegacyTracker& tracker, LegacyTracker::ProcessedImage processed, int cameraIndex);

  // Builds the pyramids that this image and `other` still lack, this one first.
  void buildPyramids(const LegacyImage& other) const;

  LegacyTrackerState* state_;
  // Header over the pixels of `bitmap_`.
  cv::Mat mat_;
  // Built on first need; a cache, so also for images seen as the const `previous` of a call.
  mutable std::shared_ptr<ImagePyramid> pyramid_;
  std::shared_ptr<util::Bitmap> bitmap_;
};

}  // namespace tracker

#endif
