#ifndef QUORLIS_TRACKER_FRONTENDS_DEPTH_IMAGE_H
#define QUORLIS_TRACKER_FRONTENDS_DEPTH_IMAGE_H

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "camera/camera.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/image.h"
#include "util/allocator.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

// The state an image front end shares with every image it makes: the calibration's
// camera-to-camera geometry and the pools of depth frames ("depth frame") and of copied depth
// bitmaps ("depth image"), each holding at most 100 objects alive at once.
//
// Owned by its front end, which must outlive the images; pooled objects still held by images
// stay alive through their shared pointers. Not thread-safe.
class FrontendContext {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // IMU-to-camera matrices, one per camera, in camera order.
  using Matrices = Matrix4dList;

  // Copies the list. With at least two matrices M0, M1 the first-to-second transform is
  // M1 * M0^-1 (general 4x4 inverses throughout); with fewer both transforms are the identity.
  // `parameters` must outlive the context.
  FrontendContext(const odometry::Parameters& parameters, const Matrices& imuToCamera);
  virtual ~FrontendContext();

  FrontendContext(const FrontendContext&) = delete;
  FrontendContext& operator=(const FrontendContext&) = delete;

  const odometry::Parameters& parameters() const { return *parameters_; }
  const Matrices& imuToCamera() const { return imuToCamera_; }
  // Maps first-camera coordinates to second-camera coordinates, and back.
  const Eigen::Matrix4d& firstToSecondCamera() const { return firstToSecondCamera_; }
  const Eigen::Matrix4d& secondToFirstCamera() const { return secondToFirstCamera_; }

  // A pooled copy of the pixels of `depthBitmap`. The first call fixes the layout in which the
  // pool makes new bitmaps; a copy of another size or type reallocates its pooled bitmap.
  std::shared_ptr<util::Bitmap> copyDepthBitmap(const util::Bitmap& depthBitmap);

  // The depth frame of a new image: a pooled frame set up for `width` x `height`, `aligned`,
  // `firstCamera` and `secondCamera` (`firstCamera` again when empty), `depthScale` and the
  // first two IMU-to-camera matrices, with a pooled copy of `depthBitmap` attached when given.
  // An empty IMU-to-camera list fails with std::out_of_range.
  std::shared_ptr<DepthFrame> makeDepthFrame(int width, int height, bool aligned,
                                             std::shared_ptr<const Camera> firstCamera,
                                             std::shared_ptr<const Camera> secondCamera,
                                             double depthScale, const util::Bitmap* depthBitmap);

 private:
  const odometry::Parameters* parameters_;
  Matrices imuToCamera_;
  Eigen::Matrix4d firstToSecondCamera_;
  Eigen::Matrix4d secondToFirstCamera_;
  // Made by the first copy, which fixes its bitmap layout.
  std::unique_ptr<util::Allocator<util::Bitmap>> depthBitmapPool_;
  util::Allocator<DepthFrame> depthFramePool_;
};

// The base of the images that carry a pooled depth frame: it answers every depth query through
// that frame, and lets a first-camera image serve as the source of depth reprojection into the
// second camera (trackByDepth), which is how a depth image reaches the estimator as stereo
// observations.
class ImageWithDepth : public MatImage {
 public:
  // Whether the depth frame holds a depth bitmap.
  bool hasDepth() const override;
  const PointCloudData* getPointCloud() override;
  float pixelToPoint(const cv::Point2f& pixel, Eigen::Vector3f& point) const override;
  std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
  double getDepthScale() const override;
  // The depth frame's first camera.
  std::shared_ptr<const Camera> getCamera() const override;
  // The depth frame's second camera.
  std::shared_ptr<const Camera> getDepthCamera() const override;
  std::shared_ptr<DepthFrame> getDepthFrame() const override;
  // The point at an integer pixel of the image, read at the corresponding depth bitmap pixel
  // when the depth frame asks for it, and its squared distance (0 or less when there is none).
  virtual float pointAtPixel(int x, int y, Eigen::Vector3f& point) const;
  // The same at pixel (x, y) of the depth bitmap itself.
  virtual float pointAtDepthPixel(int x, int y, Eigen::Vector3f& point) const;

  // Carries pixels of this (first-camera) image into the second camera: each pixel's 3D point
  // from the depth frame, moved by the context's first-to-second transform and projected with
  // the depth frame's second camera. One entry per previous point, in order: TRACKED with the
  // projected pixel, or LOST with the input pixel when there is no depth or no projection.
  void trackByDepth(const std::vector<cv::Point2f>& previousPoints,
                    std::vector<cv::Point2f>& points, std::vector<Feature::Status>& statuses) const;

 protected:
  // Takes the depth frame from the context (FrontendContext::makeDepthFrame with these
  // arguments); the context must outlive the image.
  ImageWithDepth(std::int32_t width, std::int32_t height, std::int32_t cameraIndex,
                 FrontendContext& context, bool aligned, std::shared_ptr<const Camera> firstCamera,
                 std::shared_ptr<const Camera> secondCamera, double depthScale,
                 const util::Bitmap* depthBitmap);

  // The depth frame, also while it holds no depth bitmap (getDepthFrame is empty then).
  DepthFrame& depthFrame() const { return *depthFrame_; }
  FrontendContext& context() const { return *context_; }

 private:
  std::shared_ptr<DepthFrame> depthFrame_;
  FrontendContext* context_;
};

}  // namespace tracker

#endif
