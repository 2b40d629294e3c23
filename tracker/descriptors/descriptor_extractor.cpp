/*
 * Binds the properties, the matcher and the computer factory of one descriptor type into a single
 * object. DescriptorExtractor::create chooses the implementation from the parameter record, and
 * createInstance then makes computers from the record passed to it. In both implementations the
 * matcher refers to the properties stored beside it, so these are built first and destroyed last.
 */
#include "tracker/descriptors/descriptor_extractor.h"

#include "parameters/parameters.h"
#include "tracker/descriptors/pyramid_orb.h"
#include "util/errors.h"

namespace tracker {
namespace {

// Type 0: the own multi-level binary descriptor.
class PyramidOrbExtractor : public DescriptorExtractor {
 public:
  // matcher_ keeps the address of properties_, so properties_ must be declared first and the
  // object must not be copied or moved to another place. create therefore builds it directly on
  // the heap.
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
  // The matcher gets a reference to the heap object behind properties_, which must already exist
  // when the second initialiser runs; declaration order ensures that.
  explicit OpenCvDescriptorExtractor(const odometry::Parameters& parameters)
      : properties_(DescriptorsProperties::create(parameters)),
        matcher_(DescriptorMatcher::create(*properties_, parameters)) {}

  std::unique_ptr<DescriptorComputer> createInstance(int, int, int maxFeatures,
                                                     const odometry::Parameters& parameters,
                                                     float minResponse) const override {
    // The type is read again from the record given here, not from the one the extractor was built
    // with. A record set to anything but ORB or SIFT fails in this call.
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
  using odometry::DescriptorType;
  switch (parameters.slam.descriptorType) {
    case DescriptorType::PYRAMID_ORB:
      return std::make_unique<PyramidOrbExtractor>(parameters);
    case DescriptorType::ORB:
    case DescriptorType::SIFT:
      return std::make_unique<OpenCvDescriptorExtractor>(parameters);
    case DescriptorType::PYTHON_MODEL_3:
    case DescriptorType::PYTHON_MODEL_4:
    case DescriptorType::PYTHON_MODEL_5:
    case DescriptorType::PYTHON_MODEL_6:
    case DescriptorType::PYTHON_MODEL_7:
      // Relies on the check not returning; otherwise control would run on into the ONNX case.
      util::failConsistencyCheck(600);
    case DescriptorType::ONNX:
      util::fail("ONNX descriptors are not supported in this build.");
  }
  util::failConsistencyCheck(584);
}

}  // namespace tracker
