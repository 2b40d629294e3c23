// The likeness of two image windows: normalised cross-correlation, blind to brightness and
// contrast, near 0 for unrelated texture, 0 for flat windows, sub-pixel centres interpolated.

#include "tracker/blocks/patch_correlation.h"

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace {

constexpr int kSide = 11;

// Successive draws of one generator: generators of neighbouring seeds give related streams.
cv::Mat noise(cv::RNG& generator) {
  cv::Mat image(64, 64, CV_8UC1);
  generator.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// A smooth pattern that bilinear interpolation reproduces closely at sub-pixel shifts.
cv::Mat waves(double shiftX) {
  cv::Mat image(64, 64, CV_8UC1);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      image.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(
          128 + 60 * std::sin(0.35 * (x - shiftX)) + 50 * std::cos(0.27 * y));
    }
  }
  return image;
}

TEST(PatchCorrelation, AlikeUnrelatedFlatAndShifted) {
  cv::RNG generator(75);
  const cv::Mat texture = noise(generator);
  cv::Mat brighterFlatter;
  texture.convertTo(brighterFlatter, CV_8UC1, 0.5, 60);
  const cv::Mat inverted = 255 - texture;
  const cv::Mat flat(64, 64, CV_8UC1, cv::Scalar(90));
  const cv::Point2f centre(32, 32);
  struct Case {
    const char* name;
    cv::Mat second;
    cv::Point2f at;
    float low;
    float high;
  };
  const Case cases[] = {
      {"the same window", texture, centre, 0.9999f, 1.0001f},
      // Halved contrast and raised brightness: rounding to 8 bits only.
      {"brightness and contrast changed", brighterFlatter, centre, 0.995f, 1.0001f},
      {"inverted", inverted, centre, -1.0001f, -0.9999f},
      {"unrelated noise", noise(generator), centre, -0.35f, 0.35f},
      {"the same noise a pixel off", texture, {33, 32}, -0.35f, 0.35f},
      {"a flat window", flat, centre, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const float correlation = tracker::patchCorrelation(texture, centre, c.second, c.at, kSide);
    EXPECT_GE(correlation, c.low) << c.name;
    EXPECT_LE(correlation, c.high) << c.name;
  }
  // A window reaching beyond the border repeats it rather than reading outside the image.
  EXPECT_NEAR(tracker::patchCorrelation(texture, {1, 1}, texture, {1, 1}, kSide), 1.0f, 1e-4f);
}

TEST(PatchCorrelation, SubPixelCentresAreInterpolated) {
  // The same pattern moved by 0.4 pixels: alike at the moved centre, less so at the unmoved one.
  const cv::Mat original = waves(0.0);
  const cv::Mat moved = waves(0.4);
  const float atMoved = tracker::patchCorrelation(original, {30, 30}, moved, {30.4f, 30}, kSide);
  const float atSame = tracker::patchCorrelation(original, {30, 30}, moved, {30, 30}, kSide);
  EXPECT_GT(atMoved, 0.999f);
  EXPECT_GT(atMoved, atSame);
}

}  // namespace
