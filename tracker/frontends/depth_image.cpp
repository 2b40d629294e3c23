/*
 * Gives an image its depth. Constructing an ImageWithDepth asks the shared FrontendContext for a
 * pooled depth frame, set up with the cameras and, when one is given, a pooled copy of the depth
 * bitmap; the image's depth queries then go to that frame. trackByDepth adds the context's
 * first-to-second transform to turn first-camera pixels into second-camera pixels. The image keeps
 * a plain pointer to the context but shares ownership of its frame.
 */
#include "tracker/frontends/depth_image.h"

#include <utility>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "camera/camera.h"
#include "tracker/frames/point_cloud_data.h"
#include "util/bitmap.h"

namespace tracker {

// The frame pool's factory keeps a reference to `parameters` and can run long after this
// constructor has returned.
FrontendContext::FrontendContext(const odometry::Parameters& parameters,
                                 const Matrices& imuToCamera)
    : parameters_(&parameters),
      imuToCamera_(imuToCamera),
      firstToSecondCamera_(Eigen::Matrix4d::Identity()),
      secondToFirstCamera_(Eigen::Matrix4d::Identity()),
      depthFramePool_([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {
  if (imuToCamera_.size() >= 2) {
    // A first-camera point goes back to the IMU by M0^-1 and on to the second camera by M1. With
    // M0 the identity and M1 a shift of -0.1 along x, (0, 0, 2) becomes (-0.1, 0, 2).
    firstToSecondCamera_ = imuToCamera_[1] * imuToCamera_[0].inverse();
    secondToFirstCamera_ = firstToSecondCamera_.inverse();
  }
}

FrontendContext::~FrontendContext() = default;

std::shared_ptr<util::Bitmap> FrontendContext::copyDepthBitmap(const util::Bitmap& depthBitmap) {
  if (!depthBitmapPool_) {
    // The factory outlives this call, so it captures the layout as plain values and not the
    // bitmap, which the caller may free.
    const int width = depthBitmap.getWidth();
    const int height = depthBitmap.getHeight();
    const int channels = depthBitmap.channels();
    const int datatype = depthBitmap.datatype();
    depthBitmapPool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [=] { return util::Bitmap::createOfDatatype(width, height, channels, datatype); },
        "depth image", 0);
  }
  std::shared_ptr<util::Bitmap> copy = depthBitmapPool_->next();
  // Copies the pixels themselves, so later changes to the caller's bitmap do not reach the depth
  // frame.
  depthBitmap.getMatConst().copyTo(copy->getMat());
  return copy;
}

std::shared_ptr<DepthFrame> FrontendContext::makeDepthFrame(
    int width, int height, bool aligned, std::shared_ptr<const Camera> firstCamera,
    std::shared_ptr<const Camera> secondCamera, double depthScale,
    const util::Bitmap* depthBitmap) {
  std::shared_ptr<DepthFrame> frame = depthFramePool_.next();
  // Has to come before the setup call, which moves `firstCamera` away.
  if (!secondCamera) secondCamera = firstCamera;
  const Eigen::Matrix4d& imuToFirst = imuToCamera_.at(0);
  const Eigen::Matrix4d* imuToSecond = imuToCamera_.size() >= 2 ? &imuToCamera_[1] : nullptr;
  frame->setup(width, height, aligned, depthScale, std::move(firstCamera), std::move(secondCamera),
               &imuToFirst, imuToSecond);
  if (depthBitmap != nullptr) frame->setImage(copyDepthBitmap(*depthBitmap), nullptr);
  return frame;
}

ImageWithDepth::ImageWithDepth(std::int32_t width, std::int32_t height, std::int32_t cameraIndex,
                               FrontendContext& context, bool aligned,
                               std::shared_ptr<const Camera> firstCamera,
                               std::shared_ptr<const Camera> secondCamera, double depthScale,
                               const util::Bitmap* depthBitmap)
    : MatImage(width, height, cameraIndex),
      depthFrame_(context.makeDepthFrame(width, height, aligned, std::move(firstCamera),
                                         std::move(secondCamera), depthScale, depthBitmap)),
      context_(&context) {}

bool ImageWithDepth::hasDepth() const { return depthFrame_->hasImage(); }

const PointCloudData* ImageWithDepth::getPointCloud() { return &depthFrame_->getPointCloud(); }

float ImageWithDepth::pixelToPoint(const cv::Point2f& pixel, Eigen::Vector3f& point) const {
  // The depth frame leaves the point alone when it finds none; so does this.
  Eigen::Vector3d result = point.cast<double>();
  const float squaredDistance =
      depthFrame_->pointAtPixel(Eigen::Vector2f(pixel.x, pixel.y), result);
  // A float passes through double and back unchanged, so a pixel without depth leaves exactly the
  // coordinates the caller passed in.
  point = result.cast<float>();
  return squaredDistance;
}

std::shared_ptr<util::Bitmap> ImageWithDepth::getSharedDepthBitmap() const {
  return depthFrame_->getImage();
}

double ImageWithDepth::getDepthScale() const { return depthFrame_->getDepthScale(); }

std::shared_ptr<const Camera> ImageWithDepth::getCamera() const {
  return depthFrame_->getTargetCamera();
}

std::shared_ptr<const Camera> ImageWithDepth::getDepthCamera() const {
  return depthFrame_->getDepthCamera();
}

std::shared_ptr<DepthFrame> ImageWithDepth::getDepthFrame() const {
  return depthFrame_->hasImage() ? depthFrame_ : nullptr;
}

float ImageWithDepth::pointAtPixel(int x, int y, Eigen::Vector3f& point) const {
  return depthFrame_->pointAtFramePixel(x, y, point);
}

float ImageWithDepth::pointAtDepthPixel(int x, int y, Eigen::Vector3f& point) const {
  return depthFrame_->pointAtImagePixel(x, y, point);
}

void ImageWithDepth::trackByDepth(const std::vector<cv::Point2f>& previousPoints,
                                  std::vector<cv::Point2f>& points,
                                  std::vector<Feature::Status>& statuses) const {
  // `points` must not be the same vector as `previousPoints`, since clearing it would empty the
  // input.
  points.clear();
  statuses.clear();
  const std::shared_ptr<const Camera> secondCamera = depthFrame_->getDepthCamera();
  const Eigen::Matrix4d& firstToSecond = context_->firstToSecondCamera();
  for (const cv::Point2f& previous : previousPoints) {
    Feature::Status status = Feature::Status::LOST;
    cv::Point2f pixel = previous;
    Eigen::Vector3d point;
    const float squaredDistance =
        depthFrame_->pointAtPixel(Eigen::Vector2f(previous.x, previous.y), point);
    // `point` starts uninitialised and is read only past this test. Without a second camera each
    // pixel comes out LOST.
    if (squaredDistance > 0.0f && secondCamera) {
      const Eigen::Vector4d moved = firstToSecond * point.homogeneous();
      Eigen::Vector2d projected;
      // Dividing by w keeps the result right for a general 4x4 matrix; for a rigid transform w is
      // 1. `projected` is read only when the projection succeeds.
      if (secondCamera->rayToPixel(moved.head<3>() / moved.w(), projected)) {
        status = Feature::Status::TRACKED;
        pixel = cv::Point2f(static_cast<float>(projected.x()), static_cast<float>(projected.y()));
      }
    }
    // Runs for lost pixels too, so entry i of both outputs belongs to previous point i.
    points.push_back(pixel);
    statuses.push_back(status);
  }
}

}  // namespace tracker
