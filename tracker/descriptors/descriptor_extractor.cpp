#include "tracker/descriptors/descriptor_extractor.h"

#include "parameters/parameters.h"
#include "tracker/descriptors/pyramid_orb.h"
#include "util/errors.h"

namespace tracker {
namespace {

// Type 0: the own multi-level binary descriptor.
class PyramidOrbExtractor : public DescriptorExtractor {
 public:
  explicit PyramidOrbExtractor(const odometry::Parameters& parameters)
      : properties_(parameters), matcher_(properties_) {}

  std::unique_ptr<DescriptorComputer> createInstance(int width, int height, int maxFeatures,
                                                     const odometry::Parameters& parameters,
                                                     float) const override {
    return std::make_unique<PyramidOrbComputer>(width, height, maxFeatures, parameters);
  }
  DescriptorMatcher& matcher() override { return matcher_; }
  const DescriptorsProperties& properties() const override { return properties_; }

 private:
  DescriptorsPropertiesBinary properties_;
  DescriptorMatcher matcher_;
};

// Types 1 and 2: OpenCV's ORB and SIFT.
class OpenCvDescriptorExtractor : public DescriptorExtractor {
 public:
  explicit OpenCvDescriptorExtractor(const odometry::Parameters& parameters)
      : properties_(DescriptorsProperties::create(parameters)),
        matcher_(DescriptorMatcher::create(*properties_, parameters)) {}

  std::unique_ptr<DescriptorComputer> createInstance(int, int, int maxFeatures,
                                                     const odometry::Parameters& parameters,
                                                     float minResponse) const override {
    return OpenCvDescriptorComputer::create(maxFeatures, parameters, minResponse);
  }
  DescriptorMatcher& matcher() override { return *matcher_; }
  const DescriptorsProperties& properties() const override { return *properties_; }

 private:
  // Destroyed in reverse order: the matcher before the properties it refers to.
  std::unique_ptr<DescriptorsProperties> properties_;
  std::unique_ptr<DescriptorMatcher> matcher_;
};

}  // namespace

std::unique_ptr<DescriptorExtractor> DescriptorExtractor::create(
    const odometry::Parameters& parameters) {
  const int type = parameters.slam.descriptorType;
  if (type == descriptor_type::PYRAMID_ORB) return std::make_unique<PyramidOrbExtractor>(parameters);
  if (type == descriptor_type::ORB || type == descriptor_type::SIFT) {
    return std::make_unique<OpenCvDescriptorExtractor>(parameters);
  }
  if (type >= 3 && type <= 7) util::fail("x:%d", 600);
  if (type == descriptor_type::ONNX) util::fail("ONNX descriptors are not supported in this build.");
  util::fail("x:%d", 584);
}

}  // namespace tracker
