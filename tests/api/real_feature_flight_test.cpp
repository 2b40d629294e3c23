// The 30 s EuRoC feature flight (cam0's feature tracks and the IMU, ground truth after a rigid
// alignment) with config/euroc.yaml, run as euroc_draws runs it, from 1 s after its first frame.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shared_data.h"
#include "tools/runner/draws.h"
#include "tools/runner/euroc_runner.h"
#include "tools/runner/run_configuration.h"
#include "tools/runner/run_figures.h"

namespace {

constexpr char kFeatureFlight[] = "euroc-v101-features-30s";
constexpr double kStartCut = 1.0;
// Runs at a time over the draws; a run's result does not depend on it.
constexpr unsigned kJobs = 2;

// The draws that went wrong: while the device rested at the start, its tracks (one camera, no
// baseline) failed their triangulation frame after frame, each frame counted as a failed visual
// update, and the runs were reported LOST at 5 s and started again in flight; seed 5 then
// reported TRACKING 1.3 m off and seed 6 14.7 m off (ATE 0.31 and 3.37 m). Tracks without
// parallax now measure nothing, and the 32 draws of cuts 0-3 s keep within 0.18 m while TRACKING
// (ATE 26-50 mm).
TEST(RealFeatureFlight, ConfigurationFromOneSecondInStaysNearTheFlight) {
  QUORLIS_REQUIRE_SHARED_DATA(kFeatureFlight);
  const std::string folder = test_support::sharedDataPath(kFeatureFlight);
  euroc::RunOptions options;
  options.dataset = folder;
  options.calibrationJson = euroc::readText(folder + "/calibration.json");
  options.configurationYaml = euroc::runConfiguration(
      euroc::readText(std::string(QUORLIS_CONFIG_DIR) + "/euroc.yaml"), {}, true);
  const std::vector<unsigned> seeds = {5, 6};
  const std::vector<euroc::RunResult> runs =
      euroc::runDraws(options, euroc::drawsOver(seeds, {kStartCut}), kJobs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const euroc::RunFigures figures =
        euroc::figuresOf(runs[i], euroc::accuracyOf(runs[i], options.dataset));
    std::printf(
        "feature flight from 1 s, config/euroc.yaml, seed %u: ATE %.4f m, largest "
        "TRACKING error %.4f m\n",
        seeds[i], figures.ate, figures.largestTrackedError);
    ASSERT_TRUE(figures.problem.empty()) << "seed " << seeds[i] << ": " << figures.problem;
    EXPECT_TRUE(figures.trackingAtEnd) << "seed " << seeds[i];
    EXPECT_LT(figures.ate, 0.1) << "seed " << seeds[i];
    EXPECT_LT(figures.largestTrackedError, 0.3) << "seed " << seeds[i];
  }
}

}  // namespace
