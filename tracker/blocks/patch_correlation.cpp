/*
 * Computes the normalized correlation of two square windows, cut out at subpixel positions, from
 * sums gathered in a single pass.
 */
#include "tracker/blocks/patch_correlation.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace tracker {
namespace {

// Below this variance (grey levels squared) a window counts as flat.
constexpr double kFlatVariance = 1e-6;

}  // namespace

float patchCorrelation(const cv::Mat& firstImage, const cv::Point2f& first,
                       const cv::Mat& secondImage, const cv::Point2f& second, int side) {
  cv::Mat a;
  cv::Mat b;
  // Near the edge OpenCV repeats border pixels, so a window may reach beyond the image.
  cv::getRectSubPix(firstImage, cv::Size(side, side), first, a, CV_32F);
  cv::getRectSubPix(secondImage, cv::Size(side, side), second, b, CV_32F);
  const double n = static_cast<double>(a.total());
  double sumA = 0.0, sumB = 0.0, sumAA = 0.0, sumBB = 0.0, sumAB = 0.0;
  for (int y = 0; y < side; ++y) {
    const float* rowA = a.ptr<float>(y);
    const float* rowB = b.ptr<float>(y);
    for (int x = 0; x < side; ++x) {
      sumA += rowA[x];
      sumB += rowB[x];
      sumAA += static_cast<double>(rowA[x]) * rowA[x];
      sumBB += static_cast<double>(rowB[x]) * rowB[x];
      sumAB += static_cast<double>(rowA[x]) * rowB[x];
    }
  }
  const double varianceA = sumAA / n - (sumA / n) * (sumA / n);
  const double varianceB = sumBB / n - (sumB / n) * (sumB / n);
  // Flat windows would make the division below meaningless, so they score 0; the negated test also
  // catches NaN.
  if (!(varianceA > kFlatVariance && varianceB > kFlatVariance)) return 0.0f;
  const double covariance = sumAB / n - (sumA / n) * (sumB / n);
  // Brightness and contrast cancel out: if b = 2a + 10, the covariance is 2 var(a), the root is
  // sqrt(var(a) * 4 var(a)), and the result is 1.
  return static_cast<float>(covariance / std::sqrt(varianceA * varianceB));
}

}  // namespace tracker
