// Map reuse on the real recordings through the public API, as euroc_run runs it: a run with SLAM
// saves its map, the next run loads it (fixedMap) and relocalises in it. Judged by SLAM's first
// ready result, the key frames of the mapper outputs and, on the moving segment, the positions
// from that result on in the saving run's alignment to the prism track (not aligned again). The
// segment's first 5 s are its frames 0-99, its last 5 s (at rest where the first end) 100-199.
// SLAM's results are taken at their due frame (nonBlockingSlamResults: false), so that the
// readiness is counted in frames, not in the speed of the machine.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tools/runner/euroc_runner.h"
#include "tools/runner/run_configuration.h"
#include "tools/runner/trajectory_error.h"

namespace {

constexpr char kSegment[] = "euroc-mh01-segment";
constexpr char kExcerpt[] = "euroc-v101-excerpt";
constexpr double kFrameSeconds = 0.05;
// The random seeds a case is judged over: 0 to kSeeds - 1.
constexpr unsigned kSeeds = 8;

// Frames of a shared recording.
struct Recording {
  const char* folder;
  euroc::FrameRange frames;
  const char* name;
};

const Recording kFirstHalf{kSegment, {0, 99}, "segment frames 0-99"};
const Recording kSecondHalf{kSegment, {100, euroc::FrameRange().last}, "segment frames 100-199"};
const Recording kLaterAtRest{kSegment, {120, euroc::FrameRange().last}, "segment frames 120-199"};
const Recording kWholeSegment{kSegment, {}, "segment"};
const Recording kWholeExcerpt{kExcerpt, {}, "excerpt"};

// SLAM behind the filter, every key frame kept in the saved map, results at their due frame.
constexpr char kSlam[] = "useSlam: true\ndropNewestKeyFrames: 0\nnonBlockingSlamResults: false\n";

const test_support::TemporaryDirectory& mapFolder() {
  static const test_support::TemporaryDirectory folder;
  return folder;
}

enum class Configuration { DEFAULTS, EUROC };

std::string yamlOf(Configuration configuration) {
  return configuration == Configuration::EUROC
             ? euroc::readText(std::string(QUORLIS_CONFIG_DIR) + "/euroc.yaml")
             : "";
}

std::string mapFileOf(const Recording& recording, Configuration configuration, unsigned seed) {
  return mapFolder() /
         (std::string(recording.name) + (configuration == Configuration::EUROC ? " euroc" : "") +
          " seed " + std::to_string(seed) + ".bin");
}

std::string seedSetting(unsigned seed) { return "randomSeed: " + std::to_string(seed) + "\n"; }

// One run with a mapper callback, kept for the other cases that ask for the same.
const euroc::RunResult& runOf(const Recording& recording, Configuration configuration,
                              const std::string& settings) {
  using Key = std::tuple<std::string, std::size_t, std::size_t, Configuration, std::string>;
  static std::map<Key, std::unique_ptr<euroc::RunResult>> runs;
  std::unique_ptr<euroc::RunResult>& run = runs[{recording.folder, recording.frames.first,
                                                 recording.frames.last, configuration, settings}];
  if (!run) {
    const std::string folder = test_support::sharedDataPath(recording.folder);
    euroc::RunOptions options;
    options.dataset = folder;
    options.frames = recording.frames;
    options.calibrationJson = euroc::readText(folder + "/calibration.json");
    options.configurationYaml =
        euroc::runConfiguration(yamlOf(configuration), {}, false) + settings;
    options.recordMap = true;
    run = std::make_unique<euroc::RunResult>(euroc::run(options));
  }
  return *run;
}

const euroc::RunResult& savingRun(const Recording& recording, Configuration configuration,
                                  unsigned seed = 0) {
  return runOf(recording, configuration,
               std::string(kSlam) + seedSetting(seed) +
                   "mapSavePath: " + mapFileOf(recording, configuration, seed) + "\n");
}

// The run of `loaded` on the map `saved` left with the same seed; `settings` are added.
const euroc::RunResult& loadingRun(const Recording& saved, const Recording& loaded,
                                   Configuration configuration, const std::string& settings = "",
                                   unsigned seed = 0) {
  savingRun(saved, configuration, seed);
  return runOf(loaded, configuration,
               std::string(kSlam) + seedSetting(seed) + "mapLoadPath: " +
                   mapFileOf(saved, configuration, seed) + "\nfixedMap: true\n" + settings);
}

// Seconds from the run's first frame to SLAM's first ready result; NaN when never ready.
double readyAfter(const euroc::RunResult& run) {
  return run.slam.firstReadyTime - run.frameTimes.front();
}

// The time of the first output with the status; NaN when none has it.
double firstWith(const euroc::RunResult& run, quorlis::TrackingStatus status) {
  for (const euroc::StatusChange& change : euroc::statusTimeline(run)) {
    if (change.status == status) return change.time;
  }
  return NAN;
}

euroc::PrismTrack segmentTrack() {
  return euroc::readPrismTrack(euroc::prismTrackFolder(test_support::sharedDataPath(kSegment)));
}

// A run's error from `from` seconds on (from SLAM's first ready result without it) in the saving
// run's alignment.
euroc::TrajectoryError errorInSavingAlignment(const euroc::RunResult& saving,
                                              const euroc::RunResult& run, double from = NAN) {
  const euroc::PrismTrack track = segmentTrack();
  const Eigen::Matrix4d alignment = euroc::alignedPrismError(saving, track).alignment;
  return euroc::prismErrorInAlignment(run, track, alignment,
                                      std::isnan(from) ? run.slam.firstReadyTime : from);
}

struct MapCase {
  Recording saved;
  Recording loaded;
};

void PrintTo(const MapCase& c, std::ostream* out) {
  *out << c.saved.name << " saved, " << c.loaded.name << " loaded";
}

// A map case with each random seed of the filter and the tracker (the saving and the loading run
// share it).
class RealFlightMap : public ::testing::TestWithParam<std::tuple<MapCase, unsigned>> {
 protected:
  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA(std::get<0>(GetParam()).saved.folder);
    QUORLIS_REQUIRE_SHARED_DATA(std::get<0>(GetParam()).loaded.folder);
  }
};

// The loaded map relocalises the first key frame SLAM is given (its result is due 12 frames
// later, 0.7 s after the first frame), and every mapper output holds the saved key frames and
// their map points besides the run's own. The saved key frames' times are those of the same
// recording, which the loop-candidate time gap took for the run's own recent past: every vote
// was refused, and SLAM was never ready. And a map thinned of its early key frames' weakly
// observed points placed the first 5 s on their own map only at the fourth key frame, 1.9 s in.
// Two runs of the segment's 100 frames (or the excerpt's) per case and seed.
TEST_P(RealFlightMap, TheLoadedMapIsReadyWithinASecondAndInEveryMapperOutput) {
  const auto& [c, seed] = GetParam();
  const euroc::RunResult& saving = savingRun(c.saved, Configuration::DEFAULTS, seed);
  const euroc::RunResult& loading =
      loadingRun(c.saved, c.loaded, Configuration::DEFAULTS, "", seed);
  ASSERT_FALSE(saving.map.keyFrames.empty());
  ASSERT_FALSE(loading.map.keyFrames.empty());
  const std::size_t savedKeyFrames = saving.map.keyFrames.back();
  std::printf("%s saved (%zu key frames, %zu map points), %s loaded, seed %u: ready after %.2f s\n",
              c.saved.name, savedKeyFrames, saving.map.mapPoints, c.loaded.name, seed,
              readyAfter(loading));
  EXPECT_LE(readyAfter(loading), 1.0);
  EXPECT_GE(*std::min_element(loading.map.keyFrames.begin(), loading.map.keyFrames.end()),
            savedKeyFrames);
  EXPECT_GE(loading.map.mapPoints, saving.map.mapPoints);
  EXPECT_EQ(loading.outputs.back().status, quorlis::TrackingStatus::TRACKING);
}

const char* const kCaseNames[] = {"FirstHalfAgain", "FirstHalfForTheSecond", "ExcerptAgain"};

std::string caseAndSeedName(const ::testing::TestParamInfo<std::tuple<MapCase, unsigned>>& info) {
  return std::string(kCaseNames[info.index / kSeeds]) + "Seed" +
         std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(SavedAndLoaded, RealFlightMap,
                         ::testing::Combine(::testing::Values(MapCase{kFirstHalf, kFirstHalf},
                                                              MapCase{kFirstHalf, kSecondHalf},
                                                              MapCase{kWholeExcerpt,
                                                                      kWholeExcerpt}),
                                            ::testing::Range(0u, kSeeds)),
                         caseAndSeedName);

// The segment's map loaded for the segment again and for its second half, with a seed.
class RealFlightMapAccuracy : public ::testing::TestWithParam<std::tuple<MapCase, unsigned>> {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA(kSegment); }
};

// The loaded run continues the saving run's coordinates: from SLAM's first ready result on, its
// positions in the saving run's alignment to the prism track, with SLAM behind the filter and with
// the filter coupled to it (useSlamMapPoints), whose outputs wait for SLAM and so come from that
// result on; with the defaults and with config/euroc.yaml. The saved map stands where the saving
// run's outputs put its last key frame; before, it stood where SLAM had it, up to the outputs'
// 5 cm tie off them with the defaults, and the last 5 s came 1.4-3.4 cm off (mean 2.6). Three runs
// of 100 frames per case, configuration and seed.
TEST_P(RealFlightMapAccuracy, TheLoadedRunContinuesTheSavingRunsCoordinates) {
  const auto& [c, seed] = GetParam();
  const bool sameFrames = c.loaded.frames.first == c.saved.frames.first;
  for (const Configuration configuration : {Configuration::DEFAULTS, Configuration::EUROC}) {
    const char* const configurationName =
        configuration == Configuration::EUROC ? "config/euroc.yaml" : "defaults";
    SCOPED_TRACE(configurationName);
    const euroc::RunResult& saving = savingRun(c.saved, configuration, seed);
    const struct {
      const char* coupling;
      const char* settings;
    } couplings[] = {{"SLAM behind the filter", ""},
                     {"useSlamMapPoints", "useSlamMapPoints: true\n"}};
    for (const auto& coupling : couplings) {
      SCOPED_TRACE(coupling.coupling);
      const euroc::RunResult& loading =
          loadingRun(c.saved, c.loaded, configuration, coupling.settings, seed);
      const euroc::TrajectoryError error = errorInSavingAlignment(saving, loading);
      std::printf(
          "%s saved, %s loaded, seed %u, %s, %s: ready after %.2f s, first TRACKING after %.2f s, "
          "RMSE %.4f m over %zu frames in the saving run's alignment\n",
          c.saved.name, c.loaded.name, seed, configurationName, coupling.coupling,
          readyAfter(loading),
          firstWith(loading, quorlis::TrackingStatus::TRACKING) - loading.frameTimes.front(),
          error.rmse, error.errors.size());
      if (sameFrames) {
        std::printf("  the saving run over those frames: RMSE %.4f m\n",
                    errorInSavingAlignment(saving, saving, loading.slam.firstReadyTime).rmse);
      }
      EXPECT_LE(readyAfter(loading), 1.0);
      EXPECT_LT(error.rmse, 0.02);
    }
    // Coupled, nothing is delivered before SLAM is ready.
    const euroc::RunResult& coupled =
        loadingRun(c.saved, c.loaded, configuration, "useSlamMapPoints: true\n", seed);
    EXPECT_NEAR(firstWith(coupled, quorlis::TrackingStatus::TRACKING), coupled.slam.firstReadyTime,
                kFrameSeconds + 1e-9);
  }
}

std::string seedName(const ::testing::TestParamInfo<std::tuple<MapCase, unsigned>>& info) {
  return "Seed" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(FirstHalfAgain, RealFlightMapAccuracy,
                         ::testing::Combine(::testing::Values(MapCase{kFirstHalf, kFirstHalf}),
                                            ::testing::Range(0u, kSeeds)),
                         seedName);
INSTANTIATE_TEST_SUITE_P(FirstHalfForTheSecond, RealFlightMapAccuracy,
                         ::testing::Combine(::testing::Values(MapCase{kFirstHalf, kSecondHalf}),
                                            ::testing::Range(0u, kSeeds)),
                         seedName);

// The segment's map loaded for a run that starts later, at rest where the map ends (frames 120-),
// with a seed; with the defaults and with config/euroc.yaml.
class RealFlightMapAtRest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA(kSegment); }
};

// Relocalised, the run is where the saving run's coordinates put it: its positions from SLAM's
// first ready result on, in the saving run's alignment to the prism track, within 2 cm with the
// defaults and with config/euroc.yaml (seeds 0-7: 1.3-1.9 cm and 0.7-1.0 cm). With the
// configuration, which takes the first key frame's 69-77 pairs with the map's last key frame, SLAM
// is ready 0.7 s after the first frame; with the defaults, which ask for 75, 1.1 s on seeds 0 and
// 6. Before, the pose that the whole-map search found for the resting view missed most of its own
// pairs (median 2-10 px off, against about 1 px) and was taken all the same: 13 and 33 cm off with
// the defaults (seeds 0 and 6), 40 cm with config/euroc.yaml (seed 6), TRACKING; the map was saved
// where SLAM had it, up to the defaults' 5 cm output tie off the saving run's outputs (1.4-3.2 cm
// here); and with the configuration SLAM was ready only 1.1 s after the first frame. Two runs of
// 100 frames and two of 80 per seed.
TEST_P(RealFlightMapAtRest, ALaterStartIsNotPlacedOffTheSavingRunsCoordinates) {
  const unsigned seed = GetParam();
  for (const Configuration configuration : {Configuration::DEFAULTS, Configuration::EUROC}) {
    const bool tuned = configuration == Configuration::EUROC;
    SCOPED_TRACE(tuned ? "config/euroc.yaml" : "defaults");
    const euroc::RunResult& saving = savingRun(kFirstHalf, configuration, seed);
    const euroc::RunResult& loading = loadingRun(kFirstHalf, kLaterAtRest, configuration, "", seed);
    ASSERT_FALSE(loading.outputs.empty());
    EXPECT_EQ(loading.outputs.back().status, quorlis::TrackingStatus::TRACKING);
    if (tuned) {
      EXPECT_LE(readyAfter(loading), 1.0);
    }
    ASSERT_FALSE(std::isnan(loading.slam.firstReadyTime)) << "never relocalised";
    const euroc::TrajectoryError error = errorInSavingAlignment(saving, loading);
    ASSERT_FALSE(error.errors.empty());
    std::printf(
        "seed %u, %s: ready after %.2f s, %.4f m off there, RMSE %.4f m over %zu frames in the "
        "saving run's alignment\n",
        seed, tuned ? "config/euroc.yaml" : "defaults", readyAfter(loading), error.errors.front(),
        error.rmse, error.errors.size());
    EXPECT_LT(error.rmse, 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(LaterAtRest, RealFlightMapAtRest, ::testing::Range(0u, kSeeds),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return "Seed" + std::to_string(info.param);
                         });

// The excerpt's map (the Vicon room) loaded for the segment (the Machine Hall): SLAM takes no place
// of it for this one and is never ready, and the run tracks on; with the defaults and with
// config/euroc.yaml, which takes a relocalisation on fewer pairs. SLAM behind the filter, the
// outputs track from the same frame as without a map; with the filter coupled to SLAM they wait
// for it only the bounded slamReadyTimeout, then come from the odometry alone. Before, a coupled
// run that waited for SLAM gave no output at all.
TEST(RealFlightMapOfAnotherPlace, IsNotTakenAndTheRunGoesOn) {
  QUORLIS_REQUIRE_SHARED_DATA(kSegment);
  QUORLIS_REQUIRE_SHARED_DATA(kExcerpt);
  for (const Configuration configuration : {Configuration::DEFAULTS, Configuration::EUROC}) {
    SCOPED_TRACE(configuration == Configuration::EUROC ? "config/euroc.yaml" : "defaults");
    const euroc::RunResult& alone = runOf(kWholeSegment, configuration, kSlam);
    const euroc::RunResult& behind = loadingRun(kWholeExcerpt, kWholeSegment, configuration);
    const euroc::RunResult& coupled =
        loadingRun(kWholeExcerpt, kWholeSegment, configuration, "useSlamMapPoints: true\n");
    const double tracking = firstWith(alone, quorlis::TrackingStatus::TRACKING);
    std::printf(
        "excerpt's map for the segment: first TRACKING %.2f s after the first frame behind "
        "the filter, %.2f s coupled\n",
        firstWith(behind, quorlis::TrackingStatus::TRACKING) - behind.frameTimes.front(),
        firstWith(coupled, quorlis::TrackingStatus::TRACKING) - coupled.frameTimes.front());
    for (const euroc::RunResult* run : {&behind, &coupled}) {
      EXPECT_TRUE(std::isnan(run->slam.firstReadyTime));
      EXPECT_FALSE(run->slam.ready);
      ASSERT_FALSE(run->outputs.empty());
      EXPECT_EQ(run->outputs.back().status, quorlis::TrackingStatus::TRACKING);
      EXPECT_EQ(run->outputs.back().pose.time, run->frameTimes.back());
    }
    EXPECT_EQ(firstWith(behind, quorlis::TrackingStatus::TRACKING), tracking);
    EXPECT_NEAR(firstWith(coupled, quorlis::TrackingStatus::TRACKING),
                tracking + odometry::Parameters().slam.slamReadyTimeout, kFrameSeconds + 1e-9);
  }
}

}  // namespace
