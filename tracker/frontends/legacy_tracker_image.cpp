/*
 * Gives one processed camera bitmap its image operations by handing each of them to a module in
 * the state shared with the tracker. Construction lets the tracker process the bitmap, then keeps
 * a share of the result and a matrix header for it. Tracking and comparison both go through one
 * helper that fills the cached pyramids of the two images before either is read. Stereo depth
 * takes another path: the disparity module's map is stored in the depth frame, where the
 * visualisation later finds it.
 */
#include "tracker/frontends/legacy_tracker_image.h"

#include <utility>

#include "parameters/parameters.h"
#include "tracker/blocks/feature_detector.h"
#include "tracker/blocks/image_pyramid.h"
#include "tracker/blocks/optical_flow.h"
#include "tracker/blocks/subpixel_refiner.h"
#include "tracker/frames/disparity_image.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {

namespace {

// The pyramids of two images are only comparable when both are legacy images.
const LegacyImage& asLegacyImage(const Image& image, const char* operation) {
  const auto* legacy = dynamic_cast<const LegacyImage*>(&image);
  // `operation` completes the message: "tracking" gives "Legacy image tracking needs another
  // legacy image".
  if (legacy == nullptr) util::fail("Legacy image %s needs another legacy image", operation);
  return *legacy;
}

}  // namespace

LegacyImage::LegacyImage(LegacyTracker& tracker, const util::Bitmap& bitmap,
                         std::shared_ptr<const Camera> camera, int undistorterIndex,
                         int cameraIndex, const LegacyTracker::Matrices& imuToCamera)
    // Processing first: it may make the tracker's state, which the image then shares.
    : LegacyImage(tracker,
                  tracker.processImage(bitmap, std::move(camera), undistorterIndex, imuToCamera),
                  cameraIndex) {}

// The base class and `mat_` read `processed.bitmap` before `bitmap_` takes it over. Members
// initialise in declaration order, so `bitmap_` must stay declared after `mat_`; otherwise getMat
// would be called through an emptied pointer.
LegacyImage::LegacyImage(LegacyTracker& tracker, LegacyTracker::ProcessedImage processed,
                         int cameraIndex)
    : ImageWithDepth(processed.bitmap->getWidth(), processed.bitmap->getHeight(), cameraIndex,
                     *tracker.state(), true, processed.camera, processed.camera, 1.0, nullptr),
      state_(tracker.state()),
      mat_(processed.bitmap->getMat()),
      bitmap_(std::move(processed.bitmap)) {}

LegacyImage::~LegacyImage() = default;

void LegacyImage::detectFeatures(const std::vector<cv::Point2f>& existing, int radius,
                                 std::vector<cv::Point2f>& out, std::vector<cv::Mat>* maskList) {
  state_->detector->detect(*this, out, existing, radius, maskList);
  // Refinement takes the list the detector has just filled and works on this image's own pixels,
  // not on a pyramid level. Without a refiner the detector's corners stand as they are.
  if (state_->subPixelRefiner) state_->subPixelRefiner->refine(mat_, out);
}

float LegacyImage::trackFeatures(const Image& previous,
                                 const std::vector<cv::Point2f>& previousPoints,
                                 std::vector<cv::Point2f>& points,
                                 std::vector<Feature::Status>& statuses, bool useInitialFlow,
                                 int maxIterations) {
  const LegacyImage& from = asLegacyImage(previous, "tracking");
  // Must come before the next statement, which dereferences both pyramid pointers.
  buildPyramids(from);
  return state_->opticalFlow->track(*from.pyramid_, *pyramid_, previousPoints, points, statuses,
                                    useInitialFlow, maxIterations);
}

void LegacyImage::computeStereoDepth(const Image& other) {
  const odometry::TrackerParameters& parameters = context().parameters().tracker;
  // Checked ahead of the early return, so unsuitable settings fail on every call, even when a
  // depth image already exists.
  util::checkConsistency(parameters.undistortEnabled || parameters.inputRectified, 88);
  // A repeated call keeps the first map, even if `other` is a different image this time, and
  // `other` is then not checked at all.
  if (depthFrame().hasImage()) return;
  // Only pixels are needed from the second image, so any MatImage will do here, whereas tracking
  // insists on a LegacyImage.
  const auto* right = dynamic_cast<const MatImage*>(&other);
  if (right == nullptr) util::fail("Stereo depth needs an image with pixels as the second image");
  const std::unique_ptr<util::Bitmap> leftBitmap = util::Bitmap::createFromMat(mat_);
  const std::unique_ptr<util::Bitmap> rightBitmap = util::Bitmap::createFromMat(right->cvMat());
  depthFrame().setImage(state_->disparity->compute(*leftBitmap, *rightBitmap), state_->disparity);
}

bool LegacyImage::hasBitmap() const { return true; }

bool LegacyImage::hasGivenFeatures() const { return false; }

bool LegacyImage::needsEpipolarCheck() const { return true; }

bool LegacyImage::differsFrom(const Image& previous) {
  const LegacyImage& earlier = asLegacyImage(previous, "comparison");
  // A comparison may come before any tracking, so the pyramids may not exist yet; those built here
  // are reused by later calls.
  buildPyramids(earlier);
  const odometry::TrackerParameters& parameters = context().parameters().tracker;
  return ImagePyramid::compareWith(
      earlier.pyramid_->levels(), pyramid_->levels(), parameters.visualStationarityTextureCheck,
      parameters.visualStationarityMaxMeanDifference, parameters.visualStationarityMinMeanGradient);
}

// Writing through this reference changes the pixels under `mat_`, but a pyramid that is already
// built is not rebuilt.
util::Bitmap& LegacyImage::getBitmap() const { return *bitmap_; }

std::shared_ptr<util::Bitmap> LegacyImage::getBitmapShared() const { return bitmap_; }

// The qualified call reaches the base version directly; an unqualified one would dispatch back to
// this override and recurse without end.
double LegacyImage::getDepthScale() const {
  // The depth image is a disparity map, which no scale turns into metres.
  return Image::getDepthScale();
}

void LegacyImage::visualize(cv::Mat& canvas, int kind) {
  // Null while no map is stored; kinds 2 and 3 then leave the canvas untouched.
  const std::shared_ptr<util::Bitmap> disparity = depthFrame().getImage();
  switch (kind) {
    case 1:
      state_->detector->visualize(canvas);
      break;
    case 2:
    case 3:
      if (disparity) {
        const std::unique_ptr<util::Bitmap> out = util::Bitmap::createFromMat(canvas);
        if (kind == 2) {
          state_->disparity->visualizeDisparity(*disparity, *out);
        } else {
          state_->disparity->visualizeDepth(*disparity, *out);
        }
      }
      break;
    default:
      // Kind 0, the pyramid view, has nothing to show.
      break;
  }
}

const cv::Mat& LegacyImage::cvMat() const { return mat_; }

// Const because it only fills the mutable caches, in `other` too. Tracking B from A builds two
// pyramids; tracking C from B then builds only C's, since B still has its own.
void LegacyImage::buildPyramids(const LegacyImage& other) const {
  if (!pyramid_) pyramid_ = state_->pyramidBuilder->buildFromMat(mat_);
  if (!other.pyramid_) other.pyramid_ = state_->pyramidBuilder->buildFromMat(other.mat_);
}

}  // namespace tracker
