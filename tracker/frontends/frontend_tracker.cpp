#include "tracker/frontends/frontend_tracker.h"

#include <array>
#include <utility>
#include <vector>

#include "quorlis/frontend.h"
#include "tracker/frames/image.h"
#include "tracker/frontends/legacy_tracker.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

// What all images of one tracker share.
struct FrontendTrackerContext {
  FrontendTrackerContext(const odometry::Parameters& parameters,
                         std::unique_ptr<quorlis::Frontend> frontend)
      : parameters(&parameters), frontend(std::move(frontend)) {}

  const odometry::Parameters* parameters;
  std::unique_ptr<quorlis::Frontend> frontend;
  // Flags written by quorlis::Frontend::track; reused by every call.
  std::vector<bool> trackedMask;
};

// The front end receives packed rows; processed bitmaps normally are, anything else is packed
// into `scratch` first.
unsigned char* packedPixels(const util::Bitmap& bitmap, cv::Mat& scratch) {
  const cv::Mat& mat = bitmap.getMatConst();
  if (mat.isContinuous()) return mat.data;
  scratch = mat.clone();
  return scratch.data;
}

// A legacy image whose detection and tracking are the application's.
class FrontendImage : public MatImage {
 public:
  FrontendImage(std::unique_ptr<Image> inner, FrontendTrackerContext& context)
      : MatImage(inner->width(), inner->height(), inner->cameraIndex()),
        inner_(std::move(inner)),
        camera_(inner_->getCamera()),
        context_(&context) {}

  void detectFeatures(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>& out,
                      std::vector<cv::Mat>*) override {
    const util::Bitmap& bitmap = inner_->getBitmap();
    cv::Mat scratch;
    out.clear();
    context_->frontend->detect(bitmap.getWidth(), bitmap.getHeight(), packedPixels(bitmap, scratch),
                               out);
  }

  float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Feature::Status>& statuses,
                      bool useInitialFlow, int) override {
    const util::Bitmap& previousBitmap = previous.getBitmap();
    const util::Bitmap& bitmap = inner_->getBitmap();
    util::checkConsistency(previousBitmap.getMatConst().data != bitmap.getMatConst().data, 162);
    // The front end is told one size for both images, so they must have it.
    if (previousBitmap.getWidth() != bitmap.getWidth() ||
        previousBitmap.getHeight() != bitmap.getHeight()) {
      util::fail("Frontend tracker cannot track from a %dx%d image into a %dx%d image",
                 previousBitmap.getWidth(), previousBitmap.getHeight(), bitmap.getWidth(),
                 bitmap.getHeight());
    }
    cv::Mat previousScratch;
    cv::Mat scratch;
    std::vector<bool>& tracked = context_->trackedMask;
    tracked.clear();
    context_->frontend->track(previousBitmap.getWidth(), previousBitmap.getHeight(),
                              packedPixels(previousBitmap, previousScratch),
                              packedPixels(bitmap, scratch), previousPoints, points, tracked,
                              useInitialFlow);
    statuses.resize(tracked.size(), Feature::Status::LOST);
    for (std::size_t i = 0; i < tracked.size(); ++i) {
      statuses[i] = tracked[i] ? Feature::Status::TRACKED : Feature::Status::LOST;
    }
    return 0.0f;
  }

  float pixelToPoint(const cv::Point2f&, Eigen::Vector3f&) const override {
    util::failConsistencyCheck(113);
  }

  bool hasBitmap() const override { return true; }
  bool hasGivenFeatures() const override { return false; }
  bool needsEpipolarCheck() const override { return true; }
  // The application's tracker gives no way to compare views, so a frontend camera never counts
  // as visually stationary.
  bool differsFrom(const Image&) override { return true; }

  util::Bitmap& getBitmap() const override { return inner_->getBitmap(); }
  std::shared_ptr<util::Bitmap> getBitmapShared() const override {
    return inner_->getBitmapShared();
  }
  // The camera of the processed bitmap: the undistorted camera when the legacy tracker
  // undistorts, so that pixels found in the bitmap are unprojected with the model they fit.
  std::shared_ptr<const Camera> getCamera() const override { return camera_; }
  std::shared_ptr<DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat& canvas, int kind) override { inner_->visualize(canvas, kind); }
  const cv::Mat& cvMat() const override { return dynamic_cast<const MatImage&>(*inner_).cvMat(); }

 private:
  std::unique_ptr<Image> inner_;
  std::shared_ptr<const Camera> camera_;
  FrontendTrackerContext* context_;
};

class FrontendTrackerImpl : public FrontendTracker {
 public:
  FrontendTrackerImpl(std::unique_ptr<quorlis::Frontend> frontend,
                      const odometry::Parameters& parameters)
      : context_(std::make_unique<FrontendTrackerContext>(parameters, std::move(frontend))) {}

  std::unique_ptr<Image> createImage(const util::Bitmap& bitmap,
                                     std::shared_ptr<const Camera> camera, int cameraIndex,
                                     const Matrices& imuToCamera) override {
    if (cameraIndex < 0 || cameraIndex >= static_cast<int>(legacyTrackers_.size())) {
      util::fail("Frontend tracker camera index %d is out of range (0 or 1)", cameraIndex);
    }
    std::unique_ptr<LegacyTracker>& legacyTracker = legacyTrackers_[cameraIndex];
    if (!legacyTracker) legacyTracker = LegacyTracker::create(*context_->parameters);
    std::unique_ptr<Image> inner =
        legacyTracker->createImage(bitmap, std::move(camera), cameraIndex, imuToCamera);
    return std::make_unique<FrontendImage>(std::move(inner), *context_);
  }

 private:
  // One per camera index, each set up for its own camera by its first image.
  std::array<std::unique_ptr<LegacyTracker>, 2> legacyTrackers_;
  // Declared last so that it goes first: the application's front end before the legacy trackers.
  std::unique_ptr<FrontendTrackerContext> context_;
};

}  // namespace

FrontendTracker::~FrontendTracker() = default;

std::unique_ptr<FrontendTracker> FrontendTracker::create(
    std::unique_ptr<quorlis::Frontend> frontend, const odometry::Parameters& parameters) {
  if (!frontend) util::fail("Frontend tracker requires a front end");
  return std::make_unique<FrontendTrackerImpl>(std::move(frontend), parameters);
}

}  // namespace tracker
