/*
 * Runs features supplied from outside through the tracker's image interface, without searching the
 * pixels for them. Each process call builds a FeatureImage with maps from pixel to id and from id
 * to pixels. trackFeatures looks up an old pixel's id in the previous image and that id's pixel in
 * the new one; detectFeatures offers what is left, so tracking has to run first. In a pair, the
 * second image gets its pixels through the first one's depth or from the supplied second pixels.
 * The images point to one context owned by the front end, which must outlive them.
 */
#include "tracker/frontends/feature_input_frontend.h"

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>

#include "parameters/parameters.h"
#include "tracker/frontends/legacy_tracker.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {

// The front end's context with the image size fixed by its first call and the black image shown
// by images that came without a bitmap.
class FeatureFrontendContext : public FrontendContext {
 public:
  // cv::Mat takes rows before columns, hence height first. `blankImage` has to be declared before
  // the bitmap made from it, because members are initialised in declaration order.
  FeatureFrontendContext(const odometry::Parameters& parameters, const Matrices& imuToCamera,
                         int width, int height)
      : FrontendContext(parameters, imuToCamera),
        blankImage(height, width, CV_8UC1, cv::Scalar(0)),
        blankBitmap(util::Bitmap::createFromMat(blankImage)) {}

  // Its cols and rows are also the width and height given to each image built on this context.
  cv::Mat blankImage;
  std::unique_ptr<util::Bitmap> blankBitmap;
};

namespace {

// Pixels are looked up exactly: a feature continues only from the very pixel it was given at.
struct Pixel {
  float x;
  float y;
  // A pixel with a NaN coordinate never matches, not even itself, so tracking from it ends as
  // LOST.
  bool operator==(const Pixel& other) const { return x == other.x && y == other.y; }
};

// Agrees with Pixel's equality even for 0.0 and -0.0, which compare equal and get one value from
// std::hash. The mixing depends on the order of the coordinates, so (3, 5) and (5, 3) usually hash
// differently.
struct PixelHash {
  std::size_t operator()(const Pixel& pixel) const {
    std::uint64_t seed = std::hash<float>()(pixel.x);
    seed ^= std::hash<float>()(pixel.y) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    return seed;
  }
};

using PixelToId = std::unordered_map<Pixel, std::int32_t, PixelHash>;
// First-camera x, y, second-camera x, y of each supplied feature.
using IdToPixels = std::unordered_map<std::int32_t, std::array<float, 4>>;

// The first image of every call: replays the supplied features by id.
class FeatureImage : public FeatureImageBase {
 public:
  FeatureImage(FeatureFrontendContext& context, std::int32_t frameIndex,
               const std::vector<Feature>& features, bool aligned,
               std::shared_ptr<const Camera> firstCamera,
               std::shared_ptr<const Camera> secondCamera, double depthScale,
               const util::Bitmap* depthBitmap, std::shared_ptr<util::Bitmap> bitmap)
      : FeatureImageBase(context, frameIndex, aligned, std::move(firstCamera),
                         std::move(secondCamera), depthScale, depthBitmap, std::move(bitmap)),
        pixelToId_(std::make_shared<PixelToId>()),
        idToPixels_(std::make_shared<IdToPixels>()),
        shuffleRng_(context.parameters().odometry.randomSeed) {
    // Later records win, for a repeated id as for a repeated pixel.
    for (const Feature& feature : features) {
      // Records of id 7 at (10, 20) and then (30, 40) leave 7 with pixel (30, 40), while both
      // pixels lead to 7. Ids 7 and 8 both at (10, 20) leave that pixel leading to 8, so the next
      // image cannot continue 7 from it.
      featureIds_.insert(feature.id);
      (*idToPixels_)[feature.id] = {feature.pixel[0].x, feature.pixel[0].y, feature.pixel[1].x,
                                    feature.pixel[1].y};
      (*pixelToId_)[Pixel{feature.pixel[0].x, feature.pixel[0].y}] = feature.id;
    }
  }

  // The features that tracking has not continued, in a shuffled order (the tracker admits new
  // tracks from the front of the list).
  void detectFeatures(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>& out,
                      std::vector<cv::Mat>*) override {
    out.clear();
    // The unnamed arguments play no part: each remaining id is offered, however many there are.
    // The set walks its ids in ascending order, so the shuffle starts from the same order however
    // the supplied list was arranged.
    for (const std::int32_t id : featureIds_) {
      const std::array<float, 4>& pixels = idToPixels_->at(id);
      out.emplace_back(pixels[0], pixels[1]);
    }
    // Fisher-Yates from the back, drawing plain 32-bit outputs so that the order depends only
    // on the seed.
    for (std::size_t k = out.size(); k-- > 1;) {
      // Three points take two draws: k = 2 picks j from 0 to 2, then k = 1 picks j from 0 to 1.
      // With no point or one, the loop body does not run.
      const std::size_t j = shuffleRng_() % (k + 1);
      std::swap(out[k], out[j]);
    }
  }

  // Each previous pixel continues to the pixel supplied now for the feature it was given for.
  float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Feature::Status>& statuses,
                      bool, int) override {
    const auto* previousImage = dynamic_cast<const FeatureImage*>(&previous);
    if (previousImage == nullptr) {
      util::fail("Feature input image cannot be tracked from another kind of image");
    }
    points.clear();
    statuses.clear();
    for (const cv::Point2f& previousPoint : previousPoints) {
      // Stays LOST at the old pixel when the previous image does not know that pixel or this call
      // does not supply its id.
      cv::Point2f point = previousPoint;
      Feature::Status status = Feature::Status::LOST;
      const auto id = previousImage->pixelToId_->find(Pixel{previousPoint.x, previousPoint.y});
      if (id != previousImage->pixelToId_->end()) {
        // If 7 was at (10, 20) and is now at (12, 21), the old point (10, 20) finds 7 in the
        // previous image's map and (12, 21) in this image's map.
        const auto pixels = idToPixels_->find(id->second);
        if (pixels != idToPixels_->end()) {
          point = cv::Point2f(pixels->second[0], pixels->second[1]);
          status = Feature::Status::TRACKED;
          // Without this, detectFeatures would offer the continued feature again as a new one.
          // Erasing an id that is already gone does nothing, so two old pixels of one id may both
          // get here.
          featureIds_.erase(id->second);
        }
      }
      points.push_back(point);
      statuses.push_back(status);
    }
    return 0.0f;
  }

  const std::shared_ptr<PixelToId>& pixelToId() const { return pixelToId_; }
  const std::shared_ptr<IdToPixels>& idToPixels() const { return idToPixels_; }

 private:
  // Ids not continued by tracking yet, in ascending order.
  std::set<std::int32_t> featureIds_;
  // Both maps are filled by the constructor and only read afterwards. They are shared because a
  // FeatureStereoImage of the same call reads them and may outlive this image.
  std::shared_ptr<PixelToId> pixelToId_;
  std::shared_ptr<IdToPixels> idToPixels_;
  // Seeded afresh for each image, so equal numbers of leftover features are permuted alike; a
  // second detection on the same image continues the sequence.
  std::mt19937 shuffleRng_;
};

// The second camera's view of a call: its features come from the first image.
class SecondViewImage : public FeatureImageBase {
 public:
  SecondViewImage(FeatureFrontendContext& context, std::int32_t frameIndex,
                  std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap)
      : FeatureImageBase(context, frameIndex, true, camera, camera, 1.0, nullptr,
                         std::move(bitmap)) {}

  void detectFeatures(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>&,
                      std::vector<cv::Mat>*) override {
    util::failConsistencyCheck(137);
  }
};

// The view of the depth image's camera: pixels come from the depth of the first image, which
// is the `previous` of its tracking.
class FeatureDepthViewImage : public SecondViewImage {
 public:
  using SecondViewImage::SecondViewImage;

  float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Feature::Status>& statuses,
                      bool, int) override {
    const auto* firstImage = dynamic_cast<const ImageWithDepth*>(&previous);
    if (firstImage == nullptr) {
      util::fail("Feature depth view cannot be tracked from an image without depth");
    }
    // The projection uses the second camera held by the first image's depth frame, not the camera
    // of this view.
    firstImage->trackByDepth(previousPoints, points, statuses);
    return 0.0f;
  }
};

// The second camera of stereo features: each feature's supplied second-camera pixel.
class FeatureStereoImage : public SecondViewImage {
 public:
  FeatureStereoImage(FeatureFrontendContext& context, std::int32_t frameIndex,
                     std::shared_ptr<const Camera> camera, std::shared_ptr<util::Bitmap> bitmap,
                     std::shared_ptr<PixelToId> pixelToId, std::shared_ptr<IdToPixels> idToPixels)
      : SecondViewImage(context, frameIndex, std::move(camera), std::move(bitmap)),
        pixelToId_(std::move(pixelToId)),
        idToPixels_(std::move(idToPixels)) {}

  // The second pixels are returned as supplied, unchecked.
  float trackFeatures(const Image&, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Feature::Status>& statuses,
                      bool, int) override {
    util::checkConsistency(static_cast<bool>(idToPixels_), 444);
    util::checkConsistency(static_cast<bool>(pixelToId_), 445);
    points.clear();
    statuses.clear();
    for (const cv::Point2f& previousPoint : previousPoints) {
      cv::Point2f point = previousPoint;
      Feature::Status status = Feature::Status::LOST;
      // Both maps belong to the current call, so the points have to be first-camera pixels of this
      // call, not of the frame before.
      const auto id = pixelToId_->find(Pixel{previousPoint.x, previousPoint.y});
      if (id != pixelToId_->end()) {
        const std::array<float, 4>& pixels = idToPixels_->at(id->second);
        // Entries 2 and 3 are the second camera's: {10, 20, 6, 20} sends the first pixel (10, 20)
        // to (6, 20).
        point = cv::Point2f(pixels[2], pixels[3]);
        status = Feature::Status::TRACKED;
      }
      points.push_back(point);
      statuses.push_back(status);
    }
    return 0.0f;
  }

 private:
  std::shared_ptr<PixelToId> pixelToId_;
  std::shared_ptr<IdToPixels> idToPixels_;
};

// Each process call makes sure of the context first, since the images are built on it, and takes
// one frame index, which both images of a pair share.
class DepthFrontendImpl : public DepthFrontend {
 public:
  explicit DepthFrontendImpl(const odometry::Parameters& parameters) : parameters_(&parameters) {}

  std::unique_ptr<Image> processFeatures(int width, int height,
                                         const std::vector<Feature>& features,
                                         std::shared_ptr<const Camera> camera,
                                         const Matrices& imuToCamera) override {
    ensureState(width, height, imuToCamera);
    const std::int32_t frameIndex = frameCounter_++;
    return std::make_unique<FeatureImage>(*context_, frameIndex, features, true, camera, camera,
                                          0.0, nullptr, nullptr);
  }

  ImagePair processStereoFeatures(int width, int height, const std::vector<Feature>& features,
                                  std::shared_ptr<const Camera> firstCamera,
                                  std::shared_ptr<const Camera> secondCamera,
                                  const util::Bitmap* firstBitmap, const util::Bitmap* secondBitmap,
                                  const Matrices& imuToCamera) override {
    ensureState(width, height, imuToCamera);
    // Starts with no bitmap and the camera as given. Processing a bitmap replaces both, so the
    // image gets the camera returned with its processed pixels.
    LegacyTracker::ProcessedImage first{nullptr, std::move(firstCamera)};
    if (firstBitmap != nullptr) {
      first = process(*firstBitmap, first.camera, 0, imuToCamera);
    }
    LegacyTracker::ProcessedImage second{nullptr, std::move(secondCamera)};
    if (secondBitmap != nullptr) {
      second = process(*secondBitmap, second.camera, 1, imuToCamera);
    }
    const std::int32_t frameIndex = frameCounter_++;
    auto firstImage =
        std::make_unique<FeatureImage>(*context_, frameIndex, features, true, first.camera,
                                       first.camera, 0.0, nullptr, std::move(first.bitmap));
    // Takes the maps from `firstImage`, so it has to be built before the return moves that pointer
    // away.
    auto secondImage = std::make_unique<FeatureStereoImage>(
        *context_, frameIndex, std::move(second.camera), std::move(second.bitmap),
        firstImage->pixelToId(), firstImage->idToPixels());
    return {std::move(firstImage), std::move(secondImage)};
  }

  ImagePair processFeaturesWithDepth(int width, int height, const std::vector<Feature>& features,
                                     std::shared_ptr<const Camera> firstCamera, double depthScale,
                                     std::shared_ptr<const Camera> secondCamera,
                                     const util::Bitmap& depthBitmap, bool aligned,
                                     const Matrices& imuToCamera) override {
    ensureState(width, height, imuToCamera);
    const std::int32_t frameIndex = frameCounter_++;
    // `secondCamera` is copied here because the second image still needs it. The depth bitmap is
    // copied into the context's pool, so the image does not depend on the caller's bitmap after
    // the call.
    auto firstImage =
        std::make_unique<FeatureImage>(*context_, frameIndex, features, aligned, firstCamera,
                                       secondCamera, depthScale, &depthBitmap, nullptr);
    auto secondImage = std::make_unique<FeatureDepthViewImage>(*context_, frameIndex,
                                                               std::move(secondCamera), nullptr);
    return {std::move(firstImage), std::move(secondImage)};
  }

  ImagePair processFeaturesWithDepthAndBitmaps(
      int width, int height, const std::vector<Feature>& features,
      std::shared_ptr<const Camera> firstCamera, double depthScale,
      std::shared_ptr<const Camera> secondCamera, const util::Bitmap& depthBitmap,
      const util::Bitmap& firstBitmap, const util::Bitmap* secondBitmap, bool aligned,
      const Matrices& imuToCamera) override {
    ensureState(width, height, imuToCamera);
    LegacyTracker::ProcessedImage first = process(firstBitmap, firstCamera, 0, imuToCamera);
    const std::int32_t frameIndex = frameCounter_++;
    auto firstImage = std::make_unique<FeatureImage>(*context_, frameIndex, features, aligned,
                                                     firstCamera, secondCamera, depthScale,
                                                     &depthBitmap, std::move(first.bitmap));
    // Stays empty without a second bitmap, and the depth view then shows the black image.
    std::shared_ptr<util::Bitmap> secondProcessed;
    if (secondBitmap != nullptr) {
      secondProcessed = process(*secondBitmap, firstCamera, 1, imuToCamera).bitmap;
    }
    auto secondImage = std::make_unique<FeatureDepthViewImage>(
        *context_, frameIndex, std::move(secondCamera), std::move(secondProcessed));
    return {std::move(firstImage), std::move(secondImage)};
  }

 private:
  // A legacy tracker is set up for one camera by its first image, so each camera index has its
  // own, in which that camera is the first (slot 0): the second bitmap gets its own camera's
  // undistorter.
  LegacyTracker::ProcessedImage process(const util::Bitmap& bitmap,
                                        std::shared_ptr<const Camera> camera, int index,
                                        const Matrices& imuToCamera) {
    // A reference into the array, so the tracker created on first use is kept for later bitmaps.
    // `index` must be 0 or 1.
    std::unique_ptr<LegacyTracker>& legacyTracker = legacyTrackers_[index];
    if (!legacyTracker) legacyTracker = LegacyTracker::create(*parameters_);
    return legacyTracker->processImage(bitmap, std::move(camera), 0, imuToCamera);
  }

  // The first call fixes the image size and the camera geometry for good.
  void ensureState(int width, int height, const Matrices& imuToCamera) {
    // Images keep a plain pointer to the context, so replacing it would leave earlier ones
    // dangling. After a first call with 640 x 480, a call with 1280 x 720 still makes images of
    // 640 x 480.
    if (!context_) {
      context_ = std::make_unique<FeatureFrontendContext>(*parameters_, imuToCamera, width, height);
    }
  }

  // Goes up by one per process call, not per image: 0 for the first call, 1 for the second.
  std::int32_t frameCounter_ = 0;
  const odometry::Parameters* parameters_;
  std::unique_ptr<FeatureFrontendContext> context_;
  // Declared last so that they go first, before the context.
  std::array<std::unique_ptr<LegacyTracker>, 2> legacyTrackers_;
};

}  // namespace

// The size comes from the blank image, not from `bitmap`. `image_` reads the `bitmap` argument and
// `bitmap_` empties it, so the class has to declare `image_` before `bitmap_`.
FeatureImageBase::FeatureImageBase(FeatureFrontendContext& context, std::int32_t frameIndex,
                                   bool aligned, std::shared_ptr<const Camera> firstCamera,
                                   std::shared_ptr<const Camera> secondCamera, double depthScale,
                                   const util::Bitmap* depthBitmap,
                                   std::shared_ptr<util::Bitmap> bitmap)
    : ImageWithDepth(context.blankImage.cols, context.blankImage.rows, 0, context, aligned,
                     std::move(firstCamera), std::move(secondCamera), depthScale, depthBitmap),
      frameIndex_(frameIndex),
      context_(&context),
      image_(bitmap ? bitmap->getMat() : cv::Mat()),
      bitmap_(std::move(bitmap)) {}

bool FeatureImageBase::hasBitmap() const { return bitmap_ != nullptr; }
bool FeatureImageBase::hasGivenFeatures() const { return true; }
bool FeatureImageBase::needsEpipolarCheck() const { return false; }
bool FeatureImageBase::differsFrom(const Image&) { return true; }

// The black bitmap is one object for all images of the context, so writing through this reference
// would change it for each of them.
util::Bitmap& FeatureImageBase::getBitmap() const {
  return bitmap_ ? *bitmap_ : *context_->blankBitmap;
}

std::shared_ptr<util::Bitmap> FeatureImageBase::getBitmapShared() const { return bitmap_; }

void FeatureImageBase::visualize(cv::Mat&, int) {}

const cv::Mat& FeatureImageBase::cvMat() const {
  return image_.empty() ? context_->blankImage : image_;
}

DepthFrontend::~DepthFrontend() = default;

// Only the address of `parameters` is kept and later calls read through it, so the object must
// outlive the front end.
std::unique_ptr<DepthFrontend> DepthFrontend::create(const odometry::Parameters& parameters) {
  return std::make_unique<DepthFrontendImpl>(parameters);
}

}  // namespace tracker
