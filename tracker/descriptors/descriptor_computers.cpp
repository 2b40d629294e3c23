/*
 * Supplies the comparison rules for each descriptor type and runs OpenCV's detectors to produce
 * descriptor rows. DescriptorsProperties::create picks a binary or a float implementation, whose
 * distance methods read raw row bytes in units of 64-bit words. OpenCvDescriptorComputer::create
 * configures ORB or SIFT once; detectAndDescribe then runs that detector per image, drops weak
 * keypoints and copies the rest with their rows into the caller's set. The detector's keypoints
 * and descriptor matrix stay in members that the next call overwrites.
 */
#include "tracker/descriptors/descriptor_computers.h"

#include <cstring>
#include <utility>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "util/errors.h"

namespace tracker {
namespace {

// Distance scales of the float descriptors: SIFT values are large, the learned ones normalised.
constexpr float kSiftDistanceScale = 1000000.0f;
constexpr float kLearnedDistanceScale = 6.0f;

// Copies the value out because a byte pointer promises no alignment for T, and reading through a
// cast pointer would break aliasing rules. The index counts values, not bytes: load<float>(a, 3)
// reads bytes 12 to 15.
template <class T>
T load(const std::uint8_t* data, std::size_t index) {
  T value;
  std::memcpy(&value, data + index * sizeof(T), sizeof(T));
  return value;
}

}  // namespace

std::unique_ptr<DescriptorsProperties> DescriptorsProperties::create(
    const odometry::Parameters& parameters) {
  using odometry::DescriptorType;
  switch (parameters.slam.descriptorType) {
    case DescriptorType::PYRAMID_ORB:
    case DescriptorType::ORB:
      return std::make_unique<DescriptorsPropertiesBinary>(parameters);
    case DescriptorType::SIFT:
      // The size is in bytes: 128 floats of 4 bytes. With this scale a threshold ratio of 0.1
      // allows a squared distance of 100000.
      return std::make_unique<DescriptorsPropertiesFloat32>(512, kSiftDistanceScale);
    case DescriptorType::PYTHON_MODEL_3:
    case DescriptorType::ONNX:
      return std::make_unique<DescriptorsPropertiesFloat32>(1024, kLearnedDistanceScale);
    case DescriptorType::PYTHON_MODEL_4:
    case DescriptorType::PYTHON_MODEL_5:
    case DescriptorType::PYTHON_MODEL_6:
    case DescriptorType::PYTHON_MODEL_7:
      return std::make_unique<DescriptorsPropertiesFloat32>(512, kLearnedDistanceScale);
  }
  // Reached by a value that matches no enumerator, since the cases above all return.
  util::failConsistencyCheck(652);
}

float DescriptorsPropertiesBinary::distance(const std::uint8_t* a, const std::uint8_t* b,
                                            std::size_t words) const {
  int bits = 0;
  for (std::size_t i = 0; i < words; ++i) {
    // XOR leaves a 1 where the rows differ: 1100 ^ 1010 is 0110, which adds 2. A 32-byte row is 4
    // words, so the sum is at most 256 and converts to float exactly.
    bits += __builtin_popcountll(load<std::uint64_t>(a, i) ^ load<std::uint64_t>(b, i));
  }
  return static_cast<float>(bits);
}

float DescriptorsPropertiesBinary::scaleRatioTolerance() const {
  return 2.0f * parameters_->slam.descriptorPyramidScale;
}

float DescriptorsPropertiesFloat32::distance(const std::uint8_t* a, const std::uint8_t* b,
                                             std::size_t words) const {
  float sum = 0.0f;
  // Each 64-bit word holds two floats: a 512-byte row arrives as 64 words and is read as 128
  // floats.
  for (std::size_t i = 0; i < 2 * words; ++i) {
    const float difference = load<float>(a, i) - load<float>(b, i);
    sum += difference * difference;
  }
  // Stays squared, so differences of 3 and 4 give 25, not 5, and thresholds must be in squared
  // units too. A NaN in either row makes the sum NaN.
  return sum;
}

OpenCvDescriptorComputer::OpenCvDescriptorComputer(cv::Ptr<cv::Feature2D> feature,
                                                   float minResponse, bool binary)
    : feature_(std::move(feature)), minResponse_(minResponse), binary_(binary) {}

OpenCvDescriptorComputer::~OpenCvDescriptorComputer() = default;

std::unique_ptr<OpenCvDescriptorComputer> OpenCvDescriptorComputer::create(
    int maxFeatures, const odometry::Parameters& parameters, float minResponse) {
  const odometry::SlamParameters& slam = parameters.slam;
  switch (slam.descriptorType) {
    case odometry::DescriptorType::ORB: {
      constexpr int kEdgeThreshold = 31;
      constexpr int kFirstLevel = 0;
      constexpr int kPointsPerTest = 2;
      constexpr int kPatchSize = 31;
      constexpr int kFastThreshold = 20;
      cv::Ptr<cv::Feature2D> orb = cv::ORB::create(
          maxFeatures, slam.descriptorPyramidScale, static_cast<int>(slam.descriptorPyramidLevels),
          kEdgeThreshold, kFirstLevel, kPointsPerTest, cv::ORB::HARRIS_SCORE, kPatchSize,
          kFastThreshold);
      // Uses new because the constructor is private and make_unique could not call it. The true
      // makes detectAndDescribe store octave and angle with each row.
      return std::unique_ptr<OpenCvDescriptorComputer>(
          new OpenCvDescriptorComputer(std::move(orb), minResponse, true));
    }
    case odometry::DescriptorType::SIFT: {
      // OpenCV 4.6 has no precise upscaling: its SIFT always upscales the classic way.
      constexpr int kOctaveLayers = 4;
      constexpr double kContrastThreshold = 0.0066667;
      constexpr double kEdgeThreshold = 10.0;
      constexpr double kSigma = 1.6;
      cv::Ptr<cv::Feature2D> sift =
          cv::SIFT::create(maxFeatures, kOctaveLayers, kContrastThreshold, kEdgeThreshold, kSigma);
      return std::unique_ptr<OpenCvDescriptorComputer>(
          new OpenCvDescriptorComputer(std::move(sift), minResponse, false));
    }
    // PYRAMID_ORB ends here as well; its computer is made by PyramidOrbExtractor.
    default:
      util::failConsistencyCheck(56);
  }
}

void OpenCvDescriptorComputer::detectAndDescribe(const cv::Mat& image, KeypointDescriptors& out,
                                                 const cv::Mat* mask) {
  out.clear();
  // An empty matrix tells OpenCV that there is no mask. The final false makes it detect keypoints
  // instead of describing those left in keypoints_ by the previous call.
  feature_->detectAndCompute(image, mask != nullptr ? *mask : noMask_, keypoints_, descriptors_,
                             false);
  // cols counts elements, while the set needs bytes: 128 float columns give 512, ORB's 32 byte
  // columns give 32.
  const std::size_t rowLength =
      static_cast<std::size_t>(descriptors_.cols) * (descriptors_.depth() == CV_32F ? 4 : 1);
  for (std::size_t k = 0; k < keypoints_.size(); ++k) {
    const cv::KeyPoint& keypoint = keypoints_[k];
    // A limit of 0 or less turns the filter off, and a response equal to the limit is kept.
    // Skipping leaves k in step with the matrix, as k still numbers OpenCV's keypoints and not
    // those in the set.
    if (minResponse_ > 0.0f && minResponse_ > keypoint.response) continue;
    KeypointDescriptors::Keypoint record;
    record.x = keypoint.pt.x;
    record.y = keypoint.pt.y;
    record.response = {true, keypoint.response};
    record.size = {true, keypoint.size};
    record.angle = {true, keypoint.angle};
    // Must come before addDescriptor, which attaches the row to the last keypoint of the set.
    out.addKeypoint(record);
    const std::uint8_t* row = descriptors_.ptr<std::uint8_t>(static_cast<int>(k));
    if (binary_) {
      out.addDescriptor(row, rowLength, keypoint.octave, keypoint.angle);
    } else {
      out.addDescriptor(row, rowLength);
    }
  }
}

cv::Mat OpenCvDescriptorComputer::debugImage() { util::failConsistencyCheck(107); }

}  // namespace tracker
