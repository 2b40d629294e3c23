/*
 * Turns frames of a source camera into frames of a target camera through a pixel map that is built
 * once. The two factories settle the target; the first process() call then builds the resampler
 * and the output pool from the first frame, and later calls check the layout, take a bitmap from
 * the pool and resample into it. sourceCamera_ doubles as the sign that this set-up is done, so it
 * may be set only once the other parts exist.
 */
#include "camera/frame_undistorter.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "camera/camera_models.h"
#include "parameters/parameters.h"
#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/errors.h"
#include "util/image_resampler.h"

namespace tracker {
namespace {

constexpr char kPoolName[] = "Undistorter image";
// Focal lengths closer than this count as the same camera.
constexpr double kFocalLengthTolerance = 1e-6;

class FrameUndistorterImpl : public FrameUndistorter {
 public:
  explicit FrameUndistorterImpl(std::shared_ptr<const Camera> target)
      : targetCamera_(std::move(target)) {
    // Goes through the member because `target` is empty after the move. The camera must not be
    // null, which both factories ensure.
    targetCamera_->getImageSize(targetWidth_, targetHeight_);
  }

  const Camera* getTargetCamera() const override { return targetCamera_.get(); }

  Result process(const util::Bitmap& source, std::shared_ptr<const Camera> camera) override {
    // Checked on every call, since later frames also read the camera's focal length.
    if (!camera) util::fail("Undistorter input image has no camera.");
    if (source.isEmpty()) util::fail("Undistorter input image is empty.");
    if (!sourceCamera_) {
      setUp(source, std::move(camera));
    } else {
      requireFirstLayout(source);
      // For models built on CameraBase this compares the means of fx and fy: 500 and 502 count as
      // 501.
      const double difference =
          std::abs(sourceCamera_->getFocalLength() - camera->getFocalLength());
      if (difference > kFocalLengthTolerance) {
        std::fprintf(
            stderr, "Quorlis WARN: Per-frame camera parameters ignored in undistortion (diff %g)\n",
            difference);
      }
    }

    std::shared_ptr<util::Bitmap> output = pool_->next();
    resampler_->resample(packedPixels(source), sourceChannels_,
                         util::Bitmap::bytesPerChannel(source), output->getDataRW(), nullptr,
                         nullptr);
    // The result shares ownership of the target camera, so it stays usable after the undistorter
    // is gone.
    return {targetCamera_, std::move(output)};
  }

 private:
  // Builds the map, the resampler and the output pool from the first image; nothing is kept when
  // one of them fails.
  void setUp(const util::Bitmap& source, std::shared_ptr<const Camera> camera) {
    const int width = source.getWidth();
    const int height = source.getHeight();
    const int channels = source.channels();
    // Runs from target to source, so each output pixel gets one source position. The ray passes
    // between the cameras unchanged; any turn between the two views must come from a camera's own
    // built-in rotation. The lambda holds its own references to both cameras, so `camera` can
    // still be moved into the member below.
    const auto mapping = [target = targetCamera_, camera](int x, int y) -> std::array<float, 2> {
      Eigen::Vector3d ray;
      Eigen::Vector2d pixel;
      if (!target->pixelToRay(Eigen::Vector2d(x, y), ray) || !camera->rayToPixel(ray, pixel)) {
        // Marks a target pixel without a source position, for example one beyond a cylindrical
        // target's field of view. The coordinates lie outside the source image.
        return {-1.0f, -1.0f};
      }
      return {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    };
    std::unique_ptr<util::ImageResampler> resampler = util::ImageResampler::create(
        width, height, targetWidth_, targetHeight_, mapping, /*bilinear=*/true,
        /*cornerOrigin=*/false);
    // Local copies let the pool's factory function capture plain values instead of `this`.
    const int targetWidth = targetWidth_;
    const int targetHeight = targetHeight_;
    auto pool = std::make_unique<util::Allocator<util::Bitmap>>(
        [targetWidth, targetHeight, channels] {
          return util::Bitmap::createZeroedOfDatatype(targetWidth, targetHeight, channels,
                                                      util::datatype::UINT8);
        },
        kPoolName, 0);

    // Members are assigned only after both objects were created. If creation throws, sourceCamera_
    // stays null and the next process() call attempts the set-up again.
    pool_ = std::move(pool);
    sourceCamera_ = std::move(camera);
    resampler_ = std::move(resampler);
    sourceWidth_ = width;
    sourceHeight_ = height;
    sourceChannels_ = channels;
  }

  // The map and the pooled bitmaps are made for the first image's layout; another layout would
  // read outside the image or write outside the output.
  void requireFirstLayout(const util::Bitmap& source) const {
    if (source.getWidth() != sourceWidth_ || source.getHeight() != sourceHeight_ ||
        source.channels() != sourceChannels_) {
      util::fail(
          "Undistorter input image %dx%d with %d channels differs from the first image (%dx%d "
          "with %d channels).",
          source.getWidth(), source.getHeight(), source.channels(), sourceWidth_, sourceHeight_,
          sourceChannels_);
    }
  }

  // The resampler reads packed rows: a bitmap with padded rows goes through a packed copy.
  const std::uint8_t* packedPixels(const util::Bitmap& source) {
    // The returned pointer refers either to the source's own pixels or to packedSource_, so it is
    // good only while the source lives and until the next padded frame overwrites the copy.
    const cv::Mat& pixels = source.getMatConst();
    if (pixels.isContinuous()) return pixels.data;
    pixels.copyTo(packedSource_);
    return packedSource_.data;
  }

  int targetWidth_ = 0;
  int targetHeight_ = 0;
  std::unique_ptr<util::Allocator<util::Bitmap>> pool_;
  std::shared_ptr<const Camera> sourceCamera_;
  const std::shared_ptr<const Camera> targetCamera_;
  std::unique_ptr<util::ImageResampler> resampler_;
  // Layout of the first image.
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  int sourceChannels_ = 0;
  // Reused for sources with padded rows.
  cv::Mat packedSource_;
};

}  // namespace

// The height is rounded to the nearest integer by adding 0.5 and truncating: 640x481 with
// undistortWidth 320 gives ratio 0.5 and height 240.5, which becomes 241. When scaling is on,
// `width` must not be zero because it is the divisor.
UndistortedSize undistortedSize(int width, int height,
                                const odometry::TrackerParameters& parameters) {
  if (parameters.undistortWidth <= 0) return {width, height, 1.0f};
  const float ratio = static_cast<float>(parameters.undistortWidth) / static_cast<float>(width);
  const float scaledHeight = static_cast<float>(height) * ratio;
  return {parameters.undistortWidth, static_cast<int>(static_cast<double>(scaledHeight) + 0.5),
          ratio};
}

std::unique_ptr<FrameUndistorter> FrameUndistorter::create(
    int width, int height, const odometry::TrackerParameters& parameters, bool allowRectifiedInput,
    float focalLength) {
  // Tested first, so a disabled undistorter returns null even for rectified input or an invalid
  // size.
  if (!parameters.undistortEnabled) return nullptr;
  // Undistorting input declared rectified already is a caller error on the tracker paths.
  util::checkConsistency(allowRectifiedInput || !parameters.inputRectified, 116);
  if (width <= 0 || height <= 0)
    util::fail("Invalid undistortion input size (%dx%d).", width, height);

  const UndistortedSize size = undistortedSize(width, height, parameters);
  // The focal length shrinks with the image to keep the viewing angle. An input 640 wide with
  // focal length 500, undistortWidth 320 and focal scale 1 gets 250; a focal scale below 1 widens
  // the view.
  const float focal = focalLength * parameters.undistortFocalScale * size.ratio;
  CameraDescription description;
  description.focalLengthX = focal;
  description.focalLengthY = focal;
  description.principalPointX = static_cast<float>(size.width) * 0.5f;
  description.principalPointY = static_cast<float>(size.height) * 0.5f;
  description.kind =
      parameters.undistortCylindrical ? CameraModelKind::CYLINDRICAL : CameraModelKind::PINHOLE;
  // A cylindrical target therefore accepts azimuth angles up to 90 degrees to either side.
  description.fieldOfViewDegrees = 180.0f;
  std::shared_ptr<const Camera> target = createCamera(description, size.width, size.height);
  return std::make_unique<FrameUndistorterImpl>(std::move(target));
}

std::unique_ptr<FrameUndistorter> FrameUndistorter::createFor(
    int /*width*/, int /*height*/, std::shared_ptr<const Camera> target,
    const odometry::TrackerParameters& parameters) {
  // Unlike create(), rectified input is no error here and yields null. This comes before the
  // target check, so a null target is accepted when no undistorter is wanted.
  if (!parameters.undistortEnabled || parameters.inputRectified) return nullptr;
  if (!target) util::fail("Undistorter target camera is missing.");
  return std::make_unique<FrameUndistorterImpl>(std::move(target));
}

}  // namespace tracker
