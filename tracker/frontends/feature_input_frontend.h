#ifndef QUORLIS_TRACKER_FRONTENDS_FEATURE_INPUT_FRONTEND_H
#define QUORLIS_TRACKER_FRONTENDS_FEATURE_INPUT_FRONTEND_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/frames/feature.h"
#include "tracker/frontends/depth_image.h"

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class FeatureFrontendContext;

// The image front end of inputs that carry feature points tracked outside the engine, by the
// caller's feature id, optionally with a depth image and with camera bitmaps. Its images replay
// those features instead of looking at pixels, so the feature tracker runs on them unchanged:
// - the first image's detection returns the supplied features that tracking did not continue,
//   in an order drawn from a generator seeded with `randomSeed` (the same for every image);
// - its tracking continues a feature of the previous image (found by its exact pixel) to the
//   pixel supplied for the same id now; features missing now are lost where they were;
// - the second image returns each feature's supplied second-camera pixel (stereo features) or
//   predicts it from the depth image (ImageWithDepth::trackByDepth).
//
// Only `id` and the two `pixel` entries of the feature records are read. The first call fixes
// the image size of every image the front end makes; images without a bitmap of their own show
// a black image of that size. Each call takes pooled depth frames (and a depth copy) that stay
// busy while its images live (at most 100 of each).
//
// Not thread-safe: one call at a time. The parameter record must outlive the front end, and the
// front end its images.
class DepthFrontend {
 public:
  using Matrices = FrontendContext::Matrices;
  using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

  virtual ~DepthFrontend();

  // The image of mono features seen by `camera`.
  virtual std::unique_ptr<Image> processFeatures(int width, int height,
                                                 const std::vector<Feature>& features,
                                                 std::shared_ptr<const Camera> camera,
                                                 const Matrices& imuToCamera) = 0;

  // The pair of features seen by both cameras of a stereo pair, with the cameras' bitmaps when
  // given (null otherwise); the images then carry the processed bitmaps and their cameras. Fails
  // with the legacy tracker's refusals of a bitmap before anything is used up.
  virtual ImagePair processStereoFeatures(int width, int height,
                                          const std::vector<Feature>& features,
                                          std::shared_ptr<const Camera> firstCamera,
                                          std::shared_ptr<const Camera> secondCamera,
                                          const util::Bitmap* firstBitmap,
                                          const util::Bitmap* secondBitmap,
                                          const Matrices& imuToCamera) = 0;

  // The pair {features with the depth image, depth view} of mono features with a depth image
  // taken by `secondCamera` (the same object as `firstCamera` when `aligned`).
  virtual ImagePair processFeaturesWithDepth(int width, int height,
                                             const std::vector<Feature>& features,
                                             std::shared_ptr<const Camera> firstCamera,
                                             double depthScale,
                                             std::shared_ptr<const Camera> secondCamera,
                                             const util::Bitmap& depthBitmap, bool aligned,
                                             const Matrices& imuToCamera) = 0;

  // The same, the first image carrying the processed `firstBitmap` and the depth view the
  // processed `secondBitmap` when given.
  virtual ImagePair processFeaturesWithDepthAndBitmaps(
      int width, int height, const std::vector<Feature>& features,
      std::shared_ptr<const Camera> firstCamera, double depthScale,
      std::shared_ptr<const Camera> secondCamera, const util::Bitmap& depthBitmap,
      const util::Bitmap& firstBitmap, const util::Bitmap* secondBitmap, bool aligned,
      const Matrices& imuToCamera) = 0;

  static std::unique_ptr<DepthFrontend> create(const odometry::Parameters& parameters);
};

// What every image of the feature-input front end is.
class FeatureImageBase : public ImageWithDepth {
 public:
  // The number of the call that made the image: 0, 1, 2, ... in call order.
  std::int32_t frameIndex() const { return frameIndex_; }

  bool hasBitmap() const override;
  bool hasGivenFeatures() const override;
  bool needsEpipolarCheck() const override;
  bool differsFrom(const Image& previous) override;
  // The processed bitmap that came with the frame, else the front end's black image.
  util::Bitmap& getBitmap() const override;
  // The processed bitmap that came with the frame, else empty.
  std::shared_ptr<util::Bitmap> getBitmapShared() const override;
  // Draws nothing.
  void visualize(cv::Mat& canvas, int kind) override;
  const cv::Mat& cvMat() const override;

 protected:
  FeatureImageBase(FeatureFrontendContext& context, std::int32_t frameIndex, bool aligned,
                   std::shared_ptr<const Camera> firstCamera,
                   std::shared_ptr<const Camera> secondCamera, double depthScale,
                   const util::Bitmap* depthBitmap, std::shared_ptr<util::Bitmap> bitmap);

 private:
  std::int32_t frameIndex_;
  FeatureFrontendContext* context_;
  // Header of `bitmap_`; empty without one.
  cv::Mat image_;
  std::shared_ptr<util::Bitmap> bitmap_;
};

}  // namespace tracker

#endif
