// A map of the real 30-second EuRoC feature sequence against what its CSV says.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "tests/support/euroc_data.h"
#include "tests/support/euroc_slam_map.h"
#include "tests/support/shared_data.h"

namespace slam {
namespace {

using Ids = std::vector<std::int32_t>;
// Every fifth frame becomes a key frame: of the 601 frames, those at 0, 5, ..., 600, hence the 121
// key frames expected below. The map builder and the CSV reading in SetUp must share this value,
// or they would describe different key frames.
constexpr std::size_t kStride = 5;

class EurocMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
    map = test_support::buildEurocSlamMap(test_support::loadEurocFeatureSequence(), kStride);
    // The tracks of every key frame, read from the CSV rows themselves: frames are the distinct
    // time stamps in order.
    std::map<std::int64_t, std::set<std::int32_t>> frames;
    for (const test_support::EurocFeatureRow& row :
         test_support::readEurocFeatures(test_support::sharedDataPath(
             std::string(test_support::kEurocMovingFolder) + "/features.csv"))) {
      // The set drops a track listed twice for one time stamp, and the map sorts the stamps, so
      // the rows may come in any order.
      frames[row.stamp].insert(row.trackId);
    }
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a wrongly read
    // sequence.
    ASSERT_EQ(frames.size(), 601u);
    std::size_t frame = 0;
    for (const auto& [stamp, tracks] : frames) {
      if (frame % kStride == 0) tracksOf[test_support::eurocKeyFrameId(frame)] = tracks;
      ++frame;
    }
  }

  // Map points seen by at least one of the key frames still in `tracksOf`.
  std::set<std::int32_t> seenTracks() const {
    std::set<std::int32_t> seen;
    for (const auto& [keyFrame, tracks] : tracksOf) seen.insert(tracks.begin(), tracks.end());
    return seen;
  }

  std::set<std::int32_t> mapPointIds() const {
    std::set<std::int32_t> ids;
    for (const auto& [id, mapPoint] : std::as_const(*map).mapPoints()) ids.insert(id);
    return ids;
  }

  std::unique_ptr<SlamMap> map;
  std::unique_ptr<MapQueries> queries = MapQueries::create();
  std::map<std::int32_t, std::set<std::int32_t>> tracksOf;
};

TEST_F(EurocMapTest, CovisibilityIsTheSharedTracksOfTheCsv) {
  queries->checkConsistency(*map);
  EXPECT_EQ(map->keyFrameCount(), 121u);
  EXPECT_EQ(mapPointIds(), seenTracks());
  std::size_t observations = 0;
  for (const auto& [keyFrame, tracks] : tracksOf) observations += tracks.size();
  std::size_t pairs = 0;
  int mostSharedOfAll = 0;

  for (const auto& [keyFrame, tracks] : tracksOf) {
    std::map<std::int32_t, int> shared;
    for (const auto& [other, otherTracks] : tracksOf) {
      if (other == keyFrame) continue;
      // count() on a set is 0 or 1, so this adds one per common track. Key frames that share
      // nothing may get an entry of 0, which the lowest threshold of 1 keeps out of `expected`.
      for (const std::int32_t track : tracks) shared[other] += otherTracks.count(track);
    }
    int mostShared = 0;
    for (const auto& [other, count] : shared) {
      mostShared = std::max(mostShared, count);
      pairs += count > 0;
    }
    mostSharedOfAll = std::max(mostSharedOfAll, mostShared);
    // One step past the largest count, so the last round expects an empty list: with a largest
    // count of 3, thresholds 1 to 4 are tried.
    for (int minShared = 1; minShared <= mostShared + 1; ++minShared) {
      // Filled in ascending id order and compared element by element, so the query must also
      // report its ids in that order and without repeats.
      Ids expected;
      for (const auto& [other, count] : shared) {
        if (count >= minShared) expected.push_back(other);
      }
      Ids reported;
      queries->covisibleKeyFrames(
          *map, map->keyFrame(keyFrame, false), [&](std::int32_t id) { reported.push_back(id); },
          minShared);
      ASSERT_EQ(reported, expected) << "key frame " << keyFrame << ", at least " << minShared;
    }
  }
  std::printf(
      "EuRoC map: %zu key frames, %llu map points, %zu observations; %zu covisible ordered "
      "pairs, at most %d shared map points\n",
      tracksOf.size(), static_cast<unsigned long long>(map->mapPointCount()), observations, pairs,
      mostSharedOfAll);
}

// Oldest first, each removal takes exactly the map points that no remaining key frame sees.
TEST_F(EurocMapTest, RemovingKeyFramesTakesMapPointsWithTheirLastObserver) {
  while (map->keyFrameCount() > 0) {
    const std::int32_t oldest = map->keyFrames().begin()->first;
    map->removeKeyFrame(oldest, false);
    // Must come before the comparison, since seenTracks() would otherwise still count the removed
    // key frame's tracks.
    tracksOf.erase(oldest);
    ASSERT_EQ(mapPointIds(), seenTracks()) << "after removing " << oldest;
    // After the last removal there is no first key frame to look at.
    if (!tracksOf.empty()) {
      EXPECT_EQ(map->keyFrames().begin()->second.previous, nullptr);
      EXPECT_FALSE(map->hasConstraint(oldest, map->keyFrames().begin()->first));
    }
    queries->checkConsistency(*map);
  }
  EXPECT_EQ(map->mapPointCount(), 0u);
  EXPECT_TRUE(map->constraints().empty());
}

}  // namespace
}  // namespace slam
