/*
 * Checks the distances, tolerances and thresholds of each descriptor type, then compares the
 * OpenCV-backed computer with OpenCV's own detectors run directly. Both halves start from a
 * parameter record that carries the type number, and tests that go on using an object built from
 * it keep that record in a local variable. The comparison tests run once for ORB and once for SIFT
 * on generated images and expect exact equality, which works because both sides use the same
 * settings on the same pixels.
 */
#include "tracker/descriptors/descriptor_computers.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tracker/descriptors/keypoint_descriptors.h"

namespace tracker {
namespace {

using test_support::errorOf;

// The cast has no range check, so tests can also pass numbers that creation must refuse, such as
// -1 and 9.
odometry::Parameters parametersOfType(int type) {
  odometry::Parameters parameters;
  parameters.slam.descriptorType = static_cast<odometry::DescriptorType>(type);
  return parameters;
}

// The properties can read the record after creation, so the caller must keep it alive for as long
// as it uses the result.
std::unique_ptr<DescriptorsProperties> propertiesOfType(const odometry::Parameters& parameters) {
  return DescriptorsProperties::create(parameters);
}

// Copies the floats' own bytes, so four values become a 16-byte row in the machine's byte order.
std::vector<std::uint8_t> floatRow(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST(DescriptorProperties, HammingDistanceCountsDifferingBits) {
  const odometry::Parameters parameters = parametersOfType(0);
  const auto properties = propertiesOfType(parameters);
  std::vector<std::uint8_t> a(32, 0x5a);
  // 0xa5 is the bitwise complement of 0x5a, so all 32 * 8 = 256 bits differ. The last argument of
  // distance() counts 8-byte words: 4 cover the whole row and 0 compares nothing.
  std::vector<std::uint8_t> complement(32, 0xa5);
  EXPECT_EQ(properties->distance(a.data(), a.data(), 4), 0.0f);
  EXPECT_EQ(properties->distance(a.data(), complement.data(), 4), 256.0f);
  EXPECT_EQ(properties->distance(a.data(), complement.data(), 0), 0.0f);
  // Only the words asked for count: three bits in the first word, one in the last.
  std::vector<std::uint8_t> b = a;
  b[0] ^= 0x07;
  b[31] ^= 0x80;
  EXPECT_EQ(properties->distance(a.data(), b.data(), 4), 4.0f);
  // Three words end at byte 23, so the bit flipped in byte 31 is not counted.
  EXPECT_EQ(properties->distance(a.data(), b.data(), 3), 3.0f);
}

TEST(DescriptorProperties, FloatDistanceIsTheSquaredEuclideanDistance) {
  const odometry::Parameters parameters = parametersOfType(2);
  const auto properties = propertiesOfType(parameters);
  const std::vector<std::uint8_t> a = floatRow({1, 2, 3, 4});
  const std::vector<std::uint8_t> b = floatRow({1, 4, 0, 5});
  // The length is in 8-byte words here too, two floats each. One word gives (1-1)² + (2-4)² = 4;
  // the second adds (3-0)² = 9 and (4-5)² = 1. No square root is taken, so thresholds for these
  // types are squared distances as well.
  EXPECT_EQ(properties->distance(a.data(), b.data(), 2), 4.0f + 9.0f + 1.0f);
  EXPECT_EQ(properties->distance(a.data(), b.data(), 1), 4.0f);
  EXPECT_EQ(properties->distance(a.data(), b.data(), 0), 0.0f);
}

TEST(DescriptorProperties, ValuesPerDescriptorType) {
  struct Case {
    int type;
    std::size_t bytes;
    float scaleRatio;
    float threshold;  // of 32-byte rows at ratio 0.2
  };
  // Types 0 and 1 have 32-byte binary rows: 32 bytes are 256 bits, and a ratio of 0.2 gives 51.2.
  // The other types hold floats and have fixed thresholds. The checks below use a size of 32 bytes
  // to tell the two kinds apart.
  const Case cases[] = {
      {0, 32, 2.4f, 51.2f},   {1, 32, 2.4f, 51.2f},  {2, 512, 10.0f, 200000.0f},
      {3, 1024, 10.0f, 1.2f}, {4, 512, 10.0f, 1.2f}, {5, 512, 10.0f, 1.2f},
      {6, 512, 10.0f, 1.2f},  {7, 512, 10.0f, 1.2f}, {8, 1024, 10.0f, 1.2f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    odometry::Parameters parameters = parametersOfType(c.type);
    const auto properties = propertiesOfType(parameters);
    EXPECT_EQ(properties->descriptorBytes(), c.bytes);
    EXPECT_EQ(properties->viewAngleToleranceDegrees(), 60.0f);
    EXPECT_FLOAT_EQ(properties->scaleRatioTolerance(), c.scaleRatio);
    EXPECT_FLOAT_EQ(properties->distanceThreshold(32, 0.2f), c.threshold);
    // Float thresholds ignore the row length; binary ones are a share of its bits.
    EXPECT_FLOAT_EQ(properties->distanceThreshold(64, 0.2f), c.bytes == 32 ? 102.4f : c.threshold);
    // The binary scale tolerance follows the record after creation.
    parameters.slam.descriptorPyramidScale = 1.5f;
    // A pyramid scale of 1.5 gives 3.0 where the default scale gave 2.4; the float types stay at
    // 10.
    EXPECT_FLOAT_EQ(properties->scaleRatioTolerance(), c.bytes == 32 ? 3.0f : 10.0f);
  }
  // The numbers just outside the valid range 0 to 8; creation itself must fail.
  for (const int type : {-1, 9}) {
    EXPECT_EQ(errorOf([&] { propertiesOfType(parametersOfType(type)); }), "Quorlis error: x:652");
  }
}

TEST(OpenCvDescriptorComputer, RefusesOtherTypesAndHasNoDebugImage) {
  for (const int type : {0, 3, 8}) {
    EXPECT_EQ(errorOf([&] { OpenCvDescriptorComputer::create(500, parametersOfType(type), 0); }),
              "Quorlis error: x:56");
  }
  const odometry::Parameters parameters = parametersOfType(1);
  // Created outside errorOf, so the error text checked next can only come from debugImage().
  const auto computer = OpenCvDescriptorComputer::create(500, parameters, 0);
  EXPECT_EQ(errorOf([&] { computer->debugImage(); }), "Quorlis error: x:107");
}

// The OpenCV detector with the settings the computer must use, for comparison.
cv::Ptr<cv::Feature2D> referenceDetector(int type, int maxFeatures,
                                         const odometry::Parameters& parameters) {
  // Only ORB takes the pyramid settings from the record; any other type gets SIFT with fixed
  // settings. These numbers must match the computer's own, or the exact comparisons below fail.
  if (type == 1) {
    return cv::ORB::create(maxFeatures, parameters.slam.descriptorPyramidScale,
                           static_cast<int>(parameters.slam.descriptorPyramidLevels), 31, 0, 2,
                           cv::ORB::HARRIS_SCORE, 31, 20);
  }
  return cv::SIFT::create(maxFeatures, 4, 0.0066667, 10, 1.6);
}

// The parameter is the descriptor type number, 1 for ORB and 2 for SIFT.
class OpenCvComputerTypes : public ::testing::TestWithParam<int> {};

// Keypoints and rows are OpenCV's, in OpenCV's order, one row each: ORB rows tagged with the
// keypoint's octave and angle, SIFT rows untagged. The pyramid settings come from the record.
TEST_P(OpenCvComputerTypes, DescribesWhatOpenCvFindsInItsOrder) {
  const int type = GetParam();
  odometry::Parameters parameters = parametersOfType(type);
  // Five levels give octaves 0 to 4, which the check at the end of this test relies on.
  parameters.slam.descriptorPyramidLevels = 5;
  parameters.slam.descriptorPyramidScale = 1.3f;
  const cv::Mat image = test_support::blobImage(cv::Size(640, 480), 7);
  const int budget = 300;

  KeypointDescriptors set;
  OpenCvDescriptorComputer::create(budget, parameters, 0.0f)
      ->detectAndDescribe(image, set, nullptr);

  std::vector<cv::KeyPoint> expected;
  cv::Mat descriptors;
  referenceDetector(type, budget, parameters)
      ->detectAndCompute(image, cv::noArray(), expected, descriptors);
  // Guards against a comparison that passes on next to nothing. The sizes must also agree before
  // the loop, which indexes both lists with k.
  ASSERT_GT(expected.size(), 100u);
  ASSERT_EQ(set.size(), expected.size());
  // An ORB row is 256 bits, or 32 bytes; a SIFT row is 128 floats, or 512 bytes.
  const std::size_t rowBytes = type == 1 ? 32 : 512;
  EXPECT_EQ(set.descriptorLength, rowBytes);
  int highestOctave = 0;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    const KeypointDescriptors::Keypoint& keypoint = set.keypointAt(k);
    EXPECT_EQ(keypoint.x, expected[k].pt.x);
    EXPECT_EQ(keypoint.y, expected[k].pt.y);
    EXPECT_TRUE(keypoint.response.present && keypoint.size.present && keypoint.angle.present);
    EXPECT_EQ(keypoint.response.value, expected[k].response);
    EXPECT_EQ(keypoint.size.value, expected[k].size);
    EXPECT_EQ(keypoint.angle.value, expected[k].angle);
    const auto rows = set.descriptorAt(k);
    ASSERT_EQ(rows.second.index, 1u);
    const KeypointDescriptors::RowView view = KeypointDescriptors::makeView(rows.first);
    EXPECT_EQ(view.octave, type == 1 ? expected[k].octave : 0);
    EXPECT_EQ(view.angle, type == 1 ? expected[k].angle : 0.0f);
    EXPECT_EQ(std::memcmp(view.data, descriptors.ptr(static_cast<int>(k)), rowBytes), 0);
    highestOctave = std::max(highestOctave, view.octave);
  }
  if (type == 1) {
    // A keypoint on the coarsest level shows that the level count from the record reached the
    // detector.
    EXPECT_EQ(highestOctave, 4);
  }
}

// A keypoint whose response equals the minimum is kept; weaker ones go with their rows.
TEST_P(OpenCvComputerTypes, MinimumResponseDropsWeakerKeypoints) {
  const int type = GetParam();
  const odometry::Parameters parameters = parametersOfType(type);
  const cv::Mat image = test_support::blobImage(cv::Size(640, 480), 3);
  KeypointDescriptors all;
  // The run with a minimum of 0 supplies the full list from which both the threshold and the
  // expected result are taken.
  OpenCvDescriptorComputer::create(500, parameters, 0.0f)->detectAndDescribe(image, all, nullptr);
  ASSERT_GT(all.size(), 100u);
  // The median response is one keypoint's response exactly.
  std::vector<double> responses;
  for (const auto& keypoint : all.keypoints) responses.push_back(keypoint.response.value);
  // A float survives the trip through double unchanged, so the threshold still equals that
  // response and the >= below keeps its keypoint.
  const float threshold = static_cast<float>(test_support::quantile(responses, 0.5));
  ASSERT_GT(threshold, 0.0f);

  KeypointDescriptors strong;
  OpenCvDescriptorComputer::create(500, parameters, threshold)
      ->detectAndDescribe(image, strong, nullptr);
  KeypointDescriptors expected;
  for (std::size_t k = 0; k < all.size(); ++k) {
    // Copies the keypoint together with its rows, in the original order, so the byte comparison at
    // the end also catches a row left behind or moved.
    if (all.keypointAt(k).response.value >= threshold) expected.appendFrom(all, k);
  }
  // Makes sure the threshold both kept and dropped keypoints; otherwise the comparison would not
  // exercise the filter.
  ASSERT_GT(expected.size(), 10u);
  ASSERT_LT(expected.size(), all.size());
  EXPECT_EQ(strong.size(), expected.size());
  EXPECT_EQ(strong.bytes, expected.bytes);
  // Equal row offsets show that the dropped keypoints left no gaps in the index.
  EXPECT_EQ(strong.firstRow, expected.firstRow);
}

TEST_P(OpenCvComputerTypes, FeaturelessImageGivesAnEmptySet) {
  const odometry::Parameters parameters = parametersOfType(GetParam());
  KeypointDescriptors set;
  // The set starts with a keypoint and a 16-byte row, so the test also shows that the call
  // discards old content and resets the descriptor length, even when nothing is found in the
  // uniform image.
  set.addKeypoint({});
  set.addDescriptor(std::vector<std::uint8_t>(16).data(), 16);
  OpenCvDescriptorComputer::create(500, parameters, 0.0f)
      ->detectAndDescribe(cv::Mat(480, 640, CV_8UC1, cv::Scalar(90)), set, nullptr);
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.descriptorLength, 0u);
}

INSTANTIATE_TEST_SUITE_P(OrbAndSift, OpenCvComputerTypes, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Test names must be unique within the suite, so a third type would
                           // need its own name here; every value other than 1 becomes Sift.
                           return std::string(info.param == 1 ? "Orb" : "Sift");
                         });

}  // namespace
}  // namespace tracker
