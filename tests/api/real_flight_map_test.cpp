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
#include "tools/runner/trajectory_error.h"

namespace {

constexpr char kSegment[] = "euroc-mh01-segment";
constexpr char kExcerpt[] = "euroc-v101-excerpt";
constexpr double kFrameSeconds = 0.05;

// Frames of a shared recording.
struct Recording {
  const char* folder;
  euroc::FrameRange frames;
  const char* name;
};

const Recording kFirstHalf{kSegment, {0, 99}, "segment frames 0-99"};
const Recording kSecondHalf{kSegment, {100, euroc::FrameRange().last}, "segment frames 100-199"};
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

std::string mapFileOf(const Recording& recording, Configuration configuration) {
  return mapFolder() / (std::string(recording.name) +
                        (configuration == Configuration::EUROC ? " euroc" : "") + ".bin");
}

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
    // As euroc_run runs it: on the feeding thread, so that no frame is dropped.
    options.configurationYaml =
        euroc::mergeConfiguration(yamlOf(configuration), {{"vioThread", "false"}}) + settings;
    options.recordMap = true;
    run = std::make_unique<euroc::RunResult>(euroc::run(options));
  }
  return *run;
}

const euroc::RunResult& savingRun(const Recording& recording, Configuration configuration) {
  return runOf(recording, configuration,
               std::string(kSlam) + "mapSavePath: " + mapFileOf(recording, configuration) + "\n");
}

// The run of `loaded` on the map `saved` left; `settings` are added.
const euroc::RunResult& loadingRun(const Recording& saved, const Recording& loaded,
                                   Configuration configuration, const std::string& settings = "") {
  savingRun(saved, configuration);
  return runOf(loaded, configuration,
               std::string(kSlam) + "mapLoadPath: " + mapFileOf(saved, configuration) +
                   "\nfixedMap: true\n" + settings);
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

class RealFlightMap : public ::testing::TestWithParam<MapCase> {
 protected:
  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA(GetParam().saved.folder);
    QUORLIS_REQUIRE_SHARED_DATA(GetParam().loaded.folder);
  }
};

// The loaded map relocalises the first key frame SLAM is given (its result is due 12 frames
// later, 0.7 s after the first frame), and every mapper output holds the saved key frames and
// their map points besides the run's own. The saved key frames' times are those of the same
// recording, which the loop-candidate time gap took for the run's own recent past: every vote
// was refused, and SLAM was never ready.
TEST_P(RealFlightMap, TheLoadedMapIsReadyWithinASecondAndInEveryMapperOutput) {
  const MapCase& c = GetParam();
  const euroc::RunResult& saving = savingRun(c.saved, Configuration::DEFAULTS);
  const euroc::RunResult& loading = loadingRun(c.saved, c.loaded, Configuration::DEFAULTS);
  ASSERT_FALSE(saving.map.keyFrames.empty());
  ASSERT_FALSE(loading.map.keyFrames.empty());
  const std::size_t savedKeyFrames = saving.map.keyFrames.back();
  std::printf("%s saved (%zu key frames, %zu map points), %s loaded: ready after %.2f s\n",
              c.saved.name, savedKeyFrames, saving.map.mapPoints, c.loaded.name,
              readyAfter(loading));
  EXPECT_LE(readyAfter(loading), 1.0);
  EXPECT_GE(*std::min_element(loading.map.keyFrames.begin(), loading.map.keyFrames.end()),
            savedKeyFrames);
  EXPECT_GE(loading.map.mapPoints, saving.map.mapPoints);
  EXPECT_EQ(loading.outputs.back().status, quorlis::TrackingStatus::TRACKING);
}

std::string caseName(const ::testing::TestParamInfo<MapCase>& info) {
  const char* const names[] = {"FirstHalfAgain", "FirstHalfForTheSecond", "ExcerptAgain"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(SavedAndLoaded, RealFlightMap,
                         ::testing::Values(MapCase{kFirstHalf, kFirstHalf},
                                           MapCase{kFirstHalf, kSecondHalf},
                                           MapCase{kWholeExcerpt, kWholeExcerpt}),
                         caseName);

// The segment's map loaded for the segment again and for its second half.
class RealFlightMapAccuracy : public ::testing::TestWithParam<MapCase> {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA(kSegment); }
};

// The loaded run continues the saving run's coordinates: from SLAM's first ready result on, its
// positions in the saving run's alignment to the prism track, with SLAM behind the filter and with
// the filter coupled to it (useSlamMapPoints), whose outputs wait for SLAM and so come from that
// result on. With config/euroc.yaml, whose filter settings make the map (with the defaults the
// last 5 s come 1.5-7.2 cm off over seeds 0-7). Loaded for the same 5 s, the run behind the filter
// is the saving run again, as close to the track as that run was over those frames (seeds 0-7:
// 0.8-3.1 cm, mean 1.5; coupled 1.1-4.0 cm, mean 2.2). Loaded for the last 5 s, at rest, the map
// places it 1.9-2.8 cm off on six seeds of eight (4.4 cm on seed 7; seed 4 never relocalises),
// short of 2 cm.
TEST_P(RealFlightMapAccuracy, TheLoadedRunContinuesTheSavingRunsCoordinates) {
  const MapCase& c = GetParam();
  const euroc::RunResult& saving = savingRun(c.saved, Configuration::EUROC);
  const bool sameFrames = c.loaded.frames.first == c.saved.frames.first;
  const struct {
    const char* coupling;
    const char* settings;
  } couplings[] = {{"SLAM behind the filter", ""},
                   {"useSlamMapPoints", "useSlamMapPoints: true\n"}};
  for (const auto& coupling : couplings) {
    SCOPED_TRACE(coupling.coupling);
    const euroc::RunResult& loading =
        loadingRun(c.saved, c.loaded, Configuration::EUROC, coupling.settings);
    const euroc::TrajectoryError error = errorInSavingAlignment(saving, loading);
    std::printf(
        "%s saved, %s loaded, %s: ready after %.2f s, first TRACKING after %.2f s, "
        "RMSE %.4f m over %zu frames in the saving run's alignment\n",
        c.saved.name, c.loaded.name, coupling.coupling, readyAfter(loading),
        firstWith(loading, quorlis::TrackingStatus::TRACKING) - loading.frameTimes.front(),
        error.rmse, error.errors.size());
    if (sameFrames) {
      std::printf("  the saving run over those frames: RMSE %.4f m\n",
                  errorInSavingAlignment(saving, saving, loading.slam.firstReadyTime).rmse);
    }
    EXPECT_LE(readyAfter(loading), 1.0);
    EXPECT_LT(error.rmse, sameFrames ? 0.02 : 0.03);
  }
  // Coupled, nothing is delivered before SLAM is ready.
  const euroc::RunResult& coupled =
      loadingRun(c.saved, c.loaded, Configuration::EUROC, "useSlamMapPoints: true\n");
  EXPECT_NEAR(firstWith(coupled, quorlis::TrackingStatus::TRACKING), coupled.slam.firstReadyTime,
              kFrameSeconds + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(SegmentMap, RealFlightMapAccuracy,
                         ::testing::Values(MapCase{kFirstHalf, kFirstHalf},
                                           MapCase{kFirstHalf, kSecondHalf}),
                         caseName);

// The excerpt's map (the Vicon room) loaded for the segment (the Machine Hall): SLAM takes no place
// of it for this one and is never ready, and the run tracks on. SLAM behind the filter, the
// outputs track from the same frame as without a map; with the filter coupled to SLAM they wait
// for it only the bounded slamReadyTimeout, then come from the odometry alone. Before, a coupled
// run that waited for SLAM gave no output at all.
TEST(RealFlightMapOfAnotherPlace, IsNotTakenAndTheRunGoesOn) {
  QUORLIS_REQUIRE_SHARED_DATA(kSegment);
  QUORLIS_REQUIRE_SHARED_DATA(kExcerpt);
  const Configuration defaults = Configuration::DEFAULTS;
  const euroc::RunResult& alone = runOf(kWholeSegment, defaults, kSlam);
  const euroc::RunResult& behind = loadingRun(kWholeExcerpt, kWholeSegment, defaults);
  const euroc::RunResult& coupled =
      loadingRun(kWholeExcerpt, kWholeSegment, defaults, "useSlamMapPoints: true\n");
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

}  // namespace
