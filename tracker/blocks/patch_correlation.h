#ifndef QUORLIS_TRACKER_BLOCKS_PATCH_CORRELATION_H
#define QUORLIS_TRACKER_BLOCKS_PATCH_CORRELATION_H

#include <opencv2/core.hpp>

namespace tracker {

// How alike two image windows look: the zero-mean normalised cross-correlation of the `side` x
// `side` windows centred on `first` in `firstImage` and on `second` in `secondImage` (8-bit
// single-channel images; sub-pixel centres interpolated bilinearly, pixels beyond an image's
// border repeat it). 1 for windows that differ only in brightness and contrast, about 0 for
// unrelated ones (two views of random noise), -1 for inverted ones; 0 when either window is flat,
// having no pattern to compare.
float patchCorrelation(const cv::Mat& firstImage, const cv::Point2f& first,
                       const cv::Mat& secondImage, const cv::Point2f& second, int side);

}  // namespace tracker

#endif
