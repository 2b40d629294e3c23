#ifndef QUORLIS_REPLAY_FILTERS_FEATURE_FILTERS_H
#define QUORLIS_REPLAY_FILTERS_FEATURE_FILTERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "replay/filters/chained_filter.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class DescriptorComputer;
class DescriptorExtractor;
struct DescriptorIndex;
}  // namespace tracker

// Filters that attach keypoints with binary descriptors to the camera entries of frame records:
// FREAK keypoints stored in files of the recording folder, or ORB-type keypoints detected on the
// record's images. Records without both frames and images pass untouched.
namespace odometry {

// Reads FREAK keypoints per camera and frame record. By default from freak<c+1>/<n>.bin (n counts
// the frame records that reach the filter, from 0) in 96-byte records; when the folder's info.json
// names a "binary layout" for "freak1/", from each entry's `descriptorPath` in that layout. Files
// that cannot be opened give no keypoints. Construction fails on a bad info.json (its JSON error,
// or std::out_of_range for an unknown layout).
class FilterFreakParser : public ChainedFilter {
 public:
  FilterFreakParser(std::shared_ptr<InputFilter> upstream, const std::string& folder);
  bool read(InputData& data) override;

 private:
  std::string folder_;
  std::size_t recordCounter_ = 0;
  std::int32_t layout_ = 0;
  bool useDefaultFiles_ = true;
};

// Reads FREAK keypoints from freak-bin<c+1>/<n>.bin in 84-byte records for every camera with an
// image. A missing file throws "Built without FREAK detector support.": keypoints are not computed
// from images.
class FilterFreakDetector : public ChainedFilter {
 public:
  FilterFreakDetector(std::shared_ptr<InputFilter> upstream, const std::string& folder);
  bool read(InputData& data) override;

 private:
  std::string folder_;
  std::size_t recordCounter_ = 0;
};

// Detects keypoints with the configured descriptor type on the grey version of each camera image
// (at most `orbMaxFeatures`). One detector, made for the size of the first image, serves every
// camera. A camera entry without an image gets no keypoints; a camera without a `bitmaps` entry
// fails with std::out_of_range. `parameters` must outlive the filter.
class FilterOrbDetector : public ChainedFilter {
 public:
  FilterOrbDetector(std::shared_ptr<InputFilter> upstream, const Parameters& parameters);
  ~FilterOrbDetector() override;
  bool read(InputData& data) override;

 private:
  const Parameters& parameters_;
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<tracker::DescriptorExtractor> extractor_;
  std::unique_ptr<tracker::DescriptorComputer> detector_;
  cv::Mat grey_;
  std::unique_ptr<tracker::DescriptorIndex> descriptors_;
};

}  // namespace odometry

#endif
