// The moving EuRoC segment (a hand-carried flight that starts while moving, then rests; Leica
// prism positions as ground truth) through the public API as euroc_run feeds it, with the defaults
// and with config/euroc.yaml or config/euroc_slam_odometry.yaml, judged as euroc_run judges it: the
// prism positions after a position and yaw alignment, the Leica clock shifted by 0.14 s.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shared_data.h"
#include "tools/runner/draws.h"
#include "tools/runner/euroc_runner.h"
#include "tools/runner/run_configuration.h"
#include "tools/runner/run_figures.h"

namespace {

constexpr char kSegment[] = "euroc-mh01-segment";
constexpr unsigned kSeeds = 8;
// Runs at a time over the draws; a run's result does not depend on it.
constexpr unsigned kJobs = 2;

// The defaults, config/euroc.yaml (the filter modes and the mono SLAM-based odometry) or
// config/euroc_slam_odometry.yaml (the stereo SLAM-based odometry).
enum class Configuration { DEFAULTS, EUROC, EUROC_SLAM_ODOMETRY };

// The configuration's file in config/, none for the defaults.
const char* fileOf(Configuration configuration) {
  switch (configuration) {
    case Configuration::DEFAULTS:
      return nullptr;
    case Configuration::EUROC:
      return "euroc.yaml";
    case Configuration::EUROC_SLAM_ODOMETRY:
      return "euroc_slam_odometry.yaml";
  }
  return nullptr;
}

std::string nameOf(Configuration configuration) {
  const char* file = fileOf(configuration);
  return file == nullptr ? "defaults" : std::string("config/") + file;
}

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(Configuration configuration, std::ostream* os) { *os << nameOf(configuration); }

// The segment run as euroc_run runs it, with `overrides` on top of the configuration.
euroc::RunOptions segmentOptions(Configuration configuration, const euroc::Overrides& overrides) {
  const std::string folder = test_support::sharedDataPath(kSegment);
  euroc::RunOptions options;
  options.dataset = folder;
  options.calibrationJson = euroc::readText(folder + "/calibration.json");
  const char* file = fileOf(configuration);
  const std::string yaml =
      file == nullptr ? "" : euroc::readText(std::string(QUORLIS_CONFIG_DIR) + "/" + file);
  options.configurationYaml = euroc::runConfiguration(yaml, overrides, false);
  return options;
}

euroc::RunFigures figuresOf(const euroc::RunResult& run) {
  return euroc::figuresOf(run, euroc::accuracyOf(run, test_support::sharedDataPath(kSegment)));
}

// One run from the segment's first frame or `startSeconds` later.
euroc::RunFigures flightFigures(Configuration configuration, double startSeconds,
                                const euroc::Overrides& overrides) {
  euroc::RunOptions options = segmentOptions(configuration, overrides);
  options.frames.startCut = startSeconds;
  return figuresOf(euroc::run(options));
}

// The runs of seeds 0 to `seedCount` - 1 from `startSeconds` after the segment's first frame, in
// seed order.
std::vector<euroc::RunFigures> seedFigures(Configuration configuration, double startSeconds,
                                           const euroc::Overrides& overrides,
                                           unsigned seedCount = kSeeds) {
  std::vector<unsigned> seeds;
  for (unsigned seed = 0; seed < seedCount; ++seed) seeds.push_back(seed);
  std::vector<euroc::RunFigures> figures;
  for (const euroc::RunResult& run :
       euroc::runDraws(segmentOptions(configuration, overrides),
                       euroc::drawsOver(seeds, {startSeconds}), kJobs)) {
    figures.push_back(figuresOf(run));
  }
  return figures;
}

// The RMS error from `from` to `to` seconds after the first frame, from the run's windows that lie
// within that stretch.
double rmsBetween(const euroc::RunFigures& figures, double from, double to) {
  double squares = 0.0;
  std::size_t count = 0;
  for (const euroc::ErrorWindow& window : figures.windows) {
    // The windows' bounds come back from times after the first frame: not exact.
    constexpr double kSlack = 1e-9;
    if (window.start < from - kSlack || window.end > to + kSlack || window.count == 0) continue;
    squares += window.rms * window.rms * static_cast<double>(window.count);
    count += window.count;
  }
  return count > 0 ? std::sqrt(squares / static_cast<double>(count)) : NAN;
}

const euroc::Overrides kMonoFilter = {{"useStereo", "false"}};
const euroc::Overrides kMonoSlamOdometry = {{"useStereo", "false"}, {"useSlamOdometry", "true"}};

// A case on the segment, skipped where the shared data is missing.
template <typename Param>
class SegmentTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA(kSegment); }
};

using RealFlight = SegmentTest<Configuration>;

// The first second, when the filter starts without knowing that the device moves at 0.6 m/s: the
// stereo initialiser's measurements stand on its reference frame's trail pose, and the start-up
// zero-velocity prior waits for a view at rest. With the prior holding the device still for its
// two seconds the RMS error over the first second was 43 mm with the defaults and 34 mm with the
// configuration (63 and 81 mm with the initialiser's poses taken as absolute as well).
TEST_P(RealFlight, FirstSecondOfAStartWhileMoving) {
  const euroc::RunFigures figures = flightFigures(GetParam(), 0, {});
  const double firstSecond = rmsBetween(figures, 0.0, 1.0);
  std::printf("segment stereo, %s: ATE %.4f m, first second %.4f m\n", nameOf(GetParam()).c_str(),
              figures.ate, firstSecond);
  EXPECT_LT(firstSecond, 0.028);
}

// SLAM behind the filter: its results reach the filter only through the coupling switches, which
// both configurations leave off, so the run tracks from the same frame and stays as close to the
// flight as the filter alone. Over seeds 0-7 the filter with SLAM was within 1.2 mm of the filter
// alone on every seed (means 13.8 / 14.2 mm with the defaults, 14.2 / 14.2 mm with the
// configuration). With a coupling switch on, the output waits for SLAM's map to be ready (at most
// slamReadyTimeout), and on this flight it is ready only 1.8-2.8 s after the first frame.
TEST_P(RealFlight, SlamBehindTheFilterIsNoWorse) {
  const euroc::RunFigures filter = flightFigures(GetParam(), 0, {});
  const euroc::RunFigures slam = flightFigures(GetParam(), 0, {{"useSlam", "true"}});
  std::printf("segment stereo, %s: ATE %.4f m, with SLAM %.4f m\n", nameOf(GetParam()).c_str(),
              filter.ate, slam.ate);
  EXPECT_NEAR(slam.firstTracking, filter.firstTracking, 1e-6);
  EXPECT_LT(slam.ate, 1.05 * filter.ate);
}

// Mono on cam0, the filter and the SLAM-based odometry: within 15 mm and tracking to the end.
TEST_P(RealFlight, MonoHoldsTheFlight) {
  const struct {
    const char* mode;
    const euroc::Overrides& overrides;
  } modes[] = {{"mono filter", kMonoFilter}, {"mono useSlamOdometry", kMonoSlamOdometry}};
  for (const auto& mode : modes) {
    const euroc::RunFigures figures = flightFigures(GetParam(), 0, mode.overrides);
    std::printf("segment %s, %s: ATE %.4f m over %zu frames\n", mode.mode,
                nameOf(GetParam()).c_str(), figures.ate, figures.compared);
    EXPECT_TRUE(figures.trackingAtEnd) << mode.mode;
    EXPECT_LE(figures.ate, 0.015) << mode.mode;
  }
}

// Over the draws (`randomSeed` 0-7), from the segment's first frame and 1, 2 and 3 s later. A
// parameter is the start in seconds.
class RealFlightDraws : public SegmentTest<int> {
 protected:
  static std::vector<euroc::RunFigures> draws(const euroc::Overrides& overrides) {
    return seedFigures(Configuration::DEFAULTS, GetParam(), overrides);
  }
};

// The defaults. What the segment's ATE cost was one swing in the first second, single frames
// jumping by up to 10 cm between 0.6 and 0.7 s when the first visual updates moved the gyroscope
// bias (the rig's 80 mrad/s, which the default prior claims known to 0.1 mrad/s) and the pose with
// it. With the stereo initialiser handing over the bias its poses show: mean ATE 14.2 -> 8.8 mm,
// worst 19.7 -> 9.1 mm, the error in 0.5-1.0 s 20-75 -> 19-23 mm. From 2 s one draw still swung by
// 28.5 mm in 0.5-1.0 s: the first visual update after the initialiser's ten pose measurements met
// a trail that those measurements alone had built, and a single track (2.3 px RMS off, inside the
// 2.5 px gate, applied at 0.05 px) turned the tilt by 123 mrad and the velocity by 0.44 m/s. With
// the visual update from the first frame and the initialiser's measurement after it, the 0.5-1.0 s
// error is at most 24.2 mm on every start and seed (means over the starts 8.8 / 9.5 / 6.0 / 5.2 ->
// 9.5 / 9.4 / 5.7 / 5.5 mm, worst 10.8 mm).
TEST_P(RealFlightDraws, StereoStartHoldsOnEverySeed) {
  const std::vector<euroc::RunFigures> runs = draws({});
  for (std::size_t seed = 0; seed < runs.size(); ++seed) {
    const double swing = rmsBetween(runs[seed], 0.5, 1.0);
    std::printf("stereo from %d s, defaults, seed %zu: ATE %.4f m, 0.5-1.0 s %.4f m\n", GetParam(),
                seed, runs[seed].ate, swing);
    EXPECT_LE(swing, 0.025) << "seed " << seed;
  }
  const euroc::FiguresSummary summary = euroc::summarize(runs);
  EXPECT_LE(summary.meanAte, 0.010);
  EXPECT_LE(summary.worstAte, 0.013);
}

// Mono, the defaults: within 10 mm on average, TRACKING to the end on every seed, and never
// TRACKING more than 0.1 m off. From 1 s in, seeds 0-2 were 0.68, 0.93 and 0.31 m off while
// reporting TRACKING: their start was taken for one at rest after 80 frames of failed alignments.
TEST_P(RealFlightDraws, MonoHoldsTheFlightOnEverySeed) {
  const std::vector<euroc::RunFigures> runs = draws(kMonoFilter);
  for (std::size_t seed = 0; seed < runs.size(); ++seed) {
    const euroc::RunFigures& run = runs[seed];
    ASSERT_TRUE(run.problem.empty()) << "seed " << seed << ": " << run.problem;
    std::printf("mono from %d s, defaults, seed %zu: ATE %.4f m, largest error %.4f m\n",
                GetParam(), seed, run.ate, run.largestTrackedError);
    EXPECT_TRUE(run.trackingAtEnd) << "seed " << seed;
    EXPECT_LE(run.largestTrackedError, 0.1) << "seed " << seed;
  }
  EXPECT_LE(euroc::summarize(runs).meanAte, 0.010);
}

// SLAM behind the stereo filter, with the default coupling switches: on average within 0.5 mm of
// the filter alone over the same draws, or better.
TEST_P(RealFlightDraws, SlamBehindTheFilterCostsNoAccuracy) {
  const std::vector<euroc::RunFigures> alone = draws({});
  const std::vector<euroc::RunFigures> behind = draws({{"useSlam", "true"}});
  for (std::size_t seed = 0; seed < alone.size(); ++seed) {
    std::printf("stereo from %d s, defaults, seed %zu: ATE %.4f m alone, %.4f m with SLAM\n",
                GetParam(), seed, alone[seed].ate, behind[seed].ate);
  }
  EXPECT_LE(euroc::summarize(behind).meanAte, euroc::summarize(alone).meanAte + 0.0005);
}

INSTANTIATE_TEST_SUITE_P(Starts, RealFlightDraws, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("FirstFrame")
                                                  : "After" + std::to_string(info.param) + "s";
                         });

struct CutRun {
  const char* mode;
  const euroc::Overrides* overrides;
  unsigned seed;
};

void PrintTo(const CutRun& run, std::ostream* out) { *out << run.mode << ", seed " << run.seed; }

using RealFlightFromOneSecondIn = SegmentTest<CutRun>;

// Mono from 1 s into the segment, on the draws that went wrong: none of the first windows' own
// starts found their alignment, which then fitted worse as its window grew, until the start was
// taken for one at rest after 80 frames, at 4 s into the cut while still moving; the filter then
// reported TRACKING 0.68, 0.93 and 0.31 m off (seeds 0-2), the SLAM-based odometry tracked from
// 4 s on. Carried from window to window, the alignment starts them both in the first second.
TEST_P(RealFlightFromOneSecondIn, MonoStartsInTheFirstSecondAndHoldsTheFlight) {
  const CutRun& c = GetParam();
  euroc::Overrides overrides = *c.overrides;
  overrides.emplace_back("randomSeed", std::to_string(c.seed));
  const euroc::RunFigures run = flightFigures(Configuration::DEFAULTS, 1.0, overrides);
  std::printf(
      "from 1 s, %s, seed %u: tracking %.2f s after the first frame, ATE %.4f m, worst "
      "%.4f m\n",
      c.mode, c.seed, run.firstTracking, run.ate, run.largestTrackedError);
  EXPECT_LT(run.firstTracking, 1.0);
  EXPECT_TRUE(run.trackingAtEnd);
  EXPECT_LT(run.ate, 0.010);
  EXPECT_LT(run.largestTrackedError, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Draws, RealFlightFromOneSecondIn,
                         ::testing::Values(CutRun{"mono filter", &kMonoFilter, 0},
                                           CutRun{"mono filter", &kMonoFilter, 1},
                                           CutRun{"mono filter", &kMonoFilter, 2},
                                           CutRun{"mono useSlamOdometry", &kMonoSlamOdometry, 0}),
                         [](const ::testing::TestParamInfo<CutRun>& info) {
                           return std::string(info.param.overrides == &kMonoFilter
                                                  ? "Filter"
                                                  : "SlamOdometry") +
                                  "Seed" + std::to_string(info.param.seed);
                         });

const euroc::Overrides kStereoFilter = {};
const euroc::Overrides kRectifiedPairs = {{"undistortEnabled", "true"}, {"rectifyFrames", "true"}};

struct StartDraw {
  const char* name;
  const euroc::Overrides* overrides;
  unsigned seed;
  double startSeconds;
};

void PrintTo(const StartDraw& draw, std::ostream* out) { *out << draw.name; }

using RealFlightStereoStart = SegmentTest<StartDraw>;

// The stereo starts that went wrong, one draw each. Their first visual update, one track at a
// time, took a track inside the outlier gate that moved the state the stereo initialiser's poses
// had built by many times its spread; the near tracks then failed against the moved state and
// were rejected for good, and the filter reported TRACKING with the wrong motion: ATE 118 mm, up
// to 322 mm off, on rectified pairs with seed 3; 647 mm, up to 1.9 m off, with the defaults and
// seed 17; 3.9 m, up to 12.8 m off, from 1 s in with seed 20. The first update stacks its tracks.
TEST_P(RealFlightStereoStart, FirstVisualUpdateKeepsTheStart) {
  const StartDraw& draw = GetParam();
  euroc::Overrides overrides = *draw.overrides;
  overrides.emplace_back("randomSeed", std::to_string(draw.seed));
  const euroc::RunFigures run =
      flightFigures(Configuration::DEFAULTS, draw.startSeconds, overrides);
  std::printf("%s: ATE %.4f m, largest error while TRACKING %.4f m\n", draw.name, run.ate,
              run.largestTrackedError);
  EXPECT_TRUE(run.trackingAtEnd);
  EXPECT_LT(run.ate, 0.015);
  EXPECT_LT(run.largestTrackedError, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Draws, RealFlightStereoStart,
    ::testing::Values(StartDraw{"RectifiedPairsSeed3", &kRectifiedPairs, 3, 0.0},
                      StartDraw{"DefaultsSeed17", &kStereoFilter, 17, 0.0},
                      StartDraw{"DefaultsSeed20From1s", &kStereoFilter, 20, 1.0}),
    [](const ::testing::TestParamInfo<StartDraw>& info) { return std::string(info.param.name); });

const euroc::Overrides kStereoSlamOdometry = {{"useSlamOdometry", "true"}};

// The SLAM-based odometry with the configuration file meant for it, against the filter of the same
// camera with config/euroc.yaml and against itself with the defaults.
struct SlamOdometryBars {
  const char* name;
  const euroc::Overrides* mode;
  Configuration itsFile;
  const euroc::Overrides* filter;
  int startSeconds;
};

void PrintTo(const SlamOdometryBars& bars, std::ostream* out) { *out << bars.name; }

using RealFlightSlamOdometry = SegmentTest<SlamOdometryBars>;

// Seeds 0 and 1, the first two rather than chosen ones, from the first frame and from 3 s in: six
// runs a case. From the first frame the mapper fell furthest behind when it read only the filter's
// entries of config/euroc.yaml (over seeds 0-7 stereo 12.85 mm against the stereo filter's 8.15,
// mono 9.55 against 7.67), and there its file must keep it level with the filter; 3 s in is the
// latest start.
// Cuts 1 and 2 are left to the full sweep (make config-draws): at 1 s the mono filter's seeds 0-3
// are its best (5.4-6.0 mm, seeds 6-7 7.9 and 10.0), which would put a few draws 0.4-1.1 mm over a
// bar that eight meet by 0.2, and at 2 s the margins are 0.3-0.5 mm. On seeds 0-1, mm, with its
// file / the filter with config/euroc.yaml / the defaults: stereo 8.08 / 8.20 / 9.43 from the first
// frame, 3.79 / 4.36 / 4.34 from 3 s; mono 7.92 / 8.14 / 7.97 and 4.14 / 7.81 / 6.22. Over seeds
// 0-7 the mono mapper's margin from the first frame is only 0.13 mm against the filter (8.04
// against 7.67 + 0.5, seeds 4-7 are where it falls behind) and 0.51 against the defaults (8.05); on
// two draws the mean of a difference that spreads by about 0.6 mm per seed moves by about 0.4 mm.
TEST_P(RealFlightSlamOdometry, WithItsFileLevelWithTheFilterAndTheDefaults) {
  constexpr unsigned kFewSeeds = 2;
  constexpr double kMm = 1000.0;
  const SlamOdometryBars& bars = GetParam();
  const std::vector<euroc::RunFigures> own =
      seedFigures(bars.itsFile, bars.startSeconds, *bars.mode, kFewSeeds);
  const std::vector<euroc::RunFigures> filter =
      seedFigures(Configuration::EUROC, bars.startSeconds, *bars.filter, kFewSeeds);
  const std::vector<euroc::RunFigures> defaults =
      seedFigures(Configuration::DEFAULTS, bars.startSeconds, *bars.mode, kFewSeeds);
  for (std::size_t seed = 0; seed < own.size(); ++seed) {
    const euroc::RunFigures& run = own[seed];
    ASSERT_TRUE(run.problem.empty()) << "seed " << seed << ": " << run.problem;
    std::printf(
        "%s, seed %zu: ATE %.2f mm with %s (largest TRACKING error %.1f mm), the filter %.2f mm, "
        "the defaults %.2f mm\n",
        bars.name, seed, kMm * run.ate, nameOf(bars.itsFile).c_str(), kMm * run.largestTrackedError,
        kMm * filter[seed].ate, kMm * defaults[seed].ate);
    EXPECT_TRUE(run.trackingAtEnd) << "seed " << seed;
    EXPECT_LE(run.largestTrackedError, 0.1) << "seed " << seed;
  }
  const double ownMean = euroc::summarize(own).meanAte;
  const double filterMean = euroc::summarize(filter).meanAte;
  const double defaultsMean = euroc::summarize(defaults).meanAte;
  std::printf("%s, mean: %.2f mm, the filter %.2f mm, the defaults %.2f mm\n", bars.name,
              kMm * ownMean, kMm * filterMean, kMm * defaultsMean);
  EXPECT_LE(ownMean, filterMean + 0.0005);
  EXPECT_LE(ownMean, defaultsMean + 0.0005);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RealFlightSlamOdometry,
    ::testing::Values(SlamOdometryBars{"StereoFirstFrame", &kStereoSlamOdometry,
                                       Configuration::EUROC_SLAM_ODOMETRY, &kStereoFilter, 0},
                      SlamOdometryBars{"StereoAfter3s", &kStereoSlamOdometry,
                                       Configuration::EUROC_SLAM_ODOMETRY, &kStereoFilter, 3},
                      SlamOdometryBars{"MonoFirstFrame", &kMonoSlamOdometry, Configuration::EUROC,
                                       &kMonoFilter, 0},
                      SlamOdometryBars{"MonoAfter3s", &kMonoSlamOdometry, Configuration::EUROC,
                                       &kMonoFilter, 3}),
    [](const ::testing::TestParamInfo<SlamOdometryBars>& info) {
      return std::string(info.param.name);
    });

INSTANTIATE_TEST_SUITE_P(Configurations, RealFlight,
                         ::testing::Values(Configuration::DEFAULTS, Configuration::EUROC),
                         [](const ::testing::TestParamInfo<Configuration>& info) {
                           return info.param == Configuration::DEFAULTS ? "Defaults" : "Euroc";
                         });

}  // namespace
