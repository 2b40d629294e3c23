/*
 * Fits the brightness and contrast of one image to another by measuring both, deriving a gain and
 * an offset, and applying them through a 256-entry lookup table.
 */
#include "tracker/blocks/intensity_matching.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>

namespace tracker {

void matchImageIntensities(const cv::Mat& reference, cv::Mat& image, double alpha) {
  if (image.empty()) return;
  cv::Scalar referenceMean;
  cv::Scalar referenceStd;
  cv::meanStdDev(reference, referenceMean, referenceStd);
  cv::Scalar imageMean;
  cv::Scalar imageStd;
  cv::meanStdDev(image, imageMean, imageStd);
  const double stdImage = imageStd[0];
  const double gain = stdImage > 0.0 ? (stdImage + alpha * (referenceStd[0] - stdImage)) / stdImage
                                     : 1.0;

  std::int64_t sum = 0;
  for (int y = 0; y < image.rows; ++y) {
    const std::uint8_t* row = image.ptr<std::uint8_t>(y);
    for (int x = 0; x < image.cols; ++x) sum += row[x];
  }
  // The mean the image would have after the gain alone. With alpha 1, image mean 100, gain 1.5 and
  // reference mean 120 it is 150, the offset is -30, and a pixel of 100 becomes 120.
  const double scaledMean = static_cast<double>(sum) * gain / (static_cast<double>(image.rows) * image.cols);
  const double offset = alpha * (referenceMean[0] - scaledMean);

  // Every pixel value maps the same way: one table for all of them.
  cv::Mat table(1, 256, CV_8UC1);
  for (int value = 0; value < 256; ++value) {
    const double mapped = std::round(value * gain + offset);
    // Clamping must precede the cast, as converting an out-of-range double to an 8-bit integer is
    // undefined.
    table.at<std::uint8_t>(value) = static_cast<std::uint8_t>(std::clamp(mapped, 0.0, 255.0));
  }
  cv::LUT(image, table, image);
}

}  // namespace tracker
