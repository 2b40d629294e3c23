#include "tracker/descriptors/descriptor_extractor.h"

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/descriptors/pyramid_orb.h"

namespace tracker {
namespace {

using test_support::errorOf;

odometry::Parameters parametersOfType(int type) {
  odometry::Parameters parameters;
  parameters.slam.descriptorType = static_cast<odometry::DescriptorType>(type);
  return parameters;
}

TEST(DescriptorExtractor, RefusesTypesWithoutAComputer) {
  struct Case {
    int type;
    const char* error;
  };
  const Case cases[] = {
      {3, "Quorlis error: x:600"},
      {7, "Quorlis error: x:600"},
      {8, "Quorlis error: ONNX descriptors are not supported in this build."},
      {-1, "Quorlis error: x:584"},
      {9, "Quorlis error: x:584"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { DescriptorExtractor::create(parametersOfType(c.type)); }), c.error)
        << c.type;
  }
}

// Types 1 and 2 make their matcher through the matcher factory, which knows no matcher type 1;
// type 0 always has the brute-force matcher.
TEST(DescriptorExtractor, PassesOnMatcherErrors) {
  for (const auto& [type, error] :
       {std::pair{1, "Quorlis error: x:621"}, {2, "Quorlis error: x:609"}}) {
    odometry::Parameters parameters = parametersOfType(type);
    parameters.slam.descriptorMatcherType = odometry::DescriptorMatcherType::UNAVAILABLE;
    EXPECT_EQ(errorOf([&] { DescriptorExtractor::create(parameters); }), error) << type;
  }
  odometry::Parameters parameters = parametersOfType(0);
  parameters.slam.descriptorMatcherType = odometry::DescriptorMatcherType::UNAVAILABLE;
  EXPECT_NE(DescriptorExtractor::create(parameters), nullptr);
}

// Type 0 makes the multi-level computer for the given size, whatever the minimum response; types
// 1 and 2 make OpenCV computers that honour it. Each extractor owns its type's properties and a
// matcher comparing rows of that type.
TEST(DescriptorExtractor, MakesTheComputerAndPropertiesOfTheType) {
  const cv::Mat image = test_support::blobImage(cv::Size(320, 240), 4);
  struct Case {
    int type;
    std::size_t bytes;
  };
  for (const Case c : {Case{0, 32}, Case{1, 32}, Case{2, 512}}) {
    SCOPED_TRACE(c.type);
    const odometry::Parameters parameters = parametersOfType(c.type);
    const auto extractor = DescriptorExtractor::create(parameters);
    EXPECT_EQ(extractor->properties().descriptorBytes(), c.bytes);

    KeypointDescriptors plain;
    extractor->createInstance(320, 240, 200, parameters, 0.0f)
        ->detectAndDescribe(image, plain, nullptr);
    ASSERT_GT(plain.size(), 20u);
    EXPECT_EQ(plain.descriptorLength, c.bytes);
    EXPECT_EQ(plain.keypointAt(0).response.present, c.type != 0);

    // Every row finds an identical one.
    std::vector<cv::DMatch> matches;
    extractor->matcher().match(plain, plain, matches);
    EXPECT_EQ(matches.size(), plain.rowAttributes.size());
    for (const cv::DMatch& match : matches) EXPECT_EQ(match.distance, 0.0f);

    // A minimum response above every response empties the OpenCV sets only.
    KeypointDescriptors strict;
    extractor->createInstance(320, 240, 200, parameters, 5.0f)
        ->detectAndDescribe(image, strict, nullptr);
    EXPECT_EQ(strict.size(), c.type == 0 ? plain.size() : 0u);
  }

  // The multi-level computer is made for the size given, and the OpenCV ones for any size.
  const odometry::Parameters pyramidOrb = parametersOfType(0);
  const auto computer =
      DescriptorExtractor::create(pyramidOrb)->createInstance(320, 240, 200, pyramidOrb, 0);
  EXPECT_NE(dynamic_cast<PyramidOrbComputer*>(computer.get()), nullptr);
  EXPECT_EQ(computer->debugImage().size(), cv::Size(320, 240));
  const odometry::Parameters orb = parametersOfType(1);
  KeypointDescriptors set;
  DescriptorExtractor::create(orb)
      ->createInstance(1, 1, 200, orb, 0)
      ->detectAndDescribe(image, set, nullptr);
  EXPECT_GT(set.size(), 20u);
}

}  // namespace
}  // namespace tracker
