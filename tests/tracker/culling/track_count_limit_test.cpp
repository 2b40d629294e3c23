#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/tracker/culling/track_culling_fixture.h"
#include "tracker/culling/internal/track_culling_impl.h"

namespace {

using tracker::Feature;
using Status = tracker::Feature::Status;

constexpr std::int32_t kFrame = 10;

// Tracks of one frame set and the culling state around them.
class TrackCountLimitTest : public testing::Test {
 protected:
  void SetUp() override { session_.linkCameras(2); }

  // Adds a track seen in the current frame set at `pixel` of `camera`, with a tracked second
  // observation when `stereo`.
  int addTrack(bool stereo, std::uint64_t length = 1, float x = 100.0f, float y = 100.0f,
               int camera = 0) {
    Feature track;
    track.id = nextId_++;
    track.cameraIndex = {camera, stereo ? 1 : -1};
    track.status = {Status::TRACKED, stereo ? Status::TRACKED : Status::NONE};
    track.pixel[0] = {x, y};
    track.trackLength = length;
    track.lastFrameNumber = kFrame;
    tracks_[track.id] = track;
    return track.id;
  }

  void addTracks(int count, bool stereo) {
    for (int i = 0; i < count; ++i) {
      addTrack(stereo, 1 + i % 7, 10.0f + static_cast<float>((i * 37) % 600),
               10.0f + static_cast<float>((i * 53) % 460));
    }
  }

  // Culls and returns the warnings written.
  std::string cull(std::int32_t maxTracks, bool forOdometry) {
    tracker::TrackCountLimit limit(maxTracks, forOdometry, session_.parameters);
    testing::internal::CaptureStderr();
    limit.apply(session_.frames, kFrame, {tracks_, removed_, engine_});
    return testing::internal::GetCapturedStderr();
  }

  int culled(bool stereo) const {
    int count = 0;
    for (const auto& [id, track] : tracks_) {
      const bool isStereo = track.cameraIndex[1] >= 0;
      if (isStereo != stereo || track.status[0] != Status::CULLED) continue;
      EXPECT_EQ(track.status[1], Status::CULLED);
      EXPECT_EQ(removed_.count(id), 1u);
      ++count;
    }
    return count;
  }

  culling_test::Session session_;
  std::map<int, Feature> tracks_;
  absl::flat_hash_set<int> removed_;
  std::mt19937 engine_{3};
  int nextId_ = 0;
};

TEST_F(TrackCountLimitTest, CapsSingleCameraTracksFirstThenTheRest) {
  struct Case {
    const char* name;
    int mono;
    int stereo;
    int overlapMode;
    std::int32_t limit;
    int culledMono;
    int culledStereo;
    // Engine draws: odometry use shuffles the 7 x 6 cells of both cameras once per levelled
    // pass; SLAM use shuffles the list of a pass that removes something.
    int drawsOdometry;
    int drawsSlam;
  };
  const Case cases[] = {
      {"only stereo", 0, 450, 0, 400, 0, 50, 83, 449},
      {"mono share", 300, 350, 0, 400, 200, 50, 2 * 83, 299 + 349},
      {"mono share, room for stereo", 300, 100, 0, 400, 200, 0, 83, 299},
      {"no overlaps: mono may use the whole limit", 300, 350, 1, 400, 0, 250, 83, 349},
      {"limit 0 removes everything", 30, 20, 0, 0, 30, 20, 0, 29 + 19},
      {"under the limit", 50, 200, 0, 400, 0, 0, 0, 0},
  };
  for (const bool forOdometry : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (forOdometry ? ", odometry" : ", SLAM"));
      tracks_.clear();
      removed_.clear();
      engine_.seed(3);
      addTracks(c.mono, false);
      addTracks(c.stereo, true);
      session_.parameters.tracker.overlapMode = static_cast<odometry::OverlapMode>(c.overlapMode);
      EXPECT_EQ(cull(c.limit, forOdometry), "");
      EXPECT_EQ(culled(false), c.culledMono);
      EXPECT_EQ(culled(true), c.culledStereo);
      EXPECT_EQ(removed_.size(), static_cast<std::size_t>(c.culledMono + c.culledStereo));
      std::mt19937 reference(3);
      reference.discard(
          static_cast<unsigned long long>(forOdometry ? c.drawsOdometry : c.drawsSlam));
      EXPECT_TRUE(engine_ == reference) << "not the expected number of draws";
    }
  }
}

// A share above 1 is refused when parameters are applied; a record holding one anyway makes the
// second pass ask for more tracks than it has.
TEST_F(TrackCountLimitTest, ShareAboveOneEmptiesTheBucketsWithWarningsOrFails) {
  session_.parameters.tracker.maxMonoTrackFraction = 2.0f;
  // 10 single-camera tracks stay under 8 x 2; the 5 others then exceed the limit by 7.
  addTracks(10, false);
  addTracks(5, true);
  EXPECT_EQ(cull(8, true),
            "Quorlis WARN: Track culling removed too much.\n"
            "Quorlis WARN: Track culling did not remove correct number of tracks.\n");
  EXPECT_EQ(culled(false), 0);
  EXPECT_EQ(culled(true), 5);

  tracks_.clear();
  removed_.clear();
  addTracks(10, false);
  addTracks(5, true);
  tracker::TrackCountLimit slam(8, false, session_.parameters);
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
              slam.apply(session_.frames, kFrame, {tracks_, removed_, engine_});
            }),
            "vector::_M_range_check: __n (which is 5) >= this->size() (which is 5)");
  EXPECT_EQ(culled(true), 5);  // what went before stays removed
}

TEST_F(TrackCountLimitTest, OnlyTracksSeenNowWithATrackedFirstObservationCompete) {
  addTracks(10, false);
  tracks_[0].lastFrameNumber = kFrame - 1;          // not seen now
  tracks_[1].status[0] = Status::MASKED;            // already rejected
  tracks_[2].status[0] = Status::TRACKED_UPGRADED;  // counts as tracked
  // Limit 4 x 0.25 = 1 single-camera track: 8 candidates, 7 removed.
  cull(4, true);
  EXPECT_EQ(culled(false), 7);
  EXPECT_EQ(tracks_[0].status[0], Status::TRACKED);
  EXPECT_EQ(tracks_[1].status[0], Status::MASKED);
}

TEST_F(TrackCountLimitTest, LevelsTheFullestCellsFirstAndKeepsTheLongestTracks) {
  // Cells of 96 pixels (factor 0.2 of 480): buckets of 5, 3 and 3 single-camera tracks.
  const std::vector<std::pair<float, float>> cells = {{10, 10}, {300, 10}, {10, 300}};
  std::map<int, int> cellOf;
  const int sizes[] = {5, 3, 3};
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < sizes[k]; ++i) {
      cellOf[addTrack(false, 10 + 10 * k + i, cells[k].first + i, cells[k].second)] = k;
    }
  }
  // 11 candidates, limit 28 x 0.25 = 7: four to remove.
  EXPECT_EQ(cull(28, true), "");
  std::vector<int> left(3, 0);
  std::vector<std::uint64_t> shortestLeft(3, 1000);
  for (const auto& [id, track] : tracks_) {
    if (track.status[0] == Status::CULLED) continue;
    ++left[cellOf[id]];
    shortestLeft[cellOf[id]] = std::min(shortestLeft[cellOf[id]], track.trackLength);
  }
  EXPECT_EQ(left[0], 2);
  EXPECT_EQ(left[1] + left[2], 5);
  EXPECT_EQ(std::min(left[1], left[2]), 2);
  // Within a bucket the shortest go first.
  EXPECT_EQ(shortestLeft[0], 13u);
  EXPECT_EQ(shortestLeft[left[1] == 2 ? 1 : 2], left[1] == 2 ? 21u : 31u);
}

TEST_F(TrackCountLimitTest, CamerasHaveTheirOwnBuckets) {
  // Two cameras crowding the same cell position: each loses half, as the buckets level.
  for (int i = 0; i < 8; ++i) addTrack(false, 5, 50.0f, 50.0f, 0);
  for (int i = 0; i < 8; ++i) addTrack(false, 5, 50.0f, 50.0f, 1);
  cull(32, true);  // 32 x 0.25 = 8 kept
  int culledPerCamera[2] = {0, 0};
  for (const auto& [id, track] : tracks_) {
    if (track.status[0] == Status::CULLED) ++culledPerCamera[track.cameraIndex[0]];
  }
  EXPECT_EQ(culledPerCamera[0], 4);
  EXPECT_EQ(culledPerCamera[1], 4);
}

TEST_F(TrackCountLimitTest, BinsPixelsOfALargerSecondCameraIntoTheEdgeCells) {
  epipolar_test::FrameSpec small{640, 480, Eigen::Matrix4d::Identity(), culling_test::pinhole()};
  epipolar_test::FrameSpec large{1280, 960, Eigen::Matrix4d::Identity(),
                                 culling_test::pinhole(1280, 960)};
  session_.link({small, large});
  for (int i = 0; i < 6; ++i) addTrack(false, 1 + i, 1000.0f + i, 900.0f, 1);
  addTrack(false, 1, 10.0f, 10.0f, 0);
  cull(8, true);  // keeps 2
  EXPECT_EQ(culled(false), 5);
  // The lone track of camera 0 is in a bucket of its own and survives the levelling.
  EXPECT_EQ(tracks_[6].status[0], Status::TRACKED);
}

TEST_F(TrackCountLimitTest, SlamUseRemovesTheYoungestAndShufflesEqualLengths) {
  std::map<int, int> timesCulled;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    tracks_.clear();
    removed_.clear();
    nextId_ = 0;
    engine_.seed(seed);
    addTrack(false, 9);
    for (int i = 0; i < 4; ++i) addTrack(false, 2);
    addTrack(false, 1);
    cull(12, false);                                   // 12 x 0.25 = 3 kept of 6
    EXPECT_EQ(tracks_[5].status[0], Status::CULLED);   // the youngest
    EXPECT_EQ(tracks_[0].status[0], Status::TRACKED);  // the oldest
    EXPECT_EQ(culled(false), 3);
    for (int id = 1; id <= 4; ++id) timesCulled[id] += tracks_[id].status[0] == Status::CULLED;
  }
  // Two of the four equal tracks go each time; which ones the shuffle decides.
  for (int id = 1; id <= 4; ++id) {
    EXPECT_GT(timesCulled[id], 5) << id;
    EXPECT_LT(timesCulled[id], 35) << id;
  }
}

TEST_F(TrackCountLimitTest, SameSeedSameCulling) {
  const auto run = [&] {
    tracks_.clear();
    removed_.clear();
    nextId_ = 0;
    engine_.seed(77);
    addTracks(300, false);
    addTracks(300, true);
    cull(250, true);
    std::vector<int> ids(removed_.begin(), removed_.end());
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<int> first = run();
  EXPECT_EQ(first.size(), 300u - 62u + 300u - (250u - 62u));
  EXPECT_EQ(run(), first);
}

TEST_F(TrackCountLimitTest, OdometryUseNeedsAFrame) {
  addTracks(3, false);
  session_.frames.clear();
  tracker::TrackCountLimit limit(1, true, session_.parameters);
  EXPECT_THROW(limit.apply(session_.frames, kFrame, {tracks_, removed_, engine_}),
               std::out_of_range);
  EXPECT_EQ(cull(1, false), "");
}

TEST(TrackShuffle, IsTheFisherYatesWalkOfTheEngine) {
  std::mt19937 engine(5);
  std::mt19937 reference(5);
  std::vector<std::uint64_t> values = {0, 1, 2, 3, 4};
  tracker::shuffleWithEngine(values.begin(), values.end(), engine);
  std::vector<std::uint64_t> expected = {0, 1, 2, 3, 4};
  for (std::size_t i = expected.size() - 1; i >= 1; --i) {
    std::swap(expected[i], expected[reference() % (i + 1)]);
  }
  EXPECT_EQ(values, expected);
  EXPECT_EQ(engine, reference);

  // Fewer than two elements draw nothing.
  std::vector<std::uint64_t> one = {7};
  tracker::shuffleWithEngine(one.begin(), one.end(), engine);
  tracker::shuffleWithEngine(one.begin(), one.begin(), engine);
  EXPECT_EQ(engine, reference);
}

}  // namespace
