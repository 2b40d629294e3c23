/*
 * Renders depth images from one camera's view into another's. alignDepthFrame is the way in: it
 * rejects incomplete input, hands back a depth frame that already matches its target, and
 * otherwise fetches a DepthAligner from the cache, building it on the first request for a pair of
 * cameras and sizes. The constructor computes what stays the same from frame to frame, namely a
 * ray per depth pixel, the transform between the cameras and the splat radii, and align only reads
 * these. The transform comes from the poses of the first pair of frames, so both cameras must be
 * mounted rigidly to each other.
 */
#include "slam/outputs/internal/depth_aligner.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/LU>
#include <opencv2/core/mat.hpp>

#include "util/bitmap.h"
#include "util/errors.h"
#include "util/value_conversions.h"

namespace mapping {
namespace {

constexpr double kNoRay = -1.0;
// Keeps a depth sample from covering a full extra pixel when the sizes divide exactly.
constexpr double kRadiusMargin = 0.01;

// Reads the pose matrix transposed, so that the result multiplies column vectors, as align does
// with its points.
Eigen::Matrix4d cameraToWorld(const quorlis::mapping::Frame& frame) {
  Eigen::Matrix4d matrix;
  util::assignTransposed4(matrix, frame.cameraPose.getCameraToWorldMatrix());
  return matrix;
}

// The depth value at (column, row) of an 8- or 16-bit depth image.
std::uint16_t depthAt(const cv::Mat& depth, int column, int row) {
  // Anything that is not 16-bit is read as bytes, which is why align checks the format before its
  // first call.
  return depth.depth() == CV_16U ? depth.at<std::uint16_t>(row, column)
                                 : depth.at<std::uint8_t>(row, column);
}

}  // namespace

DepthAligner::DepthAligner(const quorlis::mapping::Frame& target,
                           const quorlis::mapping::Frame& depth, bool registered)
    : targetCamera_(target.cameraPose.camera),
      depthCamera_(depth.cameraPose.camera),
      transform_(registered ? Eigen::Matrix4d::Identity()
                            : Eigen::Matrix4d(cameraToWorld(target).inverse() * cameraToWorld(depth))),
      targetWidth_(target.image->getWidth()),
      targetHeight_(target.image->getHeight()),
      depthWidth_(depth.image->getWidth()),
      depthHeight_(depth.image->getHeight()) {
  // Every entry starts without a ray, so align skips pixels the camera cannot convert and those
  // whose ray does not point forward.
  rays_.assign(static_cast<std::size_t>(depthWidth_) * depthHeight_, {kNoRay, kNoRay});
  for (int y = 0; y < depthHeight_; ++y) {
    for (int x = 0; x < depthWidth_; ++x) {
      quorlis::Vector3d ray;
      // Dividing by z gives the ray a third component of 1, so align finds the 3-D point by
      // multiplying with the depth. Ray (0.2, 0.1, 0.5) is stored as (0.4, 0.2) and at depth 2
      // becomes (0.8, 0.4, 2).
      if (depthCamera_->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) &&
          ray.z > 0.0) {
        rays_[static_cast<std::size_t>(depthWidth_) * y + x] = {ray.x / ray.z, ray.y / ray.z};
      }
    }
  }
  // A target 1280 wide and a depth image 640 wide give 2 - 0.01 = 1.99, so radius 1 and a splat 3
  // pixels wide. Equal widths give 0.99, so radius 0 and a single pixel.
  radiusX_ = std::max(0, static_cast<int>(static_cast<double>(targetWidth_) / depthWidth_ -
                                          kRadiusMargin));
  radiusY_ = std::max(0, static_cast<int>(static_cast<double>(targetHeight_) / depthHeight_ -
                                          kRadiusMargin));
}

std::shared_ptr<const quorlis::mapping::Frame> DepthAligner::align(
    const quorlis::mapping::Frame& target, const quorlis::mapping::Frame& depth) const {
  std::shared_ptr<util::Bitmap> rendered =
      util::Bitmap::createZeroed(targetWidth_, targetHeight_, quorlis::ColorFormat::GRAY16);
  cv::Mat& out = rendered->getMat();
  const cv::Mat depthImage = depth.image->asOpenCV(false);
  if (depthImage.depth() != CV_16U && depthImage.depth() != CV_8U) {
    util::fail("getAlignedDepthFrame: unsupported depth image format");
  }
  const double depthScale = depth.depthScale;
  const quorlis::Camera& camera = *target.cameraPose.camera;
  for (int i = 0; i < depthHeight_; ++i) {
    for (int j = 0; j < depthWidth_; ++j) {
      const std::uint16_t d = depthAt(depthImage, j, i);
      const std::pair<double, double>& ray = rays_[static_cast<std::size_t>(depthWidth_) * i + j];
      if (d == 0 || ray.first == kNoRay) continue;
      const double z = static_cast<float>(d * depthScale);
      const Eigen::Vector4d q = transform_ * Eigen::Vector4d(ray.first * z, ray.second * z, z, 1.0);
      const quorlis::Vector3d point = {q[0] / q[3], q[1] / q[3], q[2] / q[3]};
      quorlis::PixelCoordinates pixel;
      if (!camera.rayToPixel(point, pixel)) continue;
      // Truncated toward zero: positions just left of or above the image count as its first pixel.
      const int u = static_cast<int>(pixel.x);
      const int v = static_cast<int>(pixel.y);
      if (!(u >= 0 && u < targetWidth_ && v >= 0 && v < targetHeight_)) continue;
      // Points behind the target or beyond the 16-bit range would wrap around.
      const double value = point.z / depthScale;
      // Below 1 the value would truncate to 0, which marks an empty pixel. The negated test also
      // drops NaN.
      if (!(value >= 1.0)) continue;
      const std::uint16_t level = value >= std::numeric_limits<std::uint16_t>::max()
                                      ? std::numeric_limits<std::uint16_t>::max()
                                      : static_cast<std::uint16_t>(value);
      for (int row = std::max(0, v - radiusY_); row <= v + radiusY_ && row < targetHeight_; ++row) {
        std::uint16_t* line = out.ptr<std::uint16_t>(row);
        for (int column = std::max(0, u - radiusX_);
             column <= u + radiusX_ && column < targetWidth_; ++column) {
          // A 0 counts as unwritten; otherwise the smaller depth stays, so the result does not
          // depend on the order of the samples: 1500 and 2000 on one pixel leave 1500.
          if (line[column] == 0 || line[column] > level) line[column] = level;
        }
      }
    }
  }
  auto result = std::make_shared<quorlis::mapping::Frame>();
  result->cameraPose = target.cameraPose;
  result->image = std::move(rendered);
  result->depthScale = depthScale;
  return result;
}

std::shared_ptr<const quorlis::mapping::Frame> alignDepthFrame(
    DepthAlignerCache& cache, bool registered,
    const std::shared_ptr<const quorlis::mapping::Frame>& target,
    const std::shared_ptr<const quorlis::mapping::Frame>& depth) {
  if (!target || !target->image || !target->cameraPose.camera) {
    util::fail("getAlignedDepthFrame called with null target");
  }
  // The size test also protects the constructor, which divides by the depth width and height.
  if (!depth || !depth->image || !depth->cameraPose.camera ||
      depth->image->getWidth() * depth->image->getHeight() == 0) {
    util::fail("getAlignedDepthFrame called with null depth frame");
  }
  const quorlis::Bitmap& targetImage = *target->image;
  const quorlis::Bitmap& depthImage = *depth->image;
  // Cameras are compared as objects, so a separate camera with equal parameters still goes through
  // rendering.
  if (registered && target->cameraPose.camera == depth->cameraPose.camera &&
      targetImage.getWidth() == depthImage.getWidth() &&
      targetImage.getHeight() == depthImage.getHeight()) {
    return depth;
  }
  // The registered flag is not part of the key: the first caller's value fixes the stored
  // transform, so callers sharing a cache must agree on it for a given pair of cameras.
  const std::shared_ptr<const DepthAligner> aligner = cache.get(
      {target->cameraPose.camera.get(), targetImage.getWidth(), targetImage.getHeight(),
       depth->cameraPose.camera.get(), depthImage.getWidth(), depthImage.getHeight()},
      [&] { return std::make_shared<const DepthAligner>(*target, *depth, registered); });
  return aligner->align(*target, *depth);
}

}  // namespace mapping
