// SLAM coupled to the EKF odometry through the public API on the real EuRoC stereo excerpt: the
// bridge feeds the real SLAM core, whose mapper outputs reach the mapper callback with a growing
// map and the final map last, with and without the SLAM worker thread.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorlis/mapping.h"
#include "quorlis/vio.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_data.h"
#include "tests/support/shared_data.h"
#include "tools/runner/euroc_runner.h"

namespace {

class SlamRun : public ::testing::TestWithParam<bool> {};

TEST_P(SlamRun, MapperOutputsCarryAGrowingMapAndTheFinalMapLast) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const std::string folder = test_support::sharedDataPath(test_support::kEurocFolder);
  euroc::RunOptions options;
  options.dataset = folder;
  options.calibrationJson = euroc::readText(folder + "/calibration.json");
  // The engine on the feeding thread: no frame is dropped however slow the machine.
  options.configurationYaml = std::string("useSlam: true\nvioThread: false\nslamWorkerThread: ") +
                              (GetParam() ? "true" : "false") + "\n";
  options.recordMap = true;
  const euroc::RunResult result = euroc::run(options);

  bool tracked = false;
  for (const euroc::RunOutput& output : result.outputs) {
    tracked = tracked || output.status == quorlis::TrackingStatus::TRACKING;
  }
  EXPECT_TRUE(tracked);
  const std::vector<std::size_t>& keyFrames = result.map.keyFrames;
  ASSERT_GE(keyFrames.size(), 3u);
  for (std::size_t k = 1; k + 1 < keyFrames.size(); ++k) {
    EXPECT_GE(keyFrames[k], keyFrames[k - 1]) << k;
  }
  EXPECT_LT(keyFrames.front(), keyFrames[keyFrames.size() - 2]);
  // The final map comes last, once, after the engine stopped: trimmed of its newest key frames
  // (the device rests, so the map holds few).
  EXPECT_TRUE(result.map.finalMap.back());
  EXPECT_EQ(std::count(result.map.finalMap.begin(), result.map.finalMap.end(), true), 1);
  EXPECT_LE(keyFrames.back(), keyFrames[keyFrames.size() - 2]);
  EXPECT_GT(result.slam.applied, 0u);
}

INSTANTIATE_TEST_SUITE_P(Worker, SlamRun, ::testing::Bool());

// With results awaited and the engine on the feeding thread, the SLAM worker changes nothing: the
// trajectories with and without it are the same bit by bit.
TEST(SlamRunDeterminism, AwaitedResultsGiveTheSameTrajectoryWithAndWithoutTheWorker) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const std::string folder = test_support::sharedDataPath(test_support::kEurocFolder);
  std::vector<euroc::RunResult> runs;
  for (const char* worker : {"false", "true"}) {
    euroc::RunOptions options;
    options.dataset = folder;
    options.calibrationJson = euroc::readText(folder + "/calibration.json");
    options.configurationYaml = std::string("useSlam: true\nnonBlockingSlamResults: false\n") +
                                "vioThread: false\nslamWorkerThread: " + worker + "\n";
    runs.push_back(euroc::run(options));
  }
  ASSERT_EQ(runs[0].outputs.size(), runs[1].outputs.size());
  ASSERT_FALSE(runs[0].outputs.empty());
  for (std::size_t k = 0; k < runs[0].outputs.size(); ++k) {
    const quorlis::Pose& a = runs[0].outputs[k].pose;
    const quorlis::Pose& b = runs[1].outputs[k].pose;
    EXPECT_EQ(runs[0].outputs[k].status, runs[1].outputs[k].status) << k;
    EXPECT_EQ(a.time, b.time) << k;
    EXPECT_EQ(a.position.x, b.position.x) << k;
    EXPECT_EQ(a.position.y, b.position.y) << k;
    EXPECT_EQ(a.position.z, b.position.z) << k;
    EXPECT_EQ(a.orientation.w, b.orientation.w) << k;
    EXPECT_EQ(a.orientation.x, b.orientation.x) << k;
  }
}

// The configurations euroc_run compares, through the same runner.
struct Variant {
  const char* name;
  const char* configuration;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const Variant& value, std::ostream* os) { *os << value.name; }

const Variant kVariants[] = {
    {"EkfAlone", ""},
    {"Slam", "useSlam: true\n"},
    {"SlamWithLocalBa", "useSlam: true\nlocalBaEnabled: true\n"},
    {"SlamOdometry", "useSlamOdometry: true\n"},
};

euroc::RunResult runVariant(const std::string& folder, const Variant& variant,
                            const std::string& mono) {
  euroc::RunOptions options;
  options.dataset = folder;
  options.calibrationJson = euroc::readText(folder + "/calibration.json");
  options.configurationYaml = "vioThread: false\n" + mono + variant.configuration;
  options.recordMap = euroc::configuredForSlam(options.configurationYaml);
  return euroc::run(options);
}

class EurocRunVariant : public ::testing::TestWithParam<Variant> {};

// The device rests on the excerpt: every variant stays within 5 cm of its first tracked position,
// and SLAM takes the frames sent to it, hands results back and, tracking its own map of the
// images, becomes ready within the first two seconds.
TEST_P(EurocRunVariant, ExcerptStaysInPlace) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const euroc::RunResult result =
      runVariant(test_support::sharedDataPath(test_support::kEurocFolder), GetParam(), "");
  EXPECT_LT(euroc::largestDistanceFromFirstTracked(result), 0.05);
  if (result.slam.submitted > 0) {
    EXPECT_GT(result.slam.applied, 0u);
    EXPECT_TRUE(result.slam.ready);
    EXPECT_LT(result.slam.firstReadyTime, 2.0);
  }
}

// The 30 s flight given as feature tracks: every variant follows the ground truth after a rigid
// alignment (the feature frames carry no image, so SLAM maps the odometry's tracks only).
TEST_P(EurocRunVariant, FeatureFlightFollowsTheGroundTruth) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const std::string folder = test_support::sharedDataPath(test_support::kEurocMovingFolder);
  const euroc::RunResult result =
      runVariant(folder, GetParam(), "useStereo: false\nuseEkfInit: false\n");
  const euroc::TrajectoryError error =
      euroc::alignedPositionError(result, folder + "/ground_truth_tum.txt");
  std::printf("feature flight, %s: ATE RMSE %.3f m over %zu frames\n", GetParam().name, error.rmse,
              error.errors.size());
  EXPECT_GT(error.errors.size(), 550u);
  EXPECT_LT(error.rmse, 0.5);
}

// SLAM has nothing of the feature flight but the odometry's own tracks and motions (no image, so
// it never becomes ready): its results leave the odometry's trajectory no worse than without it.
TEST(FeatureFlightSlam, ResultsWithoutImagesDoNotWorsenTheTrajectory) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const std::string folder = test_support::sharedDataPath(test_support::kEurocMovingFolder);
  const std::string mono = "useStereo: false\nuseEkfInit: false\n";
  const euroc::RunResult alone = runVariant(folder, kVariants[0], mono);
  const euroc::RunResult coupled = runVariant(folder, kVariants[1], mono);
  const std::string truth = folder + "/ground_truth_tum.txt";
  const double aloneRmse = euroc::alignedPositionError(alone, truth).rmse;
  const double coupledRmse = euroc::alignedPositionError(coupled, truth).rmse;
  std::printf("feature flight: ATE RMSE %.3f m alone, %.3f m with SLAM\n", aloneRmse, coupledRmse);
  EXPECT_GT(coupled.slam.applied, 50u);
  EXPECT_FALSE(coupled.slam.ready);
  EXPECT_LE(coupledRmse, aloneRmse);
}

// Whether two runs delivered the same outputs, bit by bit.
bool sameOutputs(const euroc::RunResult& a, const euroc::RunResult& b) {
  if (a.outputs.size() != b.outputs.size()) return false;
  for (std::size_t k = 0; k < a.outputs.size(); ++k) {
    const quorlis::Pose& p = a.outputs[k].pose;
    const quorlis::Pose& q = b.outputs[k].pose;
    if (a.outputs[k].status != b.outputs[k].status || p.time != q.time ||
        p.position.x != q.position.x || p.position.y != q.position.y ||
        p.position.z != q.position.z || p.orientation.w != q.orientation.w ||
        p.orientation.x != q.orientation.x || p.orientation.y != q.orientation.y ||
        p.orientation.z != q.orientation.z) {
      return false;
    }
  }
  return true;
}

// Whether a setting moves a mode's output; behind the filter, SLAM's results reach the filter's
// output only through the coupling, so whether SLAM's own weights move it is not asked.
enum class Moves { YES, NO, NOT_ASKED };

// An odometry mode of the excerpt and what each image noise does to it.
struct ImageNoiseMode {
  const char* name;
  const char* configuration;
  Moves byVisualUpdateNoise;  // the filter's
  Moves bySlamImageNoise;     // the SLAM back end's
};

void PrintTo(const ImageNoiseMode& value, std::ostream* os) { *os << value.name; }

const ImageNoiseMode kImageNoiseModes[] = {
    {"StereoFilter", "", Moves::YES, Moves::NO},
    {"MonoFilter", "useStereo: false\nuseEkfInit: false\n", Moves::YES, Moves::NO},
    {"StereoFilterWithSlam", "useSlam: true\n", Moves::YES, Moves::NOT_ASKED},
    {"StereoSlamOdometry", "useSlamOdometry: true\n", Moves::NO, Moves::YES},
    {"MonoSlamOdometry", "useStereo: false\nuseEkfInit: false\nuseSlamOdometry: true\n", Moves::NO,
     Moves::YES},
};

class SlamImageNoise : public ::testing::TestWithParam<ImageNoiseMode> {};

// The SLAM back end's image noise (slamImageNoise) stands in for the filter's (visualUpdateNoise)
// in the back end's weights: by default, and when given the filter's value, every mode runs bit
// for bit as with the filter's; set apart, each noise moves only the estimator that reads it.
TEST_P(SlamImageNoise, MovesOnlyTheBackEndAndItsDefaultChangesNothing) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const std::string folder = test_support::sharedDataPath(test_support::kEurocFolder);
  const ImageNoiseMode& mode = GetParam();
  const auto run = [&](const char* noises) {
    euroc::RunOptions options;
    options.dataset = folder;
    options.calibrationJson = euroc::readText(folder + "/calibration.json");
    options.configurationYaml = std::string("vioThread: false\n") + mode.configuration + noises;
    euroc::RunResult result = euroc::run(options);
    EXPECT_GT(result.outputs.size(), 50u) << noises;
    return result;
  };
  const auto expectMoves = [](Moves expected, bool moved, const char* by) {
    if (expected != Moves::NOT_ASKED) {
      EXPECT_EQ(moved, expected == Moves::YES) << by;
    }
  };
  const euroc::RunResult defaults = run("");
  EXPECT_TRUE(sameOutputs(defaults, run("slamImageNoise: 0.05\n")));
  expectMoves(mode.bySlamImageNoise, !sameOutputs(defaults, run("slamImageNoise: 0.5\n")),
              "slamImageNoise");
  expectMoves(mode.byVisualUpdateNoise,
              !sameOutputs(defaults, run("slamImageNoise: 0.05\nvisualUpdateNoise: 0.5\n")),
              "visualUpdateNoise");
}

INSTANTIATE_TEST_SUITE_P(Modes, SlamImageNoise, ::testing::ValuesIn(kImageNoiseModes),
                         [](const ::testing::TestParamInfo<ImageNoiseMode>& info) {
                           return info.param.name;
                         });

INSTANTIATE_TEST_SUITE_P(Configurations, EurocRunVariant, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           return info.param.name;
                         });

}  // namespace
