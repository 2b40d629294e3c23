/*
 * Checks the conversions from the API's plain values to the internal ones and back: poses, a
 * double written through a pointer, and lists of feature points turned into tracker records. The
 * feature tests share two helpers, one for the fields a conversion must leave unset and one for
 * the two pixels, so converted records are held to the same defaults as a new one. Several tests
 * pass an output vector that already holds records, because a conversion has to replace them and
 * not add to them.
 */
#include "api/value_conversions.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

using Status = tracker::Feature::Status;

// The orientation goes in as w, x, y, z and comes out with w kept and the other three negated.
TEST(ToApiPose, ConjugatesTheInternalOrientation) {
  const quorlis::Pose identity =
      api::toApiPose(1.25, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_EQ(identity.time, 1.25);
  EXPECT_EQ(identity.position.x, 1);
  EXPECT_EQ(identity.position.y, 2);
  EXPECT_EQ(identity.position.z, 3);
  EXPECT_EQ(identity.orientation.w, 1);
  // Comparing with 0.0 also accepts -0.0, so the sign bit is checked as well: negating 0 gives
  // -0.0, while subtracting it from 0 would give +0.0.
  for (double component :
       {identity.orientation.x, identity.orientation.y, identity.orientation.z}) {
    EXPECT_EQ(component, 0.0);
    EXPECT_TRUE(std::signbit(component));
  }

  // The reverse case: (0.5, 0.1, -0.2, -0.0) gives x -0.1, y 0.2 and a z of positive zero.
  const quorlis::Pose pose =
      api::toApiPose(0, Eigen::Vector3d::Zero(), Eigen::Vector4d(0.5, 0.1, -0.2, -0.0));
  EXPECT_EQ(pose.orientation.x, -0.1);
  EXPECT_EQ(pose.orientation.y, 0.2);
  EXPECT_EQ(pose.orientation.z, 0.0);
  EXPECT_FALSE(std::signbit(pose.orientation.z));
  EXPECT_EQ(pose.orientation.w, 0.5);
}

TEST(StoreDouble, WritesThroughThePointer) {
  double value = 0;
  EXPECT_EQ(api::storeDouble(&value, 2.5), &value);
  EXPECT_EQ(value, 2.5);
}

// Leaves out the id and the pixels, which the conversions fill in; the rest must still equal the
// state of a default-constructed record.
void expectUnsetTrackState(const tracker::Feature& feature) {
  EXPECT_EQ(feature.externalId, -1);
  EXPECT_EQ(feature.cameraIndex[0], -1);
  EXPECT_EQ(feature.cameraIndex[1], -1);
  EXPECT_EQ(feature.status[0], Status::NONE);
  EXPECT_EQ(feature.status[1], Status::NONE);
  EXPECT_EQ(feature.depth, -1.0f);
  EXPECT_EQ(feature.trackLength, 0u);
  EXPECT_EQ(feature.lastFrameNumber, -1);
  EXPECT_EQ(feature.observationIndex[0], -1);
  EXPECT_EQ(feature.observationIndex[1], -1);
}

void expectPixels(const tracker::Feature& feature, float x1, float y1, float x2, float y2) {
  EXPECT_EQ(feature.pixel[0].x, x1);
  EXPECT_EQ(feature.pixel[0].y, y1);
  EXPECT_EQ(feature.pixel[1].x, x2);
  EXPECT_EQ(feature.pixel[1].y, y2);
}

// Pins the defaults that the conversion tests rely on, among them the -1 pixels that mono points
// keep for the second camera.
TEST(TrackerFeature, NewRecordIsUnset) {
  const tracker::Feature feature;
  EXPECT_EQ(feature.id, -1);
  expectUnsetTrackState(feature);
  expectPixels(feature, -1, -1, -1, -1);
}

TEST(ToTrackerFeatures, MonoPointsHaveNoSecondPixel) {
  const api::MonoFeature points[] = {{7, 10.5f, 20.25f}, {3, 0.0f, 479.0f}};
  // Starts with five records so that the size of 2 proves the old ones are dropped.
  std::vector<tracker::Feature> output(5);
  api::toTrackerFeaturesMono(points, 2, output);
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0].id, 7);
  expectPixels(output[0], 10.5f, 20.25f, -1, -1);
  EXPECT_EQ(output[1].id, 3);
  expectPixels(output[1], 0.0f, 479.0f, -1, -1);
  for (const tracker::Feature& feature : output) expectUnsetTrackState(feature);
}

TEST(ToTrackerFeatures, StereoPointsKeepBothPixels) {
  const api::StereoFeature points[] = {{1, 1.5f, 2.5f, 3.5f, 4.5f}, {2, 5, 6, 7, 8}};
  std::vector<tracker::Feature> output;
  api::toTrackerFeatures(points, 2, output);
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0].id, 1);
  expectPixels(output[0], 1.5f, 2.5f, 3.5f, 4.5f);
  EXPECT_EQ(output[1].id, 2);
  expectPixels(output[1], 5, 6, 7, 8);
  for (const tracker::Feature& feature : output) expectUnsetTrackState(feature);
}

TEST(ToTrackerFeatures, PairTakesTheSecondPixelFromTheSecondList) {
  const api::MonoFeature first[] = {{4, 1, 2}, {9, 3, 4}};
  const api::MonoFeature second[] = {{4, 11, 12}, {9, 13, 14}};
  std::vector<tracker::Feature> output;
  api::toTrackerFeaturesFromPair(first, second, 2, output);
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0].id, 4);
  expectPixels(output[0], 1, 2, 11, 12);
  EXPECT_EQ(output[1].id, 9);
  expectPixels(output[1], 3, 4, 13, 14);
  for (const tracker::Feature& feature : output) expectUnsetTrackState(feature);
}

// The third pair has ids 3 and 4. The error comes only when that pair is reached, so the two
// matching pairs are already in the output and stay there.
TEST(ToTrackerFeatures, PairWithMismatchedIdsStopsAtTheMismatch) {
  const api::MonoFeature first[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  const api::MonoFeature second[] = {{1, 0, 0}, {2, 0, 0}, {4, 0, 0}};
  std::vector<tracker::Feature> output;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                [&] { api::toTrackerFeaturesFromPair(first, second, 3, output); }),
            "Quorlis error: x:193");
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[1].id, 2);
}

TEST(ToTrackerFeatures, EmptyInputClearsTheOutputAndKeepsItsCapacity) {
  const api::MonoFeature points[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  std::vector<tracker::Feature> output;
  api::toTrackerFeaturesMono(points, 3, output);
  const std::size_t capacity = output.capacity();

  // A null list is accepted when the count is 0. The unchanged capacity shows that the memory is
  // kept for the next call.
  api::toTrackerFeaturesMono(nullptr, 0, output);
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(output.capacity(), capacity);

  // Filled again before each call, or the vector would be empty already and the check would prove
  // nothing.
  api::toTrackerFeaturesMono(points, 3, output);
  api::toTrackerFeatures(nullptr, 0, output);
  EXPECT_TRUE(output.empty());

  api::toTrackerFeaturesMono(points, 3, output);
  api::toTrackerFeaturesFromPair(nullptr, nullptr, 0, output);
  EXPECT_TRUE(output.empty());
}

TEST(ToTrackerFeatures, NullListWithACountIsAnError) {
  const api::MonoFeature points[] = {{1, 0, 0}};
  std::vector<tracker::Feature> output;
  const std::string expected = "Quorlis error: Got a null feature list with 1 features.";
  using test_support::errorOf;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { api::toTrackerFeaturesMono(nullptr, 1, output); }),
            expected);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { api::toTrackerFeatures(nullptr, 1, output); }),
            expected);
  // Here only the second list is null, so checking the first one alone would not be enough.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { api::toTrackerFeaturesFromPair(points, nullptr, 1, output); }),
            expected);
}

}  // namespace
