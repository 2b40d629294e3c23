// What euroc_run prints, from the program itself on the moving EuRoC segment: the summary of a run
// with SLAM gives SLAM's key frames, map points and ready time; the summary and a variant's line
// count their times on one clock, from the first frame; the SLAM-based odometry's outputs carry no
// position covariance, and the summary says "none" rather than a zero spread.

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/program_output.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSegment = fs::path(QUORLIS_SHARED_DATA_DIR) / "euroc-mh01-segment";

// Standard output of euroc_run on the segment with `arguments`, and its exit status.
test_support::ProgramOutput runOnSegment(const std::string& arguments) {
  const fs::path output = fs::path(testing::TempDir()) / "euroc_run_lines";
  return test_support::runCommand(std::string(QUORLIS_EUROC_RUN) + " " + kSegment.string() + " " +
                                  (kSegment / "calibration.json").string() + " " + output.string() +
                                  " " + arguments);
}

// The first submatch of `pattern` in `text`, or "" when it does not match.
std::string found(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

// SLAM's results awaited, so that runs with it repeat.
constexpr char kSlam[] = "-useSlam=true -nonBlockingSlamResults=false";

TEST(EurocRunLinesTest, SummaryAndVariantLineShareTheSlamLineAndTheClock) {
  if (!fs::exists(kSegment)) GTEST_SKIP() << "shared data folder " << kSegment << " is absent";
  const test_support::ProgramOutput summary = runOnSegment(kSlam);
  ASSERT_EQ(summary.status, 0) << summary.output;
  const std::string slam = found(summary.output, "\nSLAM: (.*)\n");
  const std::regex slamLine(
      "key frames most ([0-9]+) final [0-9]+, image map points ([0-9]+), results applied [0-9]+ "
      "of [0-9]+ submitted, ready ([0-9.]+) s after the first frame");
  std::smatch figures;
  ASSERT_TRUE(std::regex_match(slam, figures, slamLine)) << summary.output;
  EXPECT_GT(std::stoi(figures[1]), 0);
  EXPECT_GT(std::stoi(figures[2]), 0);
  const double ready = std::stod(figures[3]);
  EXPECT_GT(ready, 0.0);
  EXPECT_LT(ready, 10.0);  // within the segment
  const std::string firstTracking =
      found(summary.output, "first TRACKING: [0-9.]+ s \\(([0-9.]+) s after the first frame\\)");
  ASSERT_FALSE(firstTracking.empty()) << summary.output;

  const test_support::ProgramOutput variant = runOnSegment(std::string(kSlam) + " -variant=slam");
  ASSERT_EQ(variant.status, 0) << variant.output;
  // The same run: the same SLAM figures, and its TRACKING on the summary's clock.
  EXPECT_NE(variant.output.find("; SLAM " + slam + ";"), std::string::npos) << variant.output;
  const std::string tracking =
      found(variant.output, "^slam: status \\(s after the first frame\\)[^;]*TRACKING ([0-9.]+)");
  ASSERT_FALSE(tracking.empty()) << variant.output;
  EXPECT_NEAR(std::stod(tracking), std::stod(firstTracking), 0.005);
}

TEST(EurocRunLinesTest, OutputsWithoutCovarianceGiveNoSpread) {
  if (!fs::exists(kSegment)) GTEST_SKIP() << "shared data folder " << kSegment << " is absent";
  const test_support::ProgramOutput filter = runOnSegment("");
  ASSERT_EQ(filter.status, 0) << filter.output;
  EXPECT_FALSE(
      found(filter.output, "final position: .* m, 1-sigma ([0-9.]+) [0-9.]+ [0-9.]+ m\n").empty())
      << filter.output;
  EXPECT_EQ(filter.output.find("SLAM:"), std::string::npos) << filter.output;

  const test_support::ProgramOutput slamOdometry = runOnSegment("-useSlamOdometry=true");
  ASSERT_EQ(slamOdometry.status, 0) << slamOdometry.output;
  EXPECT_NE(
      slamOdometry.output.find(" m, 1-sigma none (the output carries no position covariance)\n"),
      std::string::npos)
      << slamOdometry.output;
}

}  // namespace
