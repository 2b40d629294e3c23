#include "tracker/tracking/track_pruning.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tracker/tracking/feature_subsampler.h"

namespace {

using tracker::Feature;
using Status = Feature::Status;

// Records which tracks were reported removed, with their statuses at that moment.
class RecordingCoverage : public tracker::FeatureCoverage {
 public:
  void add(const Feature&, double) override {}
  void remove(const Feature& track, double time) override {
    removed.push_back(track);
    times.push_back(time);
  }
  std::unique_ptr<Snapshot> snapshot(double) override { return nullptr; }

  std::vector<Feature> removed;
  std::vector<double> times;
};

Feature monoTrack(int id, float x, float y, std::uint64_t length = 1, int camera = 0) {
  Feature track;
  track.id = id;
  track.cameraIndex = {camera, -1};
  track.status = {Status::TRACKED, Status::NONE};
  track.pixel[0] = {x, y};
  track.trackLength = length;
  return track;
}

Feature stereoTrack(int id, float x, float y, std::uint64_t length = 1, int second = 1) {
  Feature track = monoTrack(id, x, y, length);
  track.cameraIndex[1] = second;
  track.status[1] = Status::TRACKED;
  track.pixel[1] = {x - 10, y};
  return track;
}

std::vector<int> idsOf(const std::vector<Feature>& tracks) {
  std::vector<int> ids;
  for (const Feature& track : tracks) ids.push_back(track.id);
  return ids;
}

class PruneTest : public ::testing::Test {
 protected:
  // Prunes `tracks` in a rig of `cameras` cameras and returns the ids that survived.
  std::vector<int> prune(std::vector<Feature> tracks, int minDistance, std::size_t cameras = 1,
                         bool ownFeatures = false) {
    tracker::pruneTracks(tracks, ownFeatures, minDistance, &coverage, cameras, parameters, 7.5,
                         scratch);
    return idsOf(tracks);
  }

  odometry::Parameters parameters;
  RecordingCoverage coverage;
  tracker::PruneScratch scratch;
};

TEST_F(PruneTest, OfTwoNearDuplicatesTheWeakerTrackGoes) {
  struct Case {
    const char* name;
    std::vector<Feature> tracks;
    int minDistance;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"shorter track goes", {monoTrack(1, 100, 100, 5), monoTrack(2, 101, 100, 3)}, 4, {1}},
      {"shorter first track goes", {monoTrack(1, 100, 100, 3), monoTrack(2, 101, 100, 5)}, 4, {2}},
      {"equal lengths: the later goes",
       {monoTrack(1, 100, 100, 4), monoTrack(2, 101, 100, 4)},
       4,
       {1}},
      {"more valid observations win over length",
       {monoTrack(1, 100, 100, 5), stereoTrack(2, 101, 100, 3)},
       4,
       {2}},
      // Threshold max(2, 40 * 40 / 16) = 100 squared pixels.
      {"within 10 px at distance 40", {monoTrack(1, 100, 100), monoTrack(2, 109.9f, 100)}, 40, {1}},
      {"beyond 10 px at distance 40",
       {monoTrack(1, 100, 100), monoTrack(2, 110.1f, 100)},
       40,
       {1, 2}},
      // Threshold 2 squared pixels.
      {"within sqrt 2 at distance 0", {monoTrack(1, 100, 100), monoTrack(2, 101, 101)}, 0, {1}},
      {"beyond sqrt 2 at distance 0",
       {monoTrack(1, 100, 100), monoTrack(2, 101.5f, 100)},
       0,
       {1, 2}},
      {"different cameras", {monoTrack(1, 100, 100), monoTrack(2, 100, 100, 1, 1)}, 4, {1, 2}},
      {"second observations in different cameras",
       {stereoTrack(1, 100, 100, 1, 1), stereoTrack(2, 100, 100, 1, 2)},
       4,
       {1, 2}},
      {"one second observation in any camera",
       {stereoTrack(1, 100, 100, 1, 2), monoTrack(2, 100, 100, 9)},
       4,
       {1}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(prune(test.tracks, test.minDistance), test.kept);
  }
}

TEST_F(PruneTest, ClosestPairsAreResolvedFirst) {
  // A chain: 1-2 are 1.2 px apart, 2-3 1.1 px, 1-3 2.3 px (beyond the threshold of sqrt 2). The
  // closest pair drops 2 (shorter than 3); the pair 1-2 is then skipped, so 1 survives although 2
  // was longer than it.
  EXPECT_EQ(
      prune({monoTrack(1, 100, 100, 1), monoTrack(2, 101.2f, 100, 5), monoTrack(3, 102.3f, 100, 9)},
            4),
      std::vector<int>({1, 3}));
}

TEST_F(PruneTest, OwnFeaturesAreNeverMerged) {
  EXPECT_EQ(prune({monoTrack(1, 100, 100), monoTrack(2, 100, 100)}, 4, 1, true),
            std::vector<int>({1, 2}));
}

TEST_F(PruneTest, SingleCameraTracksAreCappedYoungestFirstInRigs) {
  // 60 single-camera tracks far apart and 5 stereo tracks; lengths 60 down to 1.
  std::vector<Feature> tracks;
  for (int i = 0; i < 60; ++i) {
    tracks.push_back(monoTrack(i + 1, 10.0f * (i % 10), 10.0f * (i / 10), 60 - i));
  }
  for (int i = 0; i < 5; ++i) tracks.push_back(stereoTrack(100 + i, 200.0f + 10 * i, 300, 1));

  // Two cameras: the cap is (int)(200 * 0.25) = 50, so the 10 shortest single-camera tracks go.
  std::vector<int> kept = prune(tracks, 4, 2);
  ASSERT_EQ(kept.size(), 55u);
  for (int id = 51; id <= 60; ++id) EXPECT_EQ(std::count(kept.begin(), kept.end(), id), 0) << id;
  for (int id = 100; id < 105; ++id) EXPECT_EQ(std::count(kept.begin(), kept.end(), id), 1) << id;
  for (const Feature& removed : coverage.removed) {
    EXPECT_EQ(removed.status[0], Status::CULLED);
    EXPECT_EQ(removed.status[1], Status::CULLED);
  }

  // One camera, or single-camera tracks not allowed: no cap.
  EXPECT_EQ(prune(tracks, 4, 1).size(), 65u);
  parameters.tracker.allowMonoTracks = false;
  EXPECT_EQ(prune(tracks, 4, 2).size(), 65u);

  // The cap follows the parameters: (int)(100 * 0.5) = 50 again, (int)(10 * 0.35) = 3.
  parameters.tracker.allowMonoTracks = true;
  parameters.tracker.maxFeaturesPerImage = 100;
  parameters.tracker.maxMonoTrackFraction = 0.5f;
  EXPECT_EQ(prune(tracks, 4, 2).size(), 55u);
  parameters.tracker.maxFeaturesPerImage = 10;
  parameters.tracker.maxMonoTrackFraction = 0.35f;
  EXPECT_EQ(prune(tracks, 4, 2), std::vector<int>({1, 2, 3, 100, 101, 102, 103, 104}));
}

TEST_F(PruneTest, InvalidTracksAreErasedInOrderAndEveryErasedTrackClosesItsCoverage) {
  std::vector<Feature> tracks = {monoTrack(1, 10, 10),       monoTrack(2, 50, 10),
                                 monoTrack(3, 90, 10, 1),    monoTrack(4, 130, 10),
                                 monoTrack(5, 90.5f, 10, 4), monoTrack(6, 170, 10)};
  tracks[1].status[0] = Status::LOST;
  tracks[3].status = {Status::OUTLIER, Status::OUTLIER};
  tracks[5].status[0] = Status::TRACKED_UPGRADED;
  EXPECT_EQ(prune(tracks, 4), std::vector<int>({1, 5, 6}));

  // The lost, the rejected and the pruned track (3, a duplicate of the longer 5) all leave the
  // coverage; a pruned track without a second observation keeps second status 0.
  ASSERT_EQ(idsOf(coverage.removed), std::vector<int>({2, 3, 4}));
  EXPECT_EQ(coverage.removed[1].status[0], Status::CULLED);
  EXPECT_EQ(coverage.removed[1].status[1], Status::NONE);
  EXPECT_EQ(coverage.times, std::vector<double>(3, 7.5));

  // Without a coverage nothing is reported, and an empty list stays empty.
  std::vector<Feature> more = tracks;
  tracker::pruneTracks(more, false, 4, nullptr, 1, parameters, 0.0, scratch);
  EXPECT_EQ(idsOf(more), std::vector<int>({1, 5, 6}));
  EXPECT_TRUE(prune({}, 4).empty());
}

TEST(ShuffleTest, DrawsOncePerSwapAndIsReproducible) {
  std::vector<Feature> tracks;
  for (int i = 0; i < 50; ++i) tracks.push_back(monoTrack(i, 0, 0));

  std::mt19937 rng(3);
  std::mt19937 same(3);
  std::vector<Feature> first = tracks;
  std::vector<Feature> second = tracks;
  tracker::shuffleTrackCandidates(first, rng);
  tracker::shuffleTrackCandidates(second, same);
  EXPECT_EQ(idsOf(first), idsOf(second));
  EXPECT_NE(idsOf(first), idsOf(tracks));
  std::vector<int> sorted = idsOf(first);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, idsOf(tracks));

  // 49 draws for 50 records; the last swap uses the first draw: j = r mod 50.
  std::mt19937 reference(3);
  const std::uint32_t firstDraw = reference();
  reference.discard(48);
  EXPECT_EQ(rng, reference);
  EXPECT_EQ(first.back().id, static_cast<int>(firstDraw % 50));

  // One record or none: unchanged, nothing drawn.
  for (std::size_t count : {0u, 1u}) {
    std::vector<Feature> few(tracks.begin(), tracks.begin() + count);
    const std::mt19937 before = rng;
    tracker::shuffleTrackCandidates(few, rng);
    EXPECT_EQ(rng, before);
    EXPECT_EQ(few.size(), count);
  }
}

}  // namespace
