#ifndef QUORLIS_TRACKER_DESCRIPTORS_DESCRIPTOR_EXTRACTOR_H
#define QUORLIS_TRACKER_DESCRIPTORS_DESCRIPTOR_EXTRACTOR_H

#include <memory>

#include "tracker/descriptors/descriptor_computers.h"
#include "tracker/descriptors/descriptor_matcher.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

// The one object through which SLAM and the replay reach descriptors of the configured
// `descriptorType`: it owns the type's properties and matcher and makes descriptor computers for
// a given image size. The properties and matcher it hands out live as long as the extractor; the
// computers it makes are independent, but read the parameter record given to them, which must
// outlive them.
class DescriptorExtractor {
 public:
  // The extractor of the record's `descriptorType`. Types 3 to 7 (Python models) fail with
  // x:600, type 8 with "ONNX descriptors are not supported in this build.", other types outside
  // 0 to 8 with x:584. Types 1 and 2 make their matcher with DescriptorMatcher::create and pass
  // on its errors; type 0 always uses the brute-force matcher.
  static std::unique_ptr<DescriptorExtractor> create(const odometry::Parameters& parameters);

  virtual ~DescriptorExtractor() = default;
  // A computer for images of `width` x `height` with a budget of `maxFeatures` keypoints, reading
  // `parameters`. Type 0 makes a PyramidOrbComputer and ignores `minResponse`; types 1 and 2 make
  // an OpenCvDescriptorComputer, which ignores the size.
  virtual std::unique_ptr<DescriptorComputer> createInstance(int width, int height, int maxFeatures,
                                                             const odometry::Parameters& parameters,
                                                             float minResponse) const = 0;
  // The matcher of the type's properties; one thread at a time.
  virtual DescriptorMatcher& matcher() = 0;
  virtual const DescriptorsProperties& properties() const = 0;
};

}  // namespace tracker

#endif
