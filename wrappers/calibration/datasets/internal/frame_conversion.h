#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_FRAME_CONVERSION_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_FRAME_CONVERSION_H

// From a decoded video frame to the 16-bit grey image of a dataset, the same for every dataset.

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "wrappers/calibration/datasets/vio_dataset.h"

namespace quorlis {
namespace calibration {

// Whether `frame` repeats `last`. False when their sizes differ (an empty `last` never matches);
// true when they share one pixel buffer. With `threshold` <= 0: true when every element is equal;
// otherwise when the sum of absolute element differences is below rows x columns x threshold (for
// grey frames: the mean absolute difference per pixel is below the threshold).
bool framesSimilar(const cv::Mat& frame, const cv::Mat& last, double threshold);

// The dataset image of a decoded frame: `frame` (8-bit R, G, B, or 8-bit grey) is turned into
// grey with the luma weights 0.299 R + 0.587 G + 0.114 B (OpenCV's RGB-to-grey conversion); with
// a `duplicateThreshold` >= 0 a grey frame similar to `lastKept` is blanked (a grey `frame` in
// place) and any other becomes the new `lastKept` (a deep copy); then every value is shifted left
// by 8 bits.
std::shared_ptr<rigcal::ManagedImage<std::uint16_t>> makeDatasetImage(const cv::Mat& frame,
                                                                       cv::Mat& lastKept,
                                                                       double duplicateThreshold);

// Written once by a dataset that decodes all its images while it loads, before it starts.
void announcePreload();

}  // namespace calibration
}  // namespace quorlis

#endif
