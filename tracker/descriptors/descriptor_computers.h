#ifndef QUORLIS_TRACKER_DESCRIPTORS_DESCRIPTOR_COMPUTERS_H
#define QUORLIS_TRACKER_DESCRIPTORS_DESCRIPTOR_COMPUTERS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace cv {
class Feature2D;
}

namespace odometry {
struct Parameters;
}

namespace tracker {

class KeypointDescriptors;

// The descriptor types of the `descriptorType` parameter (odometry::DescriptorType): PYRAMID_ORB
// is the own multi-level binary descriptor (PyramidOrbComputer), ORB OpenCV's ORB (32 bytes), SIFT
// OpenCV's SIFT (128 floats); the PYTHON_MODEL_ types need a Python model and ONNX an ONNX
// runtime, neither of which exists in this build.

// How descriptors of one type are compared and how far matches may stray. Immutable; the binary
// properties read `descriptorPyramidScale` from the parameter record on every call, so the record
// must outlive them.
class DescriptorsProperties {
 public:
  virtual ~DescriptorsProperties() = default;
  // Distance between two rows of `words` 64-bit words each (0 for 0 words).
  virtual float distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t words) const = 0;
  // Largest angle between viewing directions of one map point's descriptors.
  virtual float viewAngleToleranceDegrees() const = 0;
  // Largest ratio between the scales of one map point's descriptors.
  virtual float scaleRatioTolerance() const = 0;
  // Largest accepted match distance for rows of `bytes` bytes, as a fraction `ratio` of the
  // type's distance scale.
  virtual float distanceThreshold(std::size_t bytes, float ratio) const = 0;
  virtual std::size_t descriptorBytes() const = 0;

  // The properties of `descriptorType`; a type below 0 or above 8 fails with x:652. Types without
  // a computer in this build (3 to 8) still have properties.
  static std::unique_ptr<DescriptorsProperties> create(const odometry::Parameters& parameters);
};

// Types 0 and 1: 32-byte binary rows compared by Hamming distance.
class DescriptorsPropertiesBinary : public DescriptorsProperties {
 public:
  explicit DescriptorsPropertiesBinary(const odometry::Parameters& parameters)
      : parameters_(&parameters) {}
  // The number of differing bits.
  float distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t words) const override;
  float viewAngleToleranceDegrees() const override { return 60.0f; }
  // Two pyramid levels' worth of scale.
  float scaleRatioTolerance() const override;
  // `ratio` of the row's bit count.
  float distanceThreshold(std::size_t bytes, float ratio) const override {
    return ratio * 8.0f * static_cast<float>(bytes);
  }
  std::size_t descriptorBytes() const override { return 32; }

 private:
  const odometry::Parameters* parameters_;
};

// Types 2 to 8: rows of 32-bit floats compared by squared Euclidean distance.
class DescriptorsPropertiesFloat32 : public DescriptorsProperties {
 public:
  // Rows of `descriptorBytes` bytes; thresholds are ratios of `distanceScale`.
  DescriptorsPropertiesFloat32(std::size_t descriptorBytes, float distanceScale)
      : descriptorBytes_(descriptorBytes), distanceScale_(distanceScale) {}
  // The sum of squared differences over 2 x `words` floats (no square root).
  float distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t words) const override;
  float viewAngleToleranceDegrees() const override { return 60.0f; }
  float scaleRatioTolerance() const override { return 10.0f; }
  // `ratio` of the type's distance scale, whatever the row length.
  float distanceThreshold(std::size_t, float ratio) const override {
    return ratio * distanceScale_;
  }
  std::size_t descriptorBytes() const override { return descriptorBytes_; }

 private:
  std::size_t descriptorBytes_;
  float distanceScale_;
};

// Finds keypoints in 8-bit grey images of one size and describes them into a descriptor set.
// An instance keeps its buffers between calls: one thread at a time.
class DescriptorComputer {
 public:
  // Clears `out` and fills it from `image` (8-bit, one channel). `mask` (8-bit, image size, 0
  // rejects) may be null.
  virtual void detectAndDescribe(const cv::Mat& image, KeypointDescriptors& out,
                                 const cv::Mat* mask) = 0;
  // A picture of the computer's view of the last image, for display.
  virtual cv::Mat debugImage() = 0;
  virtual ~DescriptorComputer() = default;
};

// OpenCV's ORB (type 1) or SIFT (type 2) behind the computer interface. Keypoints keep OpenCV's
// order and carry one row each: ORB rows with the keypoint's octave and angle, SIFT rows with
// octave 0 and angle 0.
class OpenCvDescriptorComputer : public DescriptorComputer {
 public:
  // The computer of the record's `descriptorType` with a budget of `maxFeatures` keypoints; with
  // `minResponse` > 0 keypoints of a smaller response are dropped. ORB uses
  // `descriptorPyramidScale` and `descriptorPyramidLevels`. Another type fails with x:56.
  static std::unique_ptr<OpenCvDescriptorComputer> create(int maxFeatures,
                                                          const odometry::Parameters& parameters,
                                                          float minResponse);
  ~OpenCvDescriptorComputer() override;

  void detectAndDescribe(const cv::Mat& image, KeypointDescriptors& out,
                         const cv::Mat* mask) override;
  // There is nothing to show: fails with x:107.
  cv::Mat debugImage() override;

 private:
  // Rows take the width of OpenCV's descriptor matrix (ORB 32 bytes, SIFT 128 floats).
  OpenCvDescriptorComputer(cv::Ptr<cv::Feature2D> feature, float minResponse, bool binary);

  cv::Ptr<cv::Feature2D> feature_;
  float minResponse_;
  bool binary_;
  cv::Mat descriptors_;
  cv::Mat noMask_;
  std::vector<cv::KeyPoint> keypoints_;
};

}  // namespace tracker

#endif
