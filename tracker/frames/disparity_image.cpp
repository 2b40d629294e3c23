/*
 * Turns a rectified stereo pair into a fixed-point disparity map, and reads points, distances and
 * coloured pictures back out of such maps. compute() takes a bitmap from the object's pool and
 * lets OpenCV fill it; the caller hands that map back to the const queries, which keep nothing of
 * it. pointAt() does the reprojection and distanceAt() builds on it, while both visualizations run
 * through paint() with their own colour rule. Image size and reprojection matrix are fixed at
 * construction.
 */
#include "tracker/frames/disparity_image.h"

#include <cmath>
#include <cstdint>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

// StereoBM accepts only odd block sizes, since the window is centred on a pixel.
constexpr int kBlockSize = 21;
// Connected patches of similar disparity up to this many pixels are discarded as noise.
constexpr int kSpeckleWindowSize = 500;
constexpr int kSpeckleRange = 10;
// Disparities are stored in the block matcher's fixed point with 4 fractional bits.
constexpr float kDisparityScale = 16.0f;
constexpr int kOutsideGivesZero = 1;
constexpr int kVisualizationChannels = 4;

const cv::Vec4b kNoValueColor(170, 170, 170, 255);
const cv::Vec4b kBelowOneColor(0, 0, 255, 255);

// A tenth of the width rounded up to a multiple of 32, evaluated in single precision.
int disparityRange(int width) {
  // StereoBM needs a positive multiple of 16, which a multiple of 32 satisfies. A width of 752
  // gives 2.35, rounded up to 3, so 96 disparities; a width of 1 still gives 32.
  return 32 * static_cast<int>(std::ceil(static_cast<float>(width) * 0.1f * 0.03125f));
}

// Truncated toward zero and clamped to 0-255; NaN gives 0.
std::uint8_t channelByte(float value) {
  // Negated so that NaN, which fails every ordered comparison, ends here too: converting NaN or an
  // out-of-range float to an integer is undefined.
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

// The colour ramp of both paintings: c2 grows fastest, c0 slowest.
cv::Vec4b rampColor(float value, float c2Divisor, float c1Divisor, float c0Divisor) {
  // Larger divisors saturate later. With c2, c1 and c0 divisors of 32, 64 and 96, a value of 10200
  // (disparity 40 times 255) gives c2 = 318 clamped to 255, c1 = 159 and c0 = 106.
  return cv::Vec4b(channelByte(value / c0Divisor), channelByte(value / c1Divisor),
                   channelByte(value / c2Divisor), 255);
}

// Disparity in pixels at every pixel, read as the bitmap's own datatype.
cv::Mat disparityInPixels(const util::Bitmap& disparity) {
  cv::Mat pixels;
  cv::extractChannel(disparity.getMatConst(), pixels, 0);
  // A stored 24 becomes 1.5 pixels. The extraction made a copy, so the caller's map keeps its
  // fixed-point values.
  pixels.convertTo(pixels, CV_32F, 1.0 / kDisparityScale);
  return pixels;
}

class DisparityImageImpl : public DisparityImage {
 public:
  // The fixed-size Eigen matrices held by value can need stricter alignment than plain operator
  // new promises.
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  DisparityImageImpl(int width, int height, const Eigen::Matrix4d& reprojection)
      : width_(width),
        height_(height),
        reprojection_(reprojection),
        reprojectionF_(reprojection.cast<float>()),
        numDisparities_(disparityRange(width)),
        pool_(
            [width, height] {
              // Matches the size and 16-bit type that StereoBM outputs, so the matcher can write
              // into the pooled bitmap instead of reallocating it.
              return util::Bitmap::createOfDatatype(width, height, 1, util::datatype::INT16);
            },
            "disparity image factory", 0) {}

  std::unique_ptr<util::Bitmap> createVisualizationBitmap() const override {
    return util::Bitmap::createOfDatatype(width_, height_, kVisualizationChannels,
                                          util::datatype::UINT8);
  }

  std::shared_ptr<util::Bitmap> compute(const util::Bitmap& left,
                                        const util::Bitmap& right) override {
    if (!hasSize(left) || !hasSize(right)) {
      util::fail("Disparity input images must be %dx%d, got %dx%d and %dx%d.", width_, height_,
                 left.getWidth(), left.getHeight(), right.getWidth(), right.getHeight());
    }
    if (!matcher_) {
      matcher_ = cv::StereoBM::create(numDisparities_, kBlockSize);
      matcher_->setSpeckleWindowSize(kSpeckleWindowSize);
      matcher_->setSpeckleRange(kSpeckleRange);
    }
    std::shared_ptr<util::Bitmap> disparity = pool_.next();
    matcher_->compute(left.getMatConst(), right.getMatConst(), disparity->getMat());
    return disparity;
  }

  float distanceAt(const util::Bitmap& disparity, const cv::Point2f& pixel) const override {
    Eigen::Vector3f point;
    const float squaredDistance = pointAt(disparity, pixel, point);
    // Negative results mean "no point" and pass through unchanged; their square root would be NaN.
    return squaredDistance >= 0.0f ? std::sqrt(squaredDistance) : squaredDistance;
  }

  float pointAt(const util::Bitmap& disparity, const cv::Point2f& pixel,
                Eigen::Vector3f& point) const override {
    // Also rejects NaN and coordinates beyond the int range before they are converted.
    if (!(pixel.x > -1.0f && pixel.x < width_ && pixel.y > -1.0f && pixel.y < height_)) {
      return -1.0f;
    }
    // Truncation goes toward zero, so -0.5 reads column 0, which is why the check above admits
    // coordinates down to just over -1.
    const int x = static_cast<int>(pixel.x);
    const int y = static_cast<int>(pixel.y);
    const float d = disparity.depthAt(x, y, kOutsideGivesZero) / kDisparityScale;
    // Stored values below 16 end here, including the negative ones StereoBM writes for unmatched
    // pixels.
    if (!(d >= 1.0f)) return -1.0f;
    // The division by w turns disparity into depth. If the matrix gives z = 400 and w = 10 * d, a
    // disparity of 20 yields a depth of 400 / 200 = 2.
    const Eigen::Vector4f homogeneous =
        reprojectionF_ * Eigen::Vector4f(static_cast<float>(x), static_cast<float>(y), d, 1.0f);
    point = homogeneous.head<3>() / homogeneous.w();
    return point.squaredNorm();
  }

  void visualizeDisparity(const util::Bitmap& disparity, util::Bitmap& out) const override {
    // The three channels saturate at one third, two thirds and the whole of the search range: 32,
    // 64 and 96 pixels when the range is 96.
    const float third = static_cast<float>(numDisparities_ / 3.0);
    paint(disparity, out, [&](int, int, float d) {
      if (d <= 0.0f) return kNoValueColor;
      if (d < 1.0f) return kBelowOneColor;
      const float scaled = d * 255.0f;
      return rampColor(scaled, third, 2.0f * third, 3.0f * third);
    });
  }

  void visualizeDepth(const util::Bitmap& disparity, util::Bitmap& out) const override {
    paint(disparity, out, [&](int x, int y, float d) {
      const Eigen::Vector4d pixel(x, y, d, 1.0);
      // Only depth is needed, so rows 2 and 3 of the matrix suffice; x and y are never computed.
      const float z =
          static_cast<float>(reprojection_.row(2).dot(pixel) / reprojection_.row(3).dot(pixel));
      if (z <= 0.0f) return kNoValueColor;
      if (z < 1.0f) return kBelowOneColor;
      // The channels saturate at about 13.3, 26.7 and 40 metres. A depth of 10 m gives (63, 95,
      // 191, 255).
      return rampColor(z * 255.0f, 13.333333f, 26.666666f, 40.0f);
    });
  }

 private:
  bool hasSize(const util::Bitmap& bitmap) const {
    return bitmap.getWidth() == width_ && bitmap.getHeight() == height_;
  }

  // Writes colorOf(x, y, disparity in pixels) into every pixel of `out`.
  template <class ColorOf>
  void paint(const util::Bitmap& disparity, util::Bitmap& out, ColorOf colorOf) const {
    // The loop below writes rows through cv::Vec4b pointers without any bounds or type check, so
    // the layout must be verified first.
    if (!hasSize(out) || out.channels() != kVisualizationChannels ||
        out.datatype() != util::datatype::UINT8) {
      util::fail(
          "Disparity visualization needs a %dx%d bitmap of 4 8-bit channels, got %dx%d with %d "
          "channels of datatype %d.",
          width_, height_, out.getWidth(), out.getHeight(), out.channels(), out.datatype());
    }
    if (!hasSize(disparity)) {
      util::fail("Disparity map must be %dx%d, got %dx%d.", width_, height_, disparity.getWidth(),
                 disparity.getHeight());
    }
    const cv::Mat disparities = disparityInPixels(disparity);
    cv::Mat& image = out.getMat();
    for (int y = 0; y < height_; ++y) {
      const float* d = disparities.ptr<float>(y);
      cv::Vec4b* row = image.ptr<cv::Vec4b>(y);
      for (int x = 0; x < width_; ++x) row[x] = colorOf(x, y, d[x]);
    }
  }

  const int width_;
  const int height_;
  const Eigen::Matrix4d reprojection_;
  // Points are reprojected in single precision.
  const Eigen::Matrix4f reprojectionF_;
  const int numDisparities_;
  util::Allocator<util::Bitmap> pool_;
  // Null until the first compute(); objects that only read or paint maps never build a matcher.
  cv::Ptr<cv::StereoBM> matcher_;
};

}  // namespace

std::unique_ptr<DisparityImage> DisparityImage::create(int width, int height,
                                                       const Eigen::Matrix4d& reprojection) {
  if (width < 1 || height < 1) util::fail("Invalid disparity image size (%dx%d).", width, height);
  return std::make_unique<DisparityImageImpl>(width, height, reprojection);
}

}  // namespace tracker
