// The moving EuRoC segment (a hand-carried flight that starts while moving, then rests; Leica
// prism positions as ground truth) through the public API as euroc_run feeds it, with the defaults
// and with config/euroc.yaml, judged as euroc_run judges it: the prism positions after a position
// and yaw alignment, the Leica clock shifted by 0.14 s.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shared_data.h"
#include "tools/runner/euroc_runner.h"
#include "tools/runner/trajectory_error.h"

namespace {

constexpr char kSegment[] = "euroc-mh01-segment";

enum class Configuration { DEFAULTS, EUROC };

const char* nameOf(Configuration configuration) {
  return configuration == Configuration::DEFAULTS ? "defaults" : "config/euroc.yaml";
}

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(Configuration configuration, std::ostream* os) { *os << nameOf(configuration); }

// One run of the segment from its first frame or `startSeconds` later, kept for the other cases
// that ask for the same.
const euroc::RunResult& flightRun(Configuration configuration, int startSeconds,
                                  const std::string& settings) {
  static std::map<std::tuple<Configuration, int, std::string>, std::unique_ptr<euroc::RunResult>>
      runs;
  std::unique_ptr<euroc::RunResult>& run = runs[{configuration, startSeconds, settings}];
  if (!run) {
    const std::string folder = test_support::sharedDataPath(kSegment);
    euroc::RunOptions options;
    options.dataset = folder;
    options.frames.startCut = startSeconds;
    options.calibrationJson = euroc::readText(folder + "/calibration.json");
    const std::string yaml = configuration == Configuration::EUROC
                                 ? euroc::readText(std::string(QUORLIS_CONFIG_DIR) + "/euroc.yaml")
                                 : "";
    // As euroc_run runs it: on the feeding thread, so that no frame is dropped.
    options.configurationYaml =
        euroc::mergeConfiguration(yaml, {{"vioThread", "false"}}) + settings;
    run = std::make_unique<euroc::RunResult>(euroc::run(options));
  }
  return *run;
}

const euroc::RunResult& segmentRun(Configuration configuration, const std::string& settings) {
  return flightRun(configuration, 0, settings);
}

euroc::TrajectoryError prismError(const euroc::RunResult& run) {
  const std::string folder = test_support::sharedDataPath(kSegment);
  return euroc::alignedPrismError(run, euroc::readPrismTrack(euroc::prismTrackFolder(folder)));
}

// The RMS of the errors from `from` to `to` seconds after the first frame.
double rmsBetween(const euroc::RunResult& run, const euroc::TrajectoryError& error, double from,
                  double to) {
  double squares = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < error.times.size(); ++i) {
    const double t = error.times[i] - run.frameTimes.front();
    if (t < from || t >= to) continue;
    squares += error.errors[i] * error.errors[i];
    ++count;
  }
  return count > 0 ? std::sqrt(squares / static_cast<double>(count)) : NAN;
}

class RealFlight : public ::testing::TestWithParam<Configuration> {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA(kSegment); }
};

// The first second, when the filter starts without knowing that the device moves at 0.6 m/s: the
// stereo initialiser's measurements stand on its reference frame's trail pose, and the start-up
// zero-velocity prior waits for a view at rest. With the prior holding the device still for its
// two seconds the RMS error over the first second was 43 mm with the defaults and 34 mm with the
// configuration (63 and 81 mm with the initialiser's poses taken as absolute as well).
TEST_P(RealFlight, FirstSecondOfAStartWhileMoving) {
  const euroc::RunResult& run = segmentRun(GetParam(), "");
  const euroc::TrajectoryError error = prismError(run);
  const double firstSecond = rmsBetween(run, error, 0.0, 1.0);
  std::printf("segment stereo, %s: ATE %.4f m, first second %.4f m\n", nameOf(GetParam()),
              error.rmse, firstSecond);
  EXPECT_LT(firstSecond, 0.028);
}

// The time of the first TRACKING output; NaN when none tracked.
double firstTracking(const euroc::RunResult& run) {
  for (const euroc::StatusChange& change : euroc::statusTimeline(run)) {
    if (change.status == quorlis::TrackingStatus::TRACKING) return change.time;
  }
  return NAN;
}

// SLAM behind the filter: its results reach the filter only through the coupling switches, which
// both configurations leave off, so the run tracks from the same frame and stays as close to the
// flight as the filter alone. Over seeds 0-7 the filter with SLAM was within 1.2 mm of the filter
// alone on every seed (means 13.8 / 14.2 mm with the defaults, 14.2 / 14.2 mm with the
// configuration). With a coupling switch on, the output waits for SLAM's map to be ready (at most
// slamReadyTimeout), and on this flight it is ready only 1.8-2.8 s after the first frame.
TEST_P(RealFlight, SlamBehindTheFilterIsNoWorse) {
  const euroc::RunResult& filter = segmentRun(GetParam(), "");
  const euroc::RunResult& slam = segmentRun(GetParam(), "useSlam: true\n");
  const double filterError = prismError(filter).rmse;
  const double slamError = prismError(slam).rmse;
  std::printf("segment stereo, %s: ATE %.4f m, with SLAM %.4f m\n", nameOf(GetParam()), filterError,
              slamError);
  EXPECT_NEAR(firstTracking(slam), firstTracking(filter), 1e-6);
  EXPECT_LT(slamError, 1.05 * filterError);
}

// Mono on cam0, the filter and the SLAM-based odometry: within 15 mm and tracking to the end.
TEST_P(RealFlight, MonoHoldsTheFlight) {
  const struct {
    const char* mode;
    const char* settings;
  } modes[] = {
      {"mono filter", "useStereo: false\nuseEkfInit: false\n"},
      {"mono useSlamOdometry", "useStereo: false\nuseEkfInit: false\nuseSlamOdometry: true\n"}};
  for (const auto& mode : modes) {
    const euroc::RunResult& run = segmentRun(GetParam(), mode.settings);
    const euroc::TrajectoryError error = prismError(run);
    std::printf("segment %s, %s: ATE %.4f m over %zu frames\n", mode.mode, nameOf(GetParam()),
                error.rmse, error.errors.size());
    EXPECT_EQ(run.outputs.back().status, quorlis::TrackingStatus::TRACKING) << mode.mode;
    EXPECT_LE(error.rmse, 0.015) << mode.mode;
  }
}

// The stereo start over the draws (`randomSeed` 0-7), from the segment's first frame and 1, 2 and
// 3 s later. A parameter is the start in seconds.
class RealFlightDraws : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA(kSegment); }

  static constexpr int kSeeds = 8;
  static const euroc::RunResult& seedRun(Configuration configuration, int seed) {
    return flightRun(configuration, GetParam(), "randomSeed: " + std::to_string(seed) + "\n");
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
  double sum = 0.0;
  double worst = 0.0;
  for (int seed = 0; seed < kSeeds; ++seed) {
    const euroc::RunResult& run = seedRun(Configuration::DEFAULTS, seed);
    const euroc::TrajectoryError error = prismError(run);
    const double swing = rmsBetween(run, error, 0.5, 1.0);
    std::printf("stereo from %d s, defaults, seed %d: ATE %.4f m, 0.5-1.0 s %.4f m\n", GetParam(),
                seed, error.rmse, swing);
    EXPECT_LE(swing, 0.025) << "seed " << seed;
    sum += error.rmse;
    worst = std::max(worst, error.rmse);
  }
  EXPECT_LE(sum / kSeeds, 0.010);
  EXPECT_LE(worst, 0.013);
}

// Mono, the defaults: within 10 mm on average, TRACKING to the end on every seed, and never
// TRACKING more than 0.1 m off. From 1 s in, seeds 0-2 were 0.68, 0.93 and 0.31 m off while
// reporting TRACKING: their start was taken for one at rest after 80 frames of failed alignments.
TEST_P(RealFlightDraws, MonoHoldsTheFlightOnEverySeed) {
  double sum = 0.0;
  for (int seed = 0; seed < kSeeds; ++seed) {
    const euroc::RunResult& run = flightRun(Configuration::DEFAULTS, GetParam(),
                                            "useStereo: false\nuseEkfInit: false\nrandomSeed: " +
                                                std::to_string(seed) + "\n");
    const euroc::TrajectoryError error = prismError(run);
    ASSERT_FALSE(error.errors.empty()) << "seed " << seed;
    const double largest = *std::max_element(error.errors.begin(), error.errors.end());
    std::printf("mono from %d s, defaults, seed %d: ATE %.4f m, largest error %.4f m\n",
                GetParam(), seed, error.rmse, largest);
    EXPECT_EQ(run.outputs.back().status, quorlis::TrackingStatus::TRACKING) << "seed " << seed;
    EXPECT_LE(largest, 0.1) << "seed " << seed;
    sum += error.rmse;
  }
  EXPECT_LE(sum / kSeeds, 0.010);
}

// SLAM behind the stereo filter, with the default coupling switches: on average within 0.5 mm of
// the filter alone over the same draws, or better.
TEST_P(RealFlightDraws, SlamBehindTheFilterCostsNoAccuracy) {
  double filter = 0.0;
  double withSlam = 0.0;
  for (int seed = 0; seed < kSeeds; ++seed) {
    const std::string draw = "randomSeed: " + std::to_string(seed) + "\n";
    const double alone = prismError(seedRun(Configuration::DEFAULTS, seed)).rmse;
    const double behind =
        prismError(flightRun(Configuration::DEFAULTS, GetParam(), "useSlam: true\n" + draw)).rmse;
    std::printf("stereo from %d s, defaults, seed %d: ATE %.4f m alone, %.4f m with SLAM\n",
                GetParam(), seed, alone, behind);
    filter += alone / kSeeds;
    withSlam += behind / kSeeds;
  }
  EXPECT_LE(withSlam, filter + 0.0005);
}

INSTANTIATE_TEST_SUITE_P(Starts, RealFlightDraws, ::testing::Values(0, 1, 2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("FirstFrame")
                                                  : "After" + std::to_string(info.param) + "s";
                         });

struct CutRun {
  const char* mode;
  const char* settings;
  int seed;
};

void PrintTo(const CutRun& run, std::ostream* out) { *out << run.mode << ", seed " << run.seed; }

class RealFlightFromOneSecondIn : public ::testing::TestWithParam<CutRun> {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA(kSegment); }
};

// Mono from 1 s into the segment, on the draws that went wrong: none of the first windows' own
// starts found their alignment, which then fitted worse as its window grew, until the start was
// taken for one at rest after 80 frames, at 4 s into the cut while still moving; the filter then
// reported TRACKING 0.68, 0.93 and 0.31 m off (seeds 0-2), the SLAM-based odometry tracked from
// 4 s on. Carried from window to window, the alignment starts them both in the first second.
TEST_P(RealFlightFromOneSecondIn, MonoStartsInTheFirstSecondAndHoldsTheFlight) {
  const CutRun& c = GetParam();
  const std::string folder = test_support::sharedDataPath(kSegment);
  euroc::RunOptions options;
  options.dataset = folder;
  options.calibrationJson = euroc::readText(folder + "/calibration.json");
  options.configurationYaml = euroc::mergeConfiguration("", {{"vioThread", "false"}}) +
                              c.settings + "randomSeed: " + std::to_string(c.seed) + "\n";
  options.frames.startCut = 1.0;
  const euroc::RunResult run = euroc::run(options);
  const euroc::TrajectoryError error = prismError(run);
  const double worst = *std::max_element(error.errors.begin(), error.errors.end());
  const double start = firstTracking(run) - run.frameTimes.front();
  std::printf("from 1 s, %s, seed %d: tracking %.2f s after the first frame, ATE %.4f m, worst "
              "%.4f m\n",
              c.mode, c.seed, start, error.rmse, worst);
  EXPECT_LT(start, 1.0);
  EXPECT_EQ(run.outputs.back().status, quorlis::TrackingStatus::TRACKING);
  EXPECT_LT(error.rmse, 0.010);
  EXPECT_LT(worst, 0.1);
}

constexpr char kMonoFilter[] = "useStereo: false\nuseEkfInit: false\n";
constexpr char kMonoSlamOdometry[] =
    "useStereo: false\nuseEkfInit: false\nuseSlamOdometry: true\n";

INSTANTIATE_TEST_SUITE_P(Draws, RealFlightFromOneSecondIn,
                         ::testing::Values(CutRun{"mono filter", kMonoFilter, 0},
                                           CutRun{"mono filter", kMonoFilter, 1},
                                           CutRun{"mono filter", kMonoFilter, 2},
                                           CutRun{"mono useSlamOdometry", kMonoSlamOdometry, 0}),
                         [](const ::testing::TestParamInfo<CutRun>& info) {
                           return std::string(info.param.settings == kMonoFilter ? "Filter"
                                                                                 : "SlamOdometry") +
                                  "Seed" + std::to_string(info.param.seed);
                         });

INSTANTIATE_TEST_SUITE_P(Configurations, RealFlight,
                         ::testing::Values(Configuration::DEFAULTS, Configuration::EUROC),
                         [](const ::testing::TestParamInfo<Configuration>& info) {
                           return info.param == Configuration::DEFAULTS ? "Defaults" : "Euroc";
                         });

}  // namespace
