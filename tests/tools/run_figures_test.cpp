// The figures a run is judged by and their means and worst cases over draws: a generated run whose
// errors, uncertainty and statuses are known, the NEES's frame, the summary's arithmetic with runs
// that lack a figure, and the draw lists of the command line.

#include "tools/runner/run_figures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/tools/generated_flight.h"
#include "tools/runner/draws.h"
#include "tools/runner/euroc_runner.h"

namespace {

constexpr double kMm = 1e-3;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

quorlis::Matrix3d diagonalCovariance(double xx, double yy, double zz) {
  quorlis::Matrix3d covariance{};
  covariance[0][0] = xx;
  covariance[1][1] = yy;
  covariance[2][2] = zz;
  return covariance;
}

euroc::RunOutput outputAt(const euroc::BodyPose& pose, quorlis::TrackingStatus status,
                          const quorlis::Matrix3d& covariance) {
  euroc::RunOutput output;
  output.status = status;
  output.pose.time = pose.time;
  output.pose.position = {pose.position.x(), pose.position.y(), pose.position.z()};
  output.pose.orientation = {pose.bodyToWorld.x(), pose.bodyToWorld.y(), pose.bodyToWorld.z(),
                             pose.bodyToWorld.w()};
  output.positionCovariance = covariance;
  return output;
}

// The generated flight from 0.5 s (its first frame) to 5.95 s at 20 Hz, INIT for its first two
// outputs, then TRACKING with its height off by turns up and down: 2 mm over the first half-second,
// 6 mm over the next, 1 mm after. The offsets average to zero in each stretch, so no turn about
// the vertical or shift takes them away. Every output claims 1 mm of spread across and 2 mm up.
struct GeneratedRun {
  euroc::RunResult result;
  euroc::PrismTrack track = generated_flight::prismTrack(euroc::kLeicaClockShiftSeconds);
};

GeneratedRun generatedRun() {
  GeneratedRun run;
  run.result.origin = generated_flight::kOrigin;
  const quorlis::Matrix3d covariance = diagonalCovariance(1e-6, 1e-6, 4e-6);
  for (int k = 10; k < 120; ++k) {
    euroc::BodyPose pose = generated_flight::bodyAt(0.05 * k);
    const double offset = pose.time < 0.99 ? 2 * kMm : pose.time < 1.49 ? 6 * kMm : 1 * kMm;
    pose.position.z() += k % 2 == 0 ? offset : -offset;
    run.result.frameTimes.push_back(pose.time);
    run.result.outputs.push_back(
        outputAt(pose, k < 12 ? quorlis::TrackingStatus::INIT : quorlis::TrackingStatus::TRACKING,
                 covariance));
  }
  return run;
}

TEST(RunFiguresTest, GeneratedRunGivesItsKnownErrors) {
  const GeneratedRun run = generatedRun();
  const euroc::Accuracy accuracy{"prism", euroc::alignedPrismError(run.result, run.track), ""};
  const euroc::RunFigures figures = euroc::figuresOf(run.result, accuracy);
  ASSERT_TRUE(figures.problem.empty()) << figures.problem;
  // 8 outputs of 2 mm, 10 of 6 mm, 90 of 1 mm.
  EXPECT_EQ(figures.compared, 108u);
  EXPECT_NEAR(figures.ate, std::sqrt((8 * 4.0 + 10 * 36.0 + 90 * 1.0) / 108) * kMm, 1e-9);
  EXPECT_NEAR(figures.largestTrackedError, 6 * kMm, 1e-9);
  // Windows from the first frame on, the first one with the TRACKING outputs from 0.1 s.
  const struct {
    double start;
    double end;
    std::size_t count;
    double rms;
  } windows[] = {{0.0, 0.5, 8, 2 * kMm}, {0.5, 1.0, 10, 6 * kMm}, {1.0, 1.5, 10, kMm},
                 {1.5, 2.0, 10, kMm},    {2.0, 2.5, 10, kMm},     {2.5, 3.0, 10, kMm},
                 {3.0, 5.0, 40, kMm},    {5.0, 7.0, 10, kMm}};
  ASSERT_EQ(figures.windows.size(), std::size(windows));
  for (std::size_t i = 0; i < figures.windows.size(); ++i) {
    EXPECT_NEAR(figures.windows[i].start, windows[i].start, 1e-9) << i;
    EXPECT_NEAR(figures.windows[i].end, windows[i].end, 1e-9) << i;
    EXPECT_EQ(figures.windows[i].count, windows[i].count) << i;
    EXPECT_NEAR(figures.windows[i].rms, windows[i].rms, 1e-9) << i;
  }
  // The spread against the error: 2 mm up, so each output's NEES is (offset / 2 mm)^2.
  EXPECT_NEAR(figures.nees, (8 * 1.0 + 10 * 9.0 + 90 * 0.25) / 108, 1e-6);
  EXPECT_NEAR(figures.finalSigma, std::sqrt(6.0) * kMm, 1e-12);
  EXPECT_NEAR(figures.sigmaToAte, figures.finalSigma / figures.ate, 1e-12);
  EXPECT_NEAR(figures.firstTracking, 0.1, 1e-9);
  EXPECT_TRUE(figures.trackingAtEnd);

  GeneratedRun lost = generatedRun();
  lost.result.outputs.back().status = quorlis::TrackingStatus::LOST_TRACKING;
  const euroc::Accuracy lostAccuracy{"prism", euroc::alignedPrismError(lost.result, lost.track),
                                     ""};
  EXPECT_FALSE(euroc::figuresOf(lost.result, lostAccuracy).trackingAtEnd);

  // The largest distance from the first TRACKING position does not need the ground truth.
  double largest = 0;
  for (std::size_t k = 2; k < run.result.outputs.size(); ++k) {
    largest = std::max(largest, euroc::positionDistance(run.result.outputs[k].pose.position,
                                                        run.result.outputs[2].pose.position));
  }
  EXPECT_GT(largest, 0.5);
  EXPECT_EQ(figures.largestDistance, largest);
  const euroc::RunFigures failed = euroc::figuresOf(run.result, {{"prism", {}, "too few"}});
  const euroc::RunFigures withoutTruth = euroc::figuresOf(run.result, std::nullopt);
  EXPECT_TRUE(failed.groundTruth);
  EXPECT_FALSE(withoutTruth.groundTruth);
  EXPECT_EQ(failed.problem, "too few");
  for (const euroc::RunFigures& without : {failed, withoutTruth}) {
    EXPECT_TRUE(std::isnan(without.ate));
    EXPECT_TRUE(std::isnan(without.nees));
    EXPECT_TRUE(std::isnan(without.largestTrackedError));
    EXPECT_TRUE(without.windows.empty());
    EXPECT_NEAR(without.firstTracking, 0.1, 1e-9);
    EXPECT_EQ(without.finalSigma, figures.finalSigma);
    EXPECT_EQ(without.largestDistance, largest);
  }
}

// The error is in the ground truth's frame, the covariance in the estimate's: the alignment's
// rotation carries one into the other. A covariance that is not positive definite gives no figure,
// and outputs that are not TRACKING are not compared.
TEST(RunFiguresTest, NeesWeighsTheErrorByTheCovarianceInTheGroundTruthsFrame) {
  const Eigen::Matrix4d quarterTurn =
      (Eigen::Isometry3d(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()))).matrix();
  const struct {
    const char* what;
    Eigen::Matrix4d alignment;
    quorlis::Matrix3d covariance;
    double nees;
  } cases[] = {
      // 2 mm along the truth's y is along the estimate's x, where the spread is 1 mm.
      {"a quarter turn", quarterTurn, diagonalCovariance(1e-6, 4e-6, 1e-6), 4.0},
      {"no turn", Eigen::Matrix4d::Identity(), diagonalCovariance(1e-6, 4e-6, 1e-6), 1.0},
      {"no covariance", Eigen::Matrix4d::Identity(), diagonalCovariance(0, 0, 0), NAN},
  };
  for (const auto& c : cases) {
    euroc::RunResult result;
    euroc::BodyPose pose;
    for (double t : {1.0, 1.05, 1.05, 1.1}) {
      pose.time = t;
      result.outputs.push_back(outputAt(pose, quorlis::TrackingStatus::TRACKING, c.covariance));
    }
    // Of the two outputs at 1.05 s the first is not TRACKING, and claims a metre of spread.
    result.outputs[1].status = quorlis::TrackingStatus::INIT;
    result.outputs[1].positionCovariance = diagonalCovariance(1, 1, 1);
    euroc::TrajectoryError error;
    error.times = {1.0, 1.05, 1.1};
    error.alignment = c.alignment;
    error.setResiduals(Eigen::Matrix3Xd::Zero(3, 3).colwise() + Eigen::Vector3d(0, 2 * kMm, 0));
    const double nees = euroc::positionNees(result, error);
    if (std::isnan(c.nees)) {
      EXPECT_TRUE(std::isnan(nees)) << c.what << ": " << nees;
    } else {
      EXPECT_NEAR(nees, c.nees, 1e-9) << c.what;
    }
  }
  EXPECT_TRUE(std::isnan(euroc::positionNees(euroc::RunResult(), euroc::TrajectoryError())));
}

euroc::ErrorWindow window(double start, std::size_t count, double rms) {
  return {start, start + 0.5, count, rms};
}

euroc::RunFigures figures(double ate, std::vector<euroc::ErrorWindow> windows, double ratio,
                          double nees, double largest, bool trackingAtEnd, double firstTracking,
                          double distance = 0.01) {
  euroc::RunFigures run;
  run.groundTruth = true;
  run.largestDistance = distance;
  run.ate = ate;
  run.windows = std::move(windows);
  run.sigmaToAte = ratio;
  run.nees = nees;
  run.largestTrackedError = largest;
  run.trackingAtEnd = trackingAtEnd;
  run.firstTracking = firstTracking;
  return run;
}

TEST(FiguresSummaryTest, MeansAndWorstCasesOverRuns) {
  const euroc::RunFigures a = figures(10 * kMm, {window(0, 5, 10 * kMm), window(0.5, 5, 30 * kMm)},
                                      0.5, 4, 40 * kMm, true, 0.05);
  // No error in its first window (it tracks later), and one more window.
  const euroc::RunFigures b =
      figures(20 * kMm, {window(0, 0, NAN), window(0.5, 5, 10 * kMm), window(1.0, 5, 5 * kMm)}, 0.1,
              8, 25 * kMm, false, 0.6);
  const euroc::RunFigures c =
      figures(30 * kMm, {window(0, 5, 20 * kMm)}, 0.3, 12, 60 * kMm, true, 0.1, 0.04);
  const euroc::FiguresSummary s = euroc::summarize({a, b, c});
  EXPECT_EQ(s.runs, 3u);
  EXPECT_NEAR(s.meanAte, 20 * kMm, 1e-12);
  EXPECT_EQ(s.bestAte, 10 * kMm);
  EXPECT_EQ(s.worstAte, 30 * kMm);
  const struct {
    double start;
    std::size_t runs;
    double mean;
    double worst;
  } windows[] = {
      {0.0, 2, 15 * kMm, 20 * kMm}, {0.5, 2, 20 * kMm, 30 * kMm}, {1.0, 1, 5 * kMm, 5 * kMm}};
  ASSERT_EQ(s.windows.size(), std::size(windows));
  for (std::size_t i = 0; i < s.windows.size(); ++i) {
    EXPECT_EQ(s.windows[i].start, windows[i].start) << i;
    EXPECT_EQ(s.windows[i].runs, windows[i].runs) << i;
    EXPECT_NEAR(s.windows[i].mean, windows[i].mean, 1e-12) << i;
    EXPECT_EQ(s.windows[i].worst, windows[i].worst) << i;
  }
  EXPECT_NEAR(s.meanSigmaToAte, 0.3, 1e-12);
  EXPECT_EQ(s.smallestSigmaToAte, 0.1);
  EXPECT_NEAR(s.meanNees, 8, 1e-12);
  EXPECT_EQ(s.largestNees, 12);
  EXPECT_EQ(s.largestTrackedError, 60 * kMm);
  EXPECT_EQ(s.trackingAtEnd, 2u);
  EXPECT_EQ(s.latestFirstTracking, 0.6);
  EXPECT_NEAR(s.meanLargestDistance, 0.02, 1e-12);
  EXPECT_EQ(s.largestDistance, 0.04);

  // A run that never tracked enough to be compared counts as infinitely far off, and every figure
  // it lacks leaves that figure without a mean and an extreme: a draw without a figure never makes
  // the others look better.
  euroc::RunFigures lost = figures(NAN, {}, NAN, NAN, NAN, false, NAN);
  lost.problem = "fewer than 3 tracked outputs on the prism track";
  const euroc::FiguresSummary withLost = euroc::summarize({a, lost, c});
  EXPECT_EQ(withLost.meanAte, kInfinity);
  EXPECT_EQ(withLost.worstAte, kInfinity);
  EXPECT_EQ(withLost.bestAte, 10 * kMm);
  for (double figure : {withLost.meanSigmaToAte, withLost.smallestSigmaToAte, withLost.meanNees,
                        withLost.largestNees, withLost.largestTrackedError}) {
    EXPECT_TRUE(std::isnan(figure)) << figure;
  }
  EXPECT_EQ(withLost.latestFirstTracking, kInfinity);
  EXPECT_EQ(withLost.trackingAtEnd, 2u);
  EXPECT_EQ(withLost.windows.size(), 2u);

  // Without ground truth there is no ATE at all, rather than an infinite one; the distance from the
  // first TRACKING position (a device at rest) still sums up.
  euroc::RunFigures atRest = figures(NAN, {}, NAN, NAN, NAN, true, 0.05, 0.004);
  atRest.groundTruth = false;
  const euroc::FiguresSummary withoutTruth = euroc::summarize({atRest, atRest});
  EXPECT_TRUE(std::isnan(withoutTruth.meanAte));
  EXPECT_TRUE(std::isnan(withoutTruth.worstAte));
  EXPECT_EQ(withoutTruth.largestDistance, 0.004);
  EXPECT_EQ(withoutTruth.trackingAtEnd, 2u);

  const euroc::FiguresSummary none = euroc::summarize({});
  EXPECT_EQ(none.runs, 0u);
  EXPECT_TRUE(std::isnan(none.meanAte));
  EXPECT_TRUE(none.windows.empty());
}

// Where a run lacks a figure its line says "none" (or "never"), not nan or a zero spread: the
// SLAM-based odometry's outputs carry no covariance, a mono run has no output in its first window,
// a run that never tracked has no distance from its first TRACKING position.
TEST(FiguresTextTest, AFigureARunLacksReadsNone) {
  const GeneratedRun run = generatedRun();
  const euroc::Accuracy accuracy{"prism", euroc::alignedPrismError(run.result, run.track), ""};
  GeneratedRun withoutCovariance = generatedRun();
  for (euroc::RunOutput& output : withoutCovariance.result.outputs) {
    output.positionCovariance = {};
  }
  GeneratedRun neverTracked = generatedRun();
  for (euroc::RunOutput& output : neverTracked.result.outputs) {
    output.status = quorlis::TrackingStatus::INIT;
  }
  EXPECT_FALSE(euroc::carriesPositionCovariance(withoutCovariance.result.outputs.back()));
  EXPECT_TRUE(std::isnan(euroc::finalPositionSigmaNorm(withoutCovariance.result)));
  const struct {
    const char* what;
    euroc::RunFigures figures;
    std::vector<const char*> parts;
  } runs[] = {
      {"with covariance",
       euroc::figuresOf(run.result, accuracy),
       {"; final 1-sigma 2.45 mm, 1.159 of the ATE; NEES 1.1; largest TRACKING error 6.0 mm; ",
        "; first TRACKING 0.10 s"}},
      {"without covariance",
       euroc::figuresOf(withoutCovariance.result, accuracy),
       {"; final 1-sigma none; NEES none; largest TRACKING error 6.0 mm; "}},
      {"without covariance or ground truth",
       euroc::figuresOf(withoutCovariance.result, std::nullopt),
       {"no ground truth; final 1-sigma none; largest distance"}},
      {"never tracked",
       euroc::figuresOf(neverTracked.result, std::nullopt),
       {"; largest distance from the first TRACKING position none; first TRACKING never"}},
  };
  for (const auto& r : runs) {
    const std::string text = euroc::figuresText(r.figures);
    for (const char* part : r.parts) {
      EXPECT_NE(text.find(part), std::string::npos) << r.what << ": " << text;
    }
    EXPECT_EQ(text.find("nan"), std::string::npos) << r.what << ": " << text;
  }

  // Neither run has an error in the first window; one lacks the ratio and the NEES and never
  // tracked.
  const euroc::RunFigures a = figures(10 * kMm, {window(0, 0, NAN), window(0.5, 5, 30 * kMm)}, 0.5,
                                      4, 40 * kMm, true, 0.05);
  const euroc::RunFigures b = figures(20 * kMm, {window(0, 0, NAN), window(0.5, 5, 10 * kMm)}, NAN,
                                      NAN, 25 * kMm, false, NAN);
  const struct {
    const char* what;
    std::vector<euroc::RunFigures> runs;
    std::vector<const char*> parts;
  } summaries[] = {
      {"all figures",
       {a, a},
       {"2 runs: ATE mean 10.00 mm, best 10.00, worst 10.00; error per window mean/worst (mm) "
        "0.0-0.5 s none, 0.5-1.0 s 30.0/30.0; final 1-sigma/ATE mean 0.500, smallest 0.500; NEES "
        "mean 4.0, largest 4.0; largest TRACKING error 40.0 mm;",
        "; TRACKING at the end 2 of 2; first TRACKING at the latest 0.05 s"}},
      {"a run without covariance that never tracked",
       {a, b},
       {"; final 1-sigma/ATE none; NEES none; largest TRACKING error 40.0 mm;",
        "; TRACKING at the end 1 of 2; first TRACKING at the latest never"}},
  };
  for (const auto& c : summaries) {
    const std::string text = euroc::summaryText(euroc::summarize(c.runs));
    for (const char* part : c.parts) {
      EXPECT_NE(text.find(part), std::string::npos) << c.what << ": " << text;
    }
    EXPECT_EQ(text.find("nan"), std::string::npos) << c.what << ": " << text;
  }
}

TEST(DrawListsTest, SeedsCutsAndJobsParseOrAreRefused) {
  EXPECT_EQ(euroc::parseSeeds("0-7"), (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(euroc::parseSeeds("5,0-2,9"), (std::vector<unsigned>{5, 0, 1, 2, 9}));
  EXPECT_EQ(euroc::parseSeeds("3-3"), (std::vector<unsigned>{3}));
  EXPECT_EQ(euroc::parseSeeds("4294967295"), (std::vector<unsigned>{4294967295u}));
  EXPECT_EQ(euroc::parseStartCuts("0,1,2.5"), (std::vector<double>{0, 1, 2.5}));
  EXPECT_EQ(euroc::parseJobs("4"), 4u);

  enum class List { SEEDS, CUTS, JOBS };
  const struct {
    List list;
    const char* text;
    const char* message;
  } refusals[] = {
      {List::SEEDS, "", "an empty item"},
      {List::SEEDS, "0,,2", "an empty item"},
      {List::SEEDS, "1,", "an empty item"},
      {List::SEEDS, "7-0", "the range 7-0 runs down"},
      {List::SEEDS, "-1", "'' is not a seed"},
      {List::SEEDS, "2x", "'2x' is not a seed"},
      {List::SEEDS, "4294967296", "is not a seed"},
      {List::CUTS, "0,-1", "start cut '-1': expected seconds from 0 on"},
      {List::CUTS, "1s", "start cut '1s'"},
      {List::CUTS, "nan", "start cut 'nan'"},
      {List::JOBS, "0", "expected a count from 1 on"},
      {List::JOBS, "two", "expected a count from 1 on"},
  };
  for (const auto& c : refusals) {
    try {
      switch (c.list) {
        case List::SEEDS:
          euroc::parseSeeds(c.text);
          break;
        case List::CUTS:
          euroc::parseStartCuts(c.text);
          break;
        case List::JOBS:
          euroc::parseJobs(c.text);
          break;
      }
      ADD_FAILURE() << "'" << c.text << "': accepted";
    } catch (const euroc::InputError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << "'" << c.text << "': " << error.what();
    }
  }

  const std::vector<euroc::Draw> draws = euroc::drawsOver({0, 1}, {0, 2});
  ASSERT_EQ(draws.size(), 4u);
  const unsigned seeds[] = {0, 1, 0, 1};
  const double cuts[] = {0, 0, 2, 2};
  for (std::size_t i = 0; i < draws.size(); ++i) {
    EXPECT_EQ(draws[i].seed, seeds[i]) << i;
    EXPECT_EQ(draws[i].startCut, cuts[i]) << i;
  }
}

}  // namespace
