// The start cut and the runs over draws: which frames a cut leaves out of a small recording of
// black frames (stereo, mono, feature tracks), a cut of the EuRoC excerpt against the same
// recording cut in its folder, and draws on several threads against draws on one.
// One ctest test for the whole program: its cases share the excerpt's runs.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/temporary_directory.h"
#include "tools/runner/draws.h"
#include "tools/runner/euroc_runner.h"
#include "tools/runner/run_figures.h"

namespace {

namespace fs = std::filesystem;

const fs::path kExcerpt = fs::path(QUORLIS_SHARED_DATA_DIR) / "euroc-v101-excerpt";
constexpr char kSettings[] = "vioThread: false\n";
constexpr double kNanosecondsPerSecond = 1e9;

// The recording's frames: 20 Hz from this stamp, a few hundred nanoseconds of jitter each.
constexpr std::int64_t kFirstFrame = 1403636594763555584;
constexpr std::int64_t kFramePeriod = 50000000;
constexpr int kFrames = 8;
// IMU rows every 5 ms from 0.5 s before the first frame to 0.1 s after the last.
constexpr std::int64_t kImuPeriod = 5000000;
constexpr std::int64_t kFirstImu = kFirstFrame - 100 * kImuPeriod;
constexpr int kImuRows = 100 + (kFrames - 1) * 10 + 20 + 1;

std::int64_t frameStamp(int k) { return kFirstFrame + k * kFramePeriod + (k % 3) * 128; }

double secondsAfterTheImu(std::int64_t stamp) {
  return static_cast<double>(stamp - kFirstImu) / kNanosecondsPerSecond;
}

enum class Kind { STEREO, MONO, FEATURES };

// A recording of black frames. cam1 has one row without a partner (25 ms after cam0's second
// frame) and cam0's second image is missing; a feature folder has two tracks a frame.
void writeRecording(const test_support::TemporaryDirectory& folder, Kind kind) {
  std::string imu;
  for (int k = 0; k < kImuRows; ++k) {
    imu += std::to_string(kFirstImu + k * kImuPeriod) + ",0.001,-0.002,0.003,0.1,9.8,-0.2\n";
  }
  if (kind == Kind::FEATURES) {
    folder.write("imu.csv", imu);
    std::string features;
    for (int k = 0; k < kFrames; ++k) {
      for (int id : {1, 2}) {
        features += std::to_string(frameStamp(k)) + "," + std::to_string(id) + "," +
                    std::to_string(100 + 10 * id + k) + ",200\n";
      }
    }
    folder.write("features.csv", features);
    return;
  }
  folder.write("mav0/imu0/data.csv", imu);
  const cv::Mat black(480, 752, CV_8UC1, cv::Scalar(0));
  for (const char* camera : {"cam0", "cam1"}) {
    std::string rows;
    std::vector<std::int64_t> stamps;
    for (int k = 0; k < kFrames; ++k) stamps.push_back(frameStamp(k));
    if (std::string(camera) == "cam1") stamps.insert(stamps.begin() + 2, frameStamp(1) + 25000000);
    for (std::int64_t stamp : stamps) {
      const std::string name = std::to_string(stamp) + ".png";
      rows += std::to_string(stamp) + "," + name + "\n";
      const std::string image = folder.write("mav0/" + std::string(camera) + "/data/" + name, "");
      if (std::string(camera) == "cam0" && stamp == frameStamp(1)) {
        fs::remove(image);
      } else {
        cv::imwrite(image, black);
      }
    }
    folder.write("mav0/" + std::string(camera) + "/data.csv", rows);
  }
}

euroc::RunOptions optionsFor(const test_support::TemporaryDirectory& folder, Kind kind,
                             double startCut, euroc::FrameRange range = {}) {
  euroc::RunOptions options;
  options.dataset = folder.path();
  options.calibrationJson = test_support::fileBytes((kExcerpt / "calibration.json").string());
  options.configurationYaml = std::string(kSettings) +
                              (kind == Kind::STEREO ? "" : "useStereo: false\nuseEkfInit: false\n");
  options.frames = range;
  options.frames.startCut = startCut;
  return options;
}

class StartCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kExcerpt)) GTEST_SKIP() << "shared data folder " << kExcerpt << " is absent";
  }
};

// The frame nearest to the cut's time after the first one becomes the first; the rows of both
// cameras before it are left out (cam1's row without partner, cam0's row without image with them),
// and every IMU row stays, so the run's clock keeps its origin. Within a frame range the cut counts
// from the range's first frame, and the range's last frame ends both cameras' rows.
TEST_F(StartCut, LeavesOutTheFramesBeforeTheNearestOneAndKeepsTheImu) {
  constexpr std::size_t kToTheEnd = euroc::FrameRange().last;
  const struct {
    Kind kind;
    double startCut;
    euroc::FrameRange range;
    int firstFrame;
    std::size_t frames;
    std::size_t unpairedRows;
    std::size_t missingImages;
  } cases[] = {
      {Kind::STEREO, 0.0, {0, kToTheEnd}, 0, kFrames - 1, 1, 1},
      {Kind::STEREO, 0.1, {0, kToTheEnd}, 2, kFrames - 2, 0, 0},
      {Kind::STEREO, 0.124, {0, kToTheEnd}, 2, kFrames - 2, 0, 0},  // nearer 0.10 s than 0.15 s
      {Kind::STEREO, 0.126, {0, kToTheEnd}, 3, kFrames - 3, 0, 0},
      {Kind::STEREO, 0.05, {0, kToTheEnd}, 1, kFrames - 2, 1, 1},  // from cam0's missing image on
      {Kind::MONO, 0.0, {0, kToTheEnd}, 0, kFrames - 1, 0, 1},
      {Kind::MONO, 0.2, {0, kToTheEnd}, 4, kFrames - 4, 0, 0},
      {Kind::FEATURES, 0.0, {0, kToTheEnd}, 0, kFrames, 0, 0},
      {Kind::FEATURES, 0.15, {0, kToTheEnd}, 3, kFrames - 3, 0, 0},
      {Kind::STEREO, 0.0, {3, 5}, 3, 3, 0, 0},
      {Kind::STEREO, 0.1, {2, kToTheEnd}, 4, kFrames - 4, 0, 0},
      {Kind::STEREO, 0.0, {0, 2}, 0, 2, 1, 1},  // cam1's row after frame 1 is within the range
      {Kind::MONO, 0.0, {1, 3}, 1, 2, 0, 1},
      {Kind::FEATURES, 0.05, {1, 4}, 2, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " cut " + std::to_string(c.startCut) +
                 " from frame " + std::to_string(c.range.first));
    test_support::TemporaryDirectory folder;
    writeRecording(folder, c.kind);
    const euroc::RunResult result = euroc::run(optionsFor(folder, c.kind, c.startCut, c.range));
    EXPECT_EQ(result.origin, kFirstImu);
    EXPECT_EQ(result.imuRows, static_cast<std::size_t>(kImuRows));
    ASSERT_EQ(result.frameTimes.size(), c.frames);
    // The missing image's frame is not given: the first frame given is the next one.
    const int firstGiven = c.missingImages > 0 && c.firstFrame == 1 ? 2 : c.firstFrame;
    EXPECT_EQ(result.frameTimes.front(), secondsAfterTheImu(frameStamp(firstGiven)));
    EXPECT_EQ(result.unpairedRows, c.unpairedRows);
    EXPECT_EQ(result.missingImages, c.missingImages);
  }
}

// And ranges beyond the frames, and cuts past the range's last frame.
TEST_F(StartCut, RefusesNegativeCutsAndCutsPastTheLastFrame) {
  const struct {
    Kind kind;
    double startCut;
    euroc::FrameRange range;
    const char* message;
  } cases[] = {
      {Kind::STEREO, -0.5, {}, "start cut -0.500000 s: expected a time from 0 s on"},
      {Kind::STEREO, NAN, {}, "expected a time from 0 s on"},
      {Kind::STEREO, 0.5, {}, "no stereo pairs to run after the start cut"},
      {Kind::MONO, 0.5, {}, "no frames to run after the start cut"},
      {Kind::FEATURES, 0.5, {}, "no frames to run after the start cut"},
      {Kind::STEREO, 0.2, {1, 4}, "no stereo pairs to run after the start cut"},
      {Kind::FEATURES, 0.0, {8, 9}, "no frames 8 to 9 among its 8"},
  };
  for (const auto& c : cases) {
    test_support::TemporaryDirectory folder;
    writeRecording(folder, c.kind);
    try {
      euroc::run(optionsFor(folder, c.kind, c.startCut, c.range));
      ADD_FAILURE() << c.startCut << ": accepted";
    } catch (const euroc::InputError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.startCut << ": " << error.what();
    }
  }
}

// The excerpt's draws: seeds 0 and 1 from the first frame and seed 0 from 1 s in, on one thread
// and on three, with the indices onResult was called with.
struct Draws {
  std::vector<euroc::RunResult> results;
  std::vector<std::size_t> reported;
};

const std::vector<euroc::Draw> kDraws = {{0, 0.0}, {1, 0.0}, {0, 1.0}};

euroc::RunOptions excerptOptions() {
  euroc::RunOptions options;
  options.dataset = kExcerpt;
  options.calibrationJson = test_support::fileBytes((kExcerpt / "calibration.json").string());
  options.configurationYaml = kSettings;
  return options;
}

Draws excerptDraws(unsigned jobs) {
  const euroc::RunOptions options = excerptOptions();
  Draws draws;
  draws.results = euroc::runDraws(options, kDraws, jobs,
                                  [&](std::size_t index, const euroc::RunResult& result) {
                                    EXPECT_FALSE(result.outputs.empty());
                                    draws.reported.push_back(index);
                                  });
  return draws;
}

// Whether both runs gave the same outputs, to the bit.
bool sameOutputs(const euroc::RunResult& a, const euroc::RunResult& b) {
  if (a.outputs.size() != b.outputs.size()) return false;
  for (std::size_t k = 0; k < a.outputs.size(); ++k) {
    const euroc::RunOutput& x = a.outputs[k];
    const euroc::RunOutput& y = b.outputs[k];
    const bool same =
        x.status == y.status && x.pose.time == y.pose.time &&
        x.pose.position.x == y.pose.position.x && x.pose.position.y == y.pose.position.y &&
        x.pose.position.z == y.pose.position.z && x.pose.orientation.x == y.pose.orientation.x &&
        x.pose.orientation.y == y.pose.orientation.y &&
        x.pose.orientation.z == y.pose.orientation.z &&
        x.pose.orientation.w == y.pose.orientation.w &&
        x.positionCovariance[0][0] == y.positionCovariance[0][0] &&
        x.positionCovariance[1][2] == y.positionCovariance[1][2];
    if (!same) return false;
  }
  return true;
}

class EurocExcerptDraws : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kExcerpt)) return;
    alone_ = new euroc::RunResult(euroc::run(excerptOptions()));
    oneJob_ = new Draws(excerptDraws(1));
    threeJobs_ = new Draws(excerptDraws(3));
  }
  static void TearDownTestSuite() {
    delete alone_;
    delete oneJob_;
    delete threeJobs_;
    alone_ = nullptr;
    oneJob_ = threeJobs_ = nullptr;
  }
  void SetUp() override {
    if (!oneJob_) GTEST_SKIP() << "shared data folder " << kExcerpt << " is absent";
  }

  // Seed 0 from the first frame outside the draws, with OpenCV's thread pool.
  static euroc::RunResult* alone_;
  static Draws* oneJob_;
  static Draws* threeJobs_;
};

euroc::RunResult* EurocExcerptDraws::alone_ = nullptr;
Draws* EurocExcerptDraws::oneJob_ = nullptr;
Draws* EurocExcerptDraws::threeJobs_ = nullptr;

// The excerpt cut at 1 s in the runner gives, byte for byte, the trajectory of a folder whose
// camera files lack their first 20 rows (the images and the IMU file the excerpt's own).
TEST_F(EurocExcerptDraws, CutGivesTheTrajectoryOfTheFolderCutAlike) {
  test_support::TemporaryDirectory cut;
  const fs::path source = kExcerpt / "mav0";
  fs::create_directories(fs::path(cut.path()) / "mav0");
  fs::create_directory_symlink(source / "imu0", fs::path(cut.path()) / "mav0" / "imu0");
  for (const char* camera : {"cam0", "cam1"}) {
    const fs::path folder = fs::path(cut.path()) / "mav0" / camera;
    fs::create_directories(folder);
    fs::create_directory_symlink(source / camera / "data", folder / "data");
    // The header, then the rows from the 21st on.
    std::string rows;
    int row = 0;
    std::string text = test_support::fileBytes((source / camera / "data.csv").string());
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end == std::string::npos ? end : end - start + 1);
      if (line[0] == '#' || row++ >= 20) rows += line;
      start = end == std::string::npos ? text.size() : end + 1;
    }
    cut.write("mav0/" + std::string(camera) + "/data.csv", rows);
  }
  euroc::RunOptions options;
  options.dataset = cut.path();
  options.calibrationJson = test_support::fileBytes((kExcerpt / "calibration.json").string());
  options.configurationYaml = std::string(kSettings) + "randomSeed: 0\n";
  const euroc::RunResult folderCut = euroc::run(options);
  const euroc::RunResult& runnerCut = oneJob_->results[2];
  EXPECT_EQ(runnerCut.frameTimes, folderCut.frameTimes);
  EXPECT_EQ(runnerCut.unpairedRows, folderCut.unpairedRows);
  EXPECT_GT(runnerCut.frameTimes.front(), oneJob_->results[0].frameTimes.front() + 0.99);

  test_support::TemporaryDirectory written;
  euroc::writeRunFiles(folderCut, written / "folder");
  euroc::writeRunFiles(runnerCut, written / "runner");
  const std::string folderTrajectory = test_support::fileBytes(written / "folder/trajectory.txt");
  EXPECT_FALSE(folderTrajectory.empty());
  EXPECT_EQ(test_support::fileBytes(written / "runner/trajectory.txt"), folderTrajectory);
}

// Each draw's run is the same on three threads as on one, and as the run alone, reported in the
// draws' order; the draws differ among themselves, so results that changed places would show.
TEST_F(EurocExcerptDraws, RunsAreTheSameWhateverTheJobCount) {
  const std::vector<std::size_t> inOrder = {0, 1, 2};
  EXPECT_EQ(oneJob_->reported, inOrder);
  EXPECT_EQ(threeJobs_->reported, inOrder);
  ASSERT_EQ(oneJob_->results.size(), kDraws.size());
  ASSERT_EQ(threeJobs_->results.size(), kDraws.size());
  for (std::size_t i = 0; i < kDraws.size(); ++i) {
    EXPECT_TRUE(sameOutputs(oneJob_->results[i], threeJobs_->results[i])) << "draw " << i;
    EXPECT_EQ(oneJob_->results[i].frameTimes, threeJobs_->results[i].frameTimes) << "draw " << i;
  }
  EXPECT_TRUE(sameOutputs(oneJob_->results[0], *alone_));
  EXPECT_FALSE(sameOutputs(oneJob_->results[0], oneJob_->results[1])) << "seeds 0 and 1";
}

// A failed run ends the draws with its refusal, and no result is reported.
TEST_F(EurocExcerptDraws, AFailedDrawPassesItsRefusalOn) {
  const euroc::RunOptions options = excerptOptions();
  std::vector<std::size_t> reported;
  try {
    euroc::runDraws(options, {{0, 9.0}, {0, 99.0}}, 2,
                    [&](std::size_t index, const euroc::RunResult&) { reported.push_back(index); });
    ADD_FAILURE() << "accepted cuts past the end";
  } catch (const euroc::InputError& error) {
    EXPECT_NE(std::string(error.what()).find("after the start cut"), std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(reported.empty());
}

// A run's figures as the draws' summaries read them: its ATE and its largest TRACKING error (m),
// or none without ground truth, where the largest distance from the first TRACKING position counts.
euroc::RunFigures drawFigures(double ate, double largestDistance = NAN) {
  euroc::RunFigures figures;
  figures.groundTruth = !std::isnan(ate);
  figures.ate = ate;
  figures.largestTrackedError = figures.groundTruth ? 2 * ate : NAN;
  figures.largestDistance = largestDistance;
  figures.trackingAtEnd = ate < 0.02 || std::isnan(ate);
  figures.firstTracking = 0.05;
  return figures;
}

// The closing table: each variant's draws summed up per start cut (a draw counts at its own cut,
// whatever the order of the draws) and over all of them, one row per configuration; without ground
// truth the largest distance from the first TRACKING position stands in for the ATE.
TEST(DrawsTable, GivesEachVariantsMeansAndWorstCasesPerCutAndConfiguration) {
  const std::vector<euroc::Draw> draws = {{0, 1.0}, {0, 0.0}, {1, 1.0}, {1, 0.0}};
  const std::vector<double> cuts = {0.0, 1.0};
  const euroc::DrawsSummary defaults = euroc::summarizeDraws(
      "stereo", "defaults", draws, cuts,
      {drawFigures(0.004), drawFigures(0.010), drawFigures(0.006), drawFigures(0.030)});
  ASSERT_EQ(defaults.atCuts.size(), 2u);
  EXPECT_NEAR(defaults.atCuts[0].meanAte, 0.020, 1e-12);
  EXPECT_NEAR(defaults.atCuts[1].meanAte, 0.005, 1e-12);
  EXPECT_NEAR(defaults.all.worstAte, 0.030, 1e-12);
  const euroc::DrawsSummary configured = euroc::summarizeDraws(
      "stereo", "config/euroc.yaml", draws, cuts,
      {drawFigures(0.004), drawFigures(0.008), drawFigures(0.006), drawFigures(0.008)});
  EXPECT_EQ(
      euroc::comparisonTable("0-1", {defaults, configured}),
      "ATE over seeds 0-1, mean and worst (mm):\n"
      "| variant | configuration | start 0 s | start 1 s | all starts | largest TRACKING error "
      "(mm) | TRACKING at the end |\n"
      "|---|---|---|---|---|---|---|\n"
      "| stereo | defaults | 20.00, worst 30.00 | 5.00, worst 6.00 | 12.50, worst 30.00 | "
      "60.0 | 3 of 4 |\n"
      "| stereo | config/euroc.yaml | 8.00, worst 8.00 | 5.00, worst 6.00 | 6.50, worst 8.00 | "
      "16.0 | 4 of 4 |\n");

  const euroc::DrawsSummary standing =
      euroc::summarizeDraws("mono", "defaults", {{0, 0.0}, {1, 0.0}}, {0.0},
                            {drawFigures(NAN, 0.004), drawFigures(NAN, 0.010)});
  EXPECT_EQ(euroc::comparisonTable("0-1", {standing}),
            "Largest distance from the first TRACKING position over seeds 0-1, mean and worst "
            "(mm):\n"
            "| variant | configuration | start 0 s | all starts | largest TRACKING error (mm) | "
            "TRACKING at the end |\n"
            "|---|---|---|---|---|---|\n"
            "| mono | defaults | 7.00, worst 10.00 | 7.00, worst 10.00 | none | 2 of 2 |\n");

  EXPECT_THROW(euroc::summarizeDraws("stereo", "defaults", draws, cuts, {drawFigures(0.004)}),
               euroc::InputError);
  EXPECT_THROW(
      euroc::summarizeDraws("stereo", "defaults", draws, {0.0},
                            std::vector<euroc::RunFigures>(draws.size(), drawFigures(0.004))),
      euroc::InputError);
  EXPECT_THROW(euroc::comparisonTable("0-1", {defaults, standing}), euroc::InputError);
}

}  // namespace
