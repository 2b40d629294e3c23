#ifndef QUORLIS_TRACKER_FRAMES_IMAGE_H
#define QUORLIS_TRACKER_FRAMES_IMAGE_H

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "tracker/frames/feature.h"

struct PointCloudData;

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DepthFrame;

// The tracker's view of one camera frame after an image front end has processed it: the grey
// (possibly undistorted or rectified) bitmap, the camera model that fits it and, for some kinds
// of image, a depth frame. The feature tracker never looks inside an image; it detects, tracks
// and queries depth only through these operations, so a front end can replace image matching
// (by a caller's tracker, depth reprojection or features delivered with the frame).
//
// The size, the camera index and the camera are fixed when an image is made. Operations that
// compute something on first use (pyramid, stereo depth, point cloud) keep the result. An image
// shares the pooled objects it uses, which return to their pools when the last holder lets go;
// images keep plain pointers to the state of the front end that made them, so the front end
// must outlive them. No operation takes a lock or catches errors of pools or OpenCV.
class Image {
 public:
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // New corners in `out`, kept `radius` pixels away from the `existing` points. `maskList`, when
  // given, may receive debugging copies of the detection mask.
  virtual void detectFeatures(const std::vector<cv::Point2f>& existing, int radius,
                              std::vector<cv::Point2f>& out, std::vector<cv::Mat>* maskList) = 0;
  // Finds each of `previousPoints`, given in `previous`, in this image: on return `points` and
  // `statuses` hold one entry per previous point, in order (TRACKED when found, LOST when not,
  // further codes from the optical flow). With `useInitialFlow` the entries of `points` on entry
  // are starting guesses; a positive `maxIterations` overrides the optical flow's iteration limit
  // for this call. `previous` is the earlier image of the same camera, or the first image of the
  // stereo pair this image is the second of. The result has a meaning only for images that track
  // by optical flow (its adaptive threshold).
  virtual float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                              std::vector<cv::Point2f>& points,
                              std::vector<Feature::Status>& statuses, bool useInitialFlow,
                              int maxIterations) = 0;
  // Computes and keeps the depth map of the stereo pair (this image, `other`). Does nothing here.
  virtual void computeStereoDepth(const Image& other);
  // Whether the image holds a depth map. False here.
  virtual bool hasDepth() const;
  // The point cloud of the image's depth frame, made on first request. Fails here with the
  // internal consistency error x:380.
  virtual const PointCloudData* getPointCloud();
  // The 3D point seen at `pixel` and its squared distance from the camera; 0 or less, leaving
  // `point` unchanged, when there is none.
  virtual float pixelToPoint(const cv::Point2f& pixel, Eigen::Vector3f& point) const = 0;

  virtual ~Image();

  // Whether the image carries its own pixels for detection, tracking and descriptors.
  virtual bool hasBitmap() const = 0;
  // True only when the feature positions arrive with the frame.
  virtual bool hasGivenFeatures() const = 0;
  // Whether stereo matches into this image come from image tracking and must pass the tracker's
  // epipolar test.
  virtual bool needsEpipolarCheck() const = 0;
  // Whether this image shows a different view than `previous`, the earlier image of its camera.
  virtual bool differsFrom(const Image& previous) = 0;
  // The processed grey bitmap that detection and tracking run on.
  virtual util::Bitmap& getBitmap() const = 0;
  // The same bitmap, shared. Fails here with "This image type doesn't support bitmap!".
  virtual std::shared_ptr<util::Bitmap> getBitmapShared() const;
  // The extra bitmap the API may attach (its colour copy of the frame); empty unless attached.
  virtual std::shared_ptr<util::Bitmap> getSharedData() const;
  virtual void setSharedData(const std::shared_ptr<util::Bitmap>& sharedData);
  // The depth bitmap; empty here.
  virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
  // Metres per depth bitmap unit. Fails here with "Depth image not supported. Check that
  // getSharedDepthBitmap() exists first".
  virtual double getDepthScale() const;
  // The camera model that fits the processed bitmap.
  virtual std::shared_ptr<const Camera> getCamera() const = 0;
  // The second camera of the depth frame; empty here.
  virtual std::shared_ptr<const Camera> getDepthCamera() const;
  // The depth frame when it holds a depth bitmap, else empty.
  virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
  // Draws a debugging view into `canvas`: kind 0 the image pyramid, 1 the detector's view, 2 the
  // depth map as disparity colours, 3 as depth colours; other kinds draw nothing.
  virtual void visualize(cv::Mat& canvas, int kind) = 0;

  // Columns and rows of the processed bitmap.
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  // The camera the image belongs to, as given to the front end (0 first, 1 second of a pair).
  std::int32_t cameraIndex() const { return cameraIndex_; }

 protected:
  Image(std::int32_t width, std::int32_t height, std::int32_t cameraIndex);

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::int32_t cameraIndex_;
  std::shared_ptr<util::Bitmap> sharedData_;
};

// An image whose processed pixels are available as an OpenCV matrix; every concrete image is one.
class MatImage : public Image {
 public:
  // The processed grey image.
  virtual const cv::Mat& cvMat() const = 0;

 protected:
  using Image::Image;
};

}  // namespace tracker

#endif
