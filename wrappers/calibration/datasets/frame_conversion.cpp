/*
 * Turns decoded frames into 16-bit grey images and blanks repeats on the way. A frame is compared
 * with the last one that was kept, not with the one just before it, so slow changes add up until a
 * frame counts as new.
 */
#include "wrappers/calibration/datasets/internal/frame_conversion.h"

#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "wrappers/calibration/core/assertions.h"

namespace quorlis {
namespace calibration {

bool framesSimilar(const cv::Mat& frame, const cv::Mat& last, double threshold) {
  if (frame.rows != last.rows || frame.cols != last.cols) return false;
  if (frame.data == last.data) return true;
  const double difference = cv::norm(frame, last, cv::NORM_L1);
  if (threshold <= 0) return difference == 0;
  // With 480 rows, 640 columns and a threshold of 0.5, the summed difference must stay below
  // 153600.
  return static_cast<double>(frame.rows) * frame.cols * threshold > difference;
}

std::shared_ptr<rigcal::ManagedImage<std::uint16_t>> makeDatasetImage(const cv::Mat& frame,
                                                                       cv::Mat& lastKept,
                                                                       double duplicateThreshold) {
  cv::Mat grey = frame;
  // The conversion allocates a separate grey buffer, so the blanking below leaves a colour frame
  // untouched.
  if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_RGB2GRAY);
  RIGCAL_ASSERT(grey.type() == CV_8UC1);
  if (duplicateThreshold >= 0) {
    if (framesSimilar(grey, lastKept, duplicateThreshold)) {
      grey.setTo(0);
    } else {
      lastKept = grey.clone();
    }
  }
  auto image = std::make_shared<rigcal::ManagedImage<std::uint16_t>>(grey.cols, grey.rows);
  for (int y = 0; y < grey.rows; ++y) {
    const std::uint8_t* in = grey.ptr<std::uint8_t>(y);
    std::uint16_t* out = image->row(y);
    // The highest value, 255, becomes 65280 and still fits 16 bits.
    for (int x = 0; x < grey.cols; ++x) out[x] = static_cast<std::uint16_t>(in[x] << 8);
  }
  return image;
}

void announcePreload() {
  std::printf("Loading videos/images into RAM. This may take a while.\n");
  std::fflush(stdout);
}

}  // namespace calibration
}  // namespace quorlis
