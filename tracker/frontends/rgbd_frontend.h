#ifndef QUORLIS_TRACKER_FRONTENDS_RGBD_FRONTEND_H
#define QUORLIS_TRACKER_FRONTENDS_RGBD_FRONTEND_H

#include <cstdint>
#include <memory>
#include <utility>

#include "tracker/frontends/depth_image.h"

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;

// The image front end of colour frames with a depth image. Each frame becomes a pair shaped
// like a stereo pair: the first image is the legacy tracker's image of the colour bitmap with
// the depth image attached; the second stands for the depth camera's view (or, for depth aligned
// to the colour image, the calibration's second camera pose) and has no pixels of its own:
// tracking into it reprojects each pixel's depth point (ImageWithDepth::trackByDepth). So depth
// reaches the estimator as stereo observations.
//
// Depth images are 8-bit or 16-bit unsigned single-channel; the depth scale turns their values
// into metres. Each pair holds two pooled depth frames and one pooled depth copy (at most 100 of
// each alive at once).
//
// Not thread-safe: one call at a time. The parameter record must outlive the front end, and the
// front end its images.
class RgbdFrontend {
 public:
  using Matrices = FrontendContext::Matrices;
  using ImagePair = std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>>;

  virtual ~RgbdFrontend();

  // The pair {colour image, depth view} of one frame. `depthCamera` is empty when the depth
  // image is aligned to the colour image. Fails with the legacy tracker's refusals of the colour
  // bitmap (nothing is used up then), with the pools' capacity errors and with std::out_of_range
  // for an empty IMU-to-camera list.
  virtual ImagePair process(std::shared_ptr<const Camera> colorCamera,
                            const util::Bitmap& colorBitmap,
                            std::shared_ptr<const Camera> depthCamera,
                            const util::Bitmap& depthBitmap, double depthScale,
                            const Matrices& imuToCamera) = 0;

  // `imuToCamera` holds the calibration's IMU-to-camera matrices, one per camera; the first two
  // place the colour camera and the second view.
  static std::unique_ptr<RgbdFrontend> create(const odometry::Parameters& parameters,
                                              const Matrices& imuToCamera);
};

// What both images of an RGB-D pair are.
class RgbdImageBase : public ImageWithDepth {
 public:
  // The number of the call that made the pair: 0, 1, 2, ... in call order.
  std::int32_t frameIndex() const { return frameIndex_; }

  bool hasGivenFeatures() const override;
  bool needsEpipolarCheck() const override;
  // The pixels of both images are those of the pair's colour image.
  util::Bitmap& getBitmap() const override;
  std::shared_ptr<util::Bitmap> getBitmapShared() const override;
  void visualize(cv::Mat& canvas, int kind) override;
  const cv::Mat& cvMat() const override;

 protected:
  RgbdImageBase(MatImage& colorImage, std::int32_t frameIndex, std::int32_t cameraIndex,
                FrontendContext& context, bool aligned, std::shared_ptr<const Camera> firstCamera,
                std::shared_ptr<const Camera> secondCamera, double depthScale,
                const util::Bitmap* depthBitmap);

  // The legacy image of the pair's colour bitmap, owned by the pair's first image.
  MatImage& colorImage() const { return *colorImage_; }
  // The same of another image, which must belong to an RGB-D pair.
  static MatImage& colorImageOf(const Image& image);

 private:
  std::int32_t frameIndex_;
  MatImage* colorImage_;
};

}  // namespace tracker

#endif
