#ifndef QUORLIS_TRACKER_BLOCKS_INTENSITY_MATCHING_H
#define QUORLIS_TRACKER_BLOCKS_INTENSITY_MATCHING_H

namespace cv {
class Mat;
}

namespace tracker {

// Moves the mean and the standard deviation of the 8-bit single-channel `image` towards those of
// `reference` by the fraction `alpha`, in place: alpha 1 gives the reference's mean and deviation,
// alpha 0 leaves the image unchanged. Each pixel p becomes
//   round(p * gain + alpha * (referenceMean - imageMean * gain)), clamped to 0..255,
// with gain = (imageStd + alpha * (referenceStd - imageStd)) / imageStd. A flat image (deviation
// 0) has no contrast to scale: its gain is 1 and only its mean moves. An image without pixels is
// left alone.
void matchImageIntensities(const cv::Mat& reference, cv::Mat& image, double alpha);

}  // namespace tracker

#endif
