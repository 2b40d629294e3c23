/*
 * Turns each colour bitmap and its depth bitmap into two linked images that can be used like a
 * stereo pair. The first owns a legacy image and forwards detection, tracking and comparison to
 * it; the second borrows that same legacy image for its size and pixels, and answers tracking with
 * the depth reprojection of the image it is tracked from. Both hold a plain pointer to the legacy
 * image, so the first of a pair must live as long as the second is in use. The front end numbers
 * the pairs and owns the tracker and the context that the images refer to.
 */
#include "tracker/frontends/rgbd_frontend.h"

#include <utility>
#include <vector>

#include "tracker/frontends/legacy_tracker.h"
#include "util/errors.h"

namespace tracker {
namespace {

// Both images of a pair only pair up with the images of the same front end.
const RgbdImageBase& asRgbdImage(const Image& image) {
  const auto* rgbdImage = dynamic_cast<const RgbdImageBase*>(&image);
  if (rgbdImage == nullptr) util::fail("RGB-D image cannot be paired with another kind of image");
  return *rgbdImage;
}

// The colour frame: detection, tracking and pixels are its legacy image's, depth is the
// frame's depth image.
class RgbdColorImage : public RgbdImageBase {
 public:
  // `colorImage` must be the object that `ownedColorImage` holds: the base class keeps only a
  // pointer to it, while this class keeps it alive.
  RgbdColorImage(std::unique_ptr<Image> ownedColorImage, MatImage& colorImage,
                 std::int32_t frameIndex, FrontendContext& context,
                 std::shared_ptr<const Camera> colorCamera,
                 std::shared_ptr<const Camera> depthCamera, double depthScale,
                 const util::Bitmap& depthBitmap)
      : RgbdImageBase(colorImage, frameIndex, 0, context, !depthCamera, std::move(colorCamera),
                      std::move(depthCamera), depthScale, &depthBitmap),
        ownedColorImage_(std::move(ownedColorImage)) {}

  void detectFeatures(const std::vector<cv::Point2f>& existing, int radius,
                      std::vector<cv::Point2f>& out, std::vector<cv::Mat>* maskList) override {
    colorImage().detectFeatures(existing, radius, out, maskList);
  }
  float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Feature::Status>& statuses,
                      bool useInitialFlow, int maxIterations) override {
    // The previous image is unwrapped first, because a legacy image refuses to track from anything
    // but another legacy image, and the RGB-D wrapper is not one. Either image of an earlier pair
    // works, as both lead to the same legacy image.
    return colorImage().trackFeatures(colorImageOf(previous), previousPoints, points, statuses,
                                      useInitialFlow, maxIterations);
  }
  bool hasBitmap() const override { return true; }
  bool differsFrom(const Image& previous) override {
    return colorImage().differsFrom(colorImageOf(previous));
  }

 private:
  // Sole owner of the legacy image that both images of the pair point to; destroying this image
  // leaves the second one's pointer dangling.
  std::unique_ptr<Image> ownedColorImage_;
};

// The second view of a pair: no pixels of its own; tracking into it reprojects the depth of
// the pair's colour image.
class RgbdDepthViewImage : public RgbdImageBase {
 public:
  // An aligned view from `camera` with no depth image of its own.
  RgbdDepthViewImage(MatImage& colorImage, std::int32_t frameIndex, FrontendContext& context,
                     std::shared_ptr<const Camera> camera)
      : RgbdImageBase(colorImage, frameIndex, 1, context, true, camera, camera, 1.0, nullptr) {}

  void detectFeatures(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>&,
                      std::vector<cv::Mat>*) override {
    // Corners are only detected in the colour image, so a request here is a consistency failure
    // with code 82 and not an empty result.
    util::failConsistencyCheck(82);
  }
  // `previous` is the first image of the pair.
  float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Feature::Status>& statuses,
                      bool, int) override {
    // The work is done by the previous image, not by this one, because this view was made without
    // a depth bitmap. The initial flow flag and the iteration limit have no use here, as no
    // iterative search takes place.
    asRgbdImage(previous).trackByDepth(previousPoints, points, statuses);
    return 0.0f;
  }
  // False even though getBitmap and cvMat still answer, with the pixels of the pair's colour
  // image.
  bool hasBitmap() const override { return false; }
  // Answers without looking at the argument, so unlike the colour image it neither builds pyramids
  // nor refuses other kinds of image.
  bool differsFrom(const Image&) override { return true; }
};

class RgbdFrontendImpl : public RgbdFrontend {
 public:
  // The matrices given here go into the context for the front end's whole life; the list passed to
  // `process` goes only to the legacy tracker for that frame.
  RgbdFrontendImpl(const odometry::Parameters& parameters, const Matrices& imuToCamera)
      : legacyTracker_(LegacyTracker::create(parameters)),
        context_(std::make_unique<FrontendContext>(parameters, imuToCamera)) {}

  ImagePair process(std::shared_ptr<const Camera> colorCamera, const util::Bitmap& colorBitmap,
                    std::shared_ptr<const Camera> depthCamera, const util::Bitmap& depthBitmap,
                    double depthScale, const Matrices& imuToCamera) override {
    // `colorCamera` is copied here and not moved, since the view camera and the first image still
    // need it below.
    std::unique_ptr<Image> colorImage =
        legacyTracker_->createImage(colorBitmap, colorCamera, 0, imuToCamera);
    // Taken while `colorImage` still owns the object. Moving the unique_ptr later transfers
    // ownership but leaves the object where it is, so the reference stays valid for both images.
    // An image of another type would throw std::bad_cast.
    MatImage& colorMatImage = dynamic_cast<MatImage&>(*colorImage);
    // Advanced only after the tracker has accepted the bitmap, so a refused one uses up no number.
    // A failure further down does: if pair 5 fails there, the next one is 6.
    const std::int32_t frameIndex = frameCounter_++;
    // Chosen before the moves below empty both pointers. With aligned depth there is no depth
    // camera, so the second view uses the colour camera's model.
    std::shared_ptr<const Camera> viewCamera = depthCamera ? depthCamera : colorCamera;
    auto first = std::make_unique<RgbdColorImage>(std::move(colorImage), colorMatImage, frameIndex,
                                                  *context_, std::move(colorCamera),
                                                  std::move(depthCamera), depthScale, depthBitmap);
    auto second = std::make_unique<RgbdDepthViewImage>(colorMatImage, frameIndex, *context_,
                                                       std::move(viewCamera));
    // std::pair destroys its second member before its first, so dropping the whole pair releases
    // the borrowing view before the owner of the legacy image.
    return {std::move(first), std::move(second)};
  }

 private:
  std::int32_t frameCounter_ = 0;
  // Legacy images keep a bare pointer to this tracker's state, so they must be gone before the
  // front end is.
  std::unique_ptr<LegacyTracker> legacyTracker_;
  // Declared after the legacy tracker so that it goes first.
  std::unique_ptr<FrontendContext> context_;
};

}  // namespace

// Both images take their size from the colour image, the depth view included. `depthBitmap` may be
// null, as it is for that view.
RgbdImageBase::RgbdImageBase(MatImage& colorImage, std::int32_t frameIndex,
                             std::int32_t cameraIndex, FrontendContext& context, bool aligned,
                             std::shared_ptr<const Camera> firstCamera,
                             std::shared_ptr<const Camera> secondCamera, double depthScale,
                             const util::Bitmap* depthBitmap)
    : ImageWithDepth(colorImage.width(), colorImage.height(), cameraIndex, context, aligned,
                     std::move(firstCamera), std::move(secondCamera), depthScale, depthBitmap),
      frameIndex_(frameIndex),
      colorImage_(&colorImage) {}

// Fails for an image outside an RGB-D pair, so the pointer read here is always one set by the
// constructor.
MatImage& RgbdImageBase::colorImageOf(const Image& image) {
  return *asRgbdImage(image).colorImage_;
}

bool RgbdImageBase::hasGivenFeatures() const { return false; }
// The wrapped legacy image would answer true; this answer replaces it for both images of the pair.
bool RgbdImageBase::needsEpipolarCheck() const { return false; }
// Here and below, calls go through the borrowed pointer, so they are valid only while the pair's
// first image exists. A bitmap obtained through getBitmapShared can be kept longer.
util::Bitmap& RgbdImageBase::getBitmap() const { return colorImage_->getBitmap(); }
std::shared_ptr<util::Bitmap> RgbdImageBase::getBitmapShared() const {
  return colorImage_->getBitmapShared();
}
void RgbdImageBase::visualize(cv::Mat& canvas, int kind) { colorImage_->visualize(canvas, kind); }
const cv::Mat& RgbdImageBase::cvMat() const { return colorImage_->cvMat(); }

RgbdFrontend::~RgbdFrontend() = default;

std::unique_ptr<RgbdFrontend> RgbdFrontend::create(const odometry::Parameters& parameters,
                                                   const Matrices& imuToCamera) {
  return std::make_unique<RgbdFrontendImpl>(parameters, imuToCamera);
}

}  // namespace tracker
