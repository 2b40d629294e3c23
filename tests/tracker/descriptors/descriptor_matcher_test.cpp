#include "tracker/descriptors/descriptor_matcher.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tracker/descriptors/descriptor_computers.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/descriptors/map_descriptors.h"

namespace tracker {
namespace {

using test_support::errorOf;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBinaryBytes = 32;

// A 32-byte row whose first `bits` bits are set: rows with a and b bits are |a - b| apart.
Bytes bitsRow(int bits) {
  Bytes row(kBinaryBytes, 0);
  for (int i = 0; i < bits; ++i) row[static_cast<std::size_t>(i / 8)] |= 1u << (i % 8);
  return row;
}

// One keypoint per entry, with one row per number of leading set bits.
KeypointDescriptors binarySet(const std::vector<std::vector<int>>& keypointRows) {
  KeypointDescriptors set;
  for (const std::vector<int>& rows : keypointRows) {
    set.addKeypoint({});
    for (const int bits : rows) set.addDescriptor(bitsRow(bits).data(), kBinaryBytes);
  }
  return set;
}

// (queryIdx, trainIdx, distance) of each match; imgIdx is always -1.
std::vector<std::tuple<int, int, float>> summary(const std::vector<cv::DMatch>& matches) {
  std::vector<std::tuple<int, int, float>> out;
  for (const cv::DMatch& match : matches) {
    EXPECT_EQ(match.imgIdx, -1);
    out.emplace_back(match.queryIdx, match.trainIdx, match.distance);
  }
  return out;
}

class DescriptorMatcherTest : public ::testing::Test {
 protected:
  odometry::Parameters parameters;
  DescriptorsPropertiesBinary properties{parameters};
  DescriptorMatcher matcher{properties};
  // Filled with a stale entry, so that every call is seen to clear it.
  std::vector<cv::DMatch> matches{cv::DMatch(7, 7, 1.0f)};
};

TEST_F(DescriptorMatcherTest, SetWithoutRowsGivesNoMatches) {
  const KeypointDescriptors withRows = binarySet({{0}, {3}});
  const KeypointDescriptors keypointsOnly = binarySet({{}, {}});
  const KeypointDescriptors empty;
  for (const auto& [train, query] : {std::pair{&empty, &withRows},
                                     {&withRows, &empty},
                                     {&keypointsOnly, &withRows},
                                     {&withRows, &keypointsOnly}}) {
    matches = {cv::DMatch(7, 7, 1.0f)};
    matcher.match(*train, *query, matches);
    EXPECT_TRUE(matches.empty());
  }
}

// Every query row gets the nearest train row, the first one of equal distances, reported by
// keypoint: a query keypoint with two rows gets two matches, which may name different train
// keypoints, and a train keypoint is named for whichever of its rows is nearest.
TEST_F(DescriptorMatcherTest, MatchesEveryQueryRowToItsNearestTrainKeypoint) {
  // Train rows 0..4 belong to keypoints 0, 1, 1, 3, 4; keypoint 2 has none.
  const KeypointDescriptors train = binarySet({{10}, {40, 20}, {}, {20}, {100}});
  const KeypointDescriptors query = binarySet({{21, 90}, {30}, {16}, {10}});
  matcher.match(train, query, matches);
  const std::vector<std::tuple<int, int, float>> expected = {
      {0, 1, 1.0f},   // 21: row 20 of keypoint 1 before the equal row of keypoint 3
      {0, 4, 10.0f},  // 90
      {1, 1, 10.0f},  // 30: rows 40, 20 and 20 at 10; row 40 of keypoint 1 is first
      {2, 1, 4.0f},   // 16: 20 of keypoint 1 (4) beats 10 of keypoint 0 (6)
      {3, 0, 0.0f},   // 10
  };
  EXPECT_EQ(summary(matches), expected);
}

// Float rows: squared Euclidean distances. A query row whose distances are all NaN has no
// nearest train row and gets no match instead of a match without a train keypoint.
TEST(DescriptorMatcher, FloatRowsAndRowsWithoutAComparableNeighbour) {
  odometry::Parameters parameters;
  parameters.slam.descriptorType = odometry::DescriptorType::SIFT;
  const auto properties = DescriptorsProperties::create(parameters);
  DescriptorMatcher matcher(*properties);
  const auto floatSet = [](const std::vector<float>& firstValues) {
    KeypointDescriptors set;
    for (const float value : firstValues) {
      std::vector<float> row(128, 0.0f);
      row[0] = value;
      Bytes bytes(512);
      std::memcpy(bytes.data(), row.data(), bytes.size());
      set.addKeypoint({});
      set.addDescriptor(bytes.data(), bytes.size());
    }
    return set;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<cv::DMatch> matches;
  matcher.match(floatSet({0.0f, 3.0f}), floatSet({2.0f, nan, 4.0f}), matches);
  const std::vector<std::tuple<int, int, float>> expected = {{0, 1, 1.0f}, {2, 1, 1.0f}};
  EXPECT_EQ(summary(matches), expected);
}

// The distance reads the properties' row length from every row: sets of another length fail
// instead of being read past their rows.
TEST_F(DescriptorMatcherTest, RefusesSetsOfAnotherRowLength) {
  KeypointDescriptors shortRows;
  shortRows.addKeypoint({});
  shortRows.addDescriptor(Bytes(16).data(), 16);
  const KeypointDescriptors rows = binarySet({{1}});
  EXPECT_EQ(errorOf([&] { matcher.match(rows, shortRows, matches); }),
            "Quorlis error: descriptor matcher for 32-byte rows got a set of 16-byte rows");
  EXPECT_EQ(errorOf([&] { matcher.match(shortRows, rows, matches); }),
            "Quorlis error: descriptor matcher for 32-byte rows got a set of 16-byte rows");
}

// A SLAM map of key frames and map points with binary rows.
class FakeMap : public slam::MapDescriptors {
 public:
  std::map<int, std::vector<std::int32_t>> keyFrames;
  std::map<std::int32_t, std::vector<Bytes>> points;

  void addPoint(std::int32_t id, const std::vector<int>& rowBits) {
    std::vector<Bytes>& rows = points[id];
    for (const int bits : rowBits) rows.push_back(bitsRow(bits));
  }

  std::uint64_t descriptorLength() const override { return kBinaryBytes; }
  const std::vector<std::int32_t>& mapPointIdList(std::int32_t keyFrameId) const override {
    return keyFrames.at(keyFrameId);
  }
  bool hasDescriptors(std::int32_t id) const override { return !points.at(id).empty(); }
  slam::Range<slam::HashListCursor> descriptors(std::int32_t id) const override {
    return {{this, id, 0}, {this, id, points.at(id).size()}};
  }
  slam::DescriptorView descriptorAt(std::int32_t id, std::uint64_t index) const override {
    return {slam::FeatureRecord(), points.at(id).at(index).data()};
  }
};

// At ratio 0.2 the limit on 32-byte rows is 51.2 differing bits.
TEST_F(DescriptorMatcherTest, MatchToMapKeepsDistancesUpToTheLimit) {
  FakeMap map;
  map.keyFrames[3] = {1, 2};
  map.addPoint(1, {0});
  map.addPoint(2, {120});  // 69 and 80 from the candidates
  map.addPoint(10, {51});
  map.addPoint(20, {200});
  matcher.matchToMap(map, 3, {10, 20}, matches, 0.2f);
  EXPECT_EQ(summary(matches), (std::vector<std::tuple<int, int, float>>{{1, 10, 51.0f}}));

  // 52 bits is just beyond it.
  map.points[10] = {bitsRow(52)};
  matcher.matchToMap(map, 3, {10}, matches, 0.2f);
  EXPECT_TRUE(matches.empty());
}

// The nearest candidate over all rows of the observed point and all rows of every candidate, the
// first of equal ones in candidate order; the observed point itself is never a candidate, and
// points without rows get no match.
TEST_F(DescriptorMatcherTest, MatchToMapFindsTheNearestOtherCandidate) {
  FakeMap map;
  map.keyFrames[0] = {5, 6, 7, 8};
  map.addPoint(5, {0, 60});
  map.addPoint(6, {30});
  map.addPoint(7, {});
  map.addPoint(8, {200});
  map.addPoint(11, {100, 64});  // 4 from the second row of 5
  map.addPoint(12, {26});       // 4 from 6, after 13 in the candidate list
  map.addPoint(13, {34});       // 4 from 6
  map.addPoint(14, {});
  matcher.matchToMap(map, 0, {5, 6, 7, 14, 11, 13, 12}, matches, 0.2f);
  const std::vector<std::tuple<int, int, float>> expected = {
      {5, 11, 4.0f},  // 5 itself (distance 0) is skipped
      {6, 13, 4.0f},  // 5 at 30 from the first row, 11 and 12 farther; 13 before 12
  };
  // 7 has no rows and 8 is more than 51.2 from everything.
  EXPECT_EQ(summary(matches), expected);

  // The observed point alone as candidate gives nothing.
  matcher.matchToMap(map, 0, {6}, matches, 0.2f);
  EXPECT_EQ(summary(matches), (std::vector<std::tuple<int, int, float>>{{5, 6, 30.0f}}));
  map.keyFrames[1] = {6};
  matcher.matchToMap(map, 1, {6}, matches, 0.2f);
  EXPECT_TRUE(matches.empty());
}

TEST_F(DescriptorMatcherTest, MatchToMapIdsMustBeKnownToTheMap) {
  FakeMap map;
  map.keyFrames[0] = {1};
  map.addPoint(1, {0});
  map.addPoint(2, {1});
  // Without candidates nothing is looked up.
  matcher.matchToMap(map, 9, {}, matches, 0.2f);
  EXPECT_TRUE(matches.empty());
  EXPECT_THROW(matcher.matchToMap(map, 9, {2}, matches, 0.2f), std::out_of_range);
  EXPECT_THROW(matcher.matchToMap(map, 0, {2, 99}, matches, 0.2f), std::out_of_range);
  map.keyFrames[0] = {99};
  EXPECT_THROW(matcher.matchToMap(map, 0, {2}, matches, 0.2f), std::out_of_range);
}

TEST_F(DescriptorMatcherTest, DebugImageIsTheImageItself) {
  const cv::Mat image(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
  const cv::Mat shown = matcher.debugImage(image, DescriptorIndex(), 0);
  EXPECT_EQ(shown.data, image.data);
  EXPECT_EQ(shown.size(), image.size());
}

TEST(DescriptorMatcher, CreateOffersOnlyTheBruteForceMatcher) {
  odometry::Parameters parameters;
  const DescriptorsPropertiesBinary properties(parameters);
  EXPECT_NE(DescriptorMatcher::create(properties, parameters), nullptr);

  parameters.slam.descriptorMatcherType = odometry::DescriptorMatcherType::UNAVAILABLE;
  const std::pair<int, const char*> cases[] = {{0, "x:621"}, {1, "x:621"}, {2, "x:609"},
                                               {7, "x:609"}, {8, "x:630"}, {-1, "x:630"}};
  for (const auto& [descriptorType, error] : cases) {
    parameters.slam.descriptorType = static_cast<odometry::DescriptorType>(descriptorType);
    EXPECT_EQ(errorOf([&] { DescriptorMatcher::create(properties, parameters); }),
              std::string("Quorlis error: ") + error)
        << descriptorType;
  }
  parameters.slam.descriptorMatcherType = static_cast<odometry::DescriptorMatcherType>(2);
  EXPECT_EQ(errorOf([&] { DescriptorMatcher::create(properties, parameters); }),
            "Quorlis error: unknown descriptorMatcherType 2");
}

}  // namespace
}  // namespace tracker
