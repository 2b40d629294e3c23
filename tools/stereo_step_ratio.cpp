// stereo_step_ratio [DATASET [CALIBRATION_JSON]] [-name=value ...]
//
// The whole stereo VIO step against a bare OpenCV stereo front end on the same frames in the same
// run, both on one core. The VIO runs as euroc_run runs it (on the feeding thread, OpenCV
// sequential: `maxOpenCvThreads: 0`); its time per frame set is the wall time of all API calls
// from that pair up to the next (the pair's own call and the IMU rows after it): image intake,
// tracking, filter, visual update, output.
// The bare front end then works on the same grey pairs: cam0 t-1 -> t pyramidal Lucas-Kanade
// (21x21 window, 3 pyramid levels) of the previous frame's points with a forward-backward check
// (back-tracked within 1 px), new Shi-Tomasi corners (goodFeaturesToTrack) away from the kept
// points up to 200, and cam0 -> cam1 Lucas-Kanade of all of them. The two take turns, a whole
// run each, three times, so that a machine whose load changes weighs on both alike; the medians
// are over all rounds. Prints both medians and the ratio VIO step / front end (goal at most 1.0,
// better 0.7), also per round, in wall time and in the feeding thread's CPU time, which other
// processes on a shared machine disturb far less. `-name=value` arguments
// are parameters of the VIO. Defaults: the EuRoC excerpt of ../shared/data and its calibration.

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "tools/runner/euroc_runner.h"
#include "tools/runner/thread_cpu_time.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kUsageStatus = 2;
constexpr double kMedian = 0.5;
constexpr double kHighQuantile = 0.9;

constexpr int kCorners = 200;
constexpr double kCornerQuality = 0.01;
constexpr double kCornerMinDistance = 10.0;
constexpr int kWindow = 21;
constexpr int kPyramidLevels = 3;  // levels 0, 1, 2
constexpr double kForwardBackwardPixels = 1.0;
constexpr int kRounds = 3;

const char* kUsage = "usage: stereo_step_ratio [DATASET [CALIBRATION_JSON]] [-name=value ...]\n";

// The bare front end's state: cam0 points of the previous frame.
class BareStereoFrontEnd {
 public:
  // Wall milliseconds for the pair; its thread CPU milliseconds in `cpuMilliseconds`.
  double process(const cv::Mat& left, const cv::Mat& right, double& cpuMilliseconds) {
    const double cpuStart = tools::threadCpuSeconds();
    const auto start = Clock::now();
    const cv::Size window(kWindow, kWindow);
    std::vector<cv::Point2f> kept;
    if (!previous_.empty() && !points_.empty()) {
      std::vector<cv::Point2f> forward, backward;
      std::vector<unsigned char> forwardFound, backwardFound;
      std::vector<float> error;
      cv::calcOpticalFlowPyrLK(previous_, left, points_, forward, forwardFound, error, window,
                               kPyramidLevels - 1);
      cv::calcOpticalFlowPyrLK(left, previous_, forward, backward, backwardFound, error, window,
                               kPyramidLevels - 1);
      for (std::size_t i = 0; i < points_.size(); ++i) {
        if (forwardFound[i] && backwardFound[i] &&
            cv::norm(backward[i] - points_[i]) <= kForwardBackwardPixels) {
          kept.push_back(forward[i]);
        }
      }
    }
    if (static_cast<int>(kept.size()) < kCorners) {
      cv::Mat mask(left.size(), CV_8UC1, cv::Scalar(255));
      for (const cv::Point2f& p : kept) {
        cv::circle(mask, p, static_cast<int>(kCornerMinDistance), cv::Scalar(0), cv::FILLED);
      }
      std::vector<cv::Point2f> corners;
      cv::goodFeaturesToTrack(left, corners, kCorners - static_cast<int>(kept.size()),
                              kCornerQuality, kCornerMinDistance, mask);
      kept.insert(kept.end(), corners.begin(), corners.end());
    }
    if (!kept.empty()) {
      std::vector<cv::Point2f> inRight;
      std::vector<unsigned char> found;
      std::vector<float> error;
      cv::calcOpticalFlowPyrLK(left, right, kept, inRight, found, error, window,
                               kPyramidLevels - 1);
      stereoMatches_ = 0;
      for (unsigned char f : found) stereoMatches_ += f;
    }
    points_ = std::move(kept);
    previous_ = left;
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cpuMilliseconds = (tools::threadCpuSeconds() - cpuStart) * 1e3;
    return wall;
  }
  std::size_t points() const { return points_.size(); }
  int stereoMatches() const { return stereoMatches_; }

 private:
  cv::Mat previous_;
  std::vector<cv::Point2f> points_;
  int stereoMatches_ = 0;
};

int runProgram(int argc, char** argv) {
  const euroc::CommandLine line = euroc::parseCommandLine(argc, argv);
  if (line.positional.size() > 2) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  const fs::path dataset = line.positional.empty()
                               ? fs::path(QUORLIS_SHARED_DATA_DIR) / "euroc-v101-excerpt"
                               : fs::path(line.positional[0]);
  const fs::path calibration =
      line.positional.size() == 2 ? fs::path(line.positional[1]) : dataset / "calibration.json";
  std::vector<std::pair<std::string, std::string>> overrides = {
      {"vioThread", "false"}, {"maxOpenCvThreads", "0"}, {"useStereo", "true"}};
  overrides.insert(overrides.end(), line.overrides.begin(), line.overrides.end());

  std::vector<std::pair<cv::Mat, cv::Mat>> pairs;
  euroc::RunOptions options;
  options.dataset = dataset;
  options.calibrationJson = euroc::readCalibrationFile(calibration);
  options.configurationYaml = euroc::mergeConfiguration("", overrides);
  options.alterImages = [&pairs](double, cv::Mat& left, cv::Mat& right) {
    pairs.emplace_back(left.clone(), right.clone());
  };

  // Per round, the first pair of each is left out: it has no previous frame to track from.
  std::vector<double> vio, vioCpu, bare, bareCpu;
  std::size_t points = 0;
  int stereoMatches = 0;
  for (int round = 0; round < kRounds; ++round) {
    const euroc::RunResult result = euroc::run(options);
    options.alterImages = nullptr;
    const std::vector<double> roundVio(result.apiMilliseconds.begin() + 1,
                                       result.apiMilliseconds.end());
    vio.insert(vio.end(), roundVio.begin(), roundVio.end());
    vioCpu.insert(vioCpu.end(), result.apiCpuMilliseconds.begin() + 1,
                  result.apiCpuMilliseconds.end());

    cv::setNumThreads(0);
    BareStereoFrontEnd frontEnd;
    std::vector<double> roundBare;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      double cpu = 0;
      const double wall = frontEnd.process(pairs[i].first, pairs[i].second, cpu);
      if (i == 0) continue;
      roundBare.push_back(wall);
      bareCpu.push_back(cpu);
      points += frontEnd.points();
      stereoMatches += frontEnd.stereoMatches();
    }
    bare.insert(bare.end(), roundBare.begin(), roundBare.end());
    std::printf("round %d: VIO step median %.3f ms, bare front end median %.3f ms, ratio %.2f\n",
                round + 1, euroc::quantile(roundVio, kMedian), euroc::quantile(roundBare, kMedian),
                euroc::quantile(roundVio, kMedian) / euroc::quantile(roundBare, kMedian));
  }
  const double vioMedian = euroc::quantile(vio, kMedian);
  const double bareMedian = euroc::quantile(bare, kMedian);
  const double vioCpuMedian = euroc::quantile(vioCpu, kMedian);
  const double bareCpuMedian = euroc::quantile(bareCpu, kMedian);
  const double bareSteps = static_cast<double>(bare.size());
  std::printf("stereo pairs: %zu, %d rounds (the first pair of each run left out of the times)\n",
              pairs.size(), kRounds);
  std::printf("whole stereo VIO step, ms per frame set: median %.3f, p90 %.3f (%zu steps)\n",
              vioMedian, euroc::quantile(vio, kHighQuantile), vio.size());
  std::printf(
      "bare OpenCV stereo front end, ms per pair: median %.3f, p90 %.3f (%.0f points, "
      "%.0f stereo matches per pair on average)\n",
      bareMedian, euroc::quantile(bare, kHighQuantile), static_cast<double>(points) / bareSteps,
      stereoMatches / bareSteps);
  std::printf("ratio VIO step / bare front end (medians): %.2f\n", vioMedian / bareMedian);
  std::printf("thread CPU time, ms: VIO step median %.3f, bare front end median %.3f, ratio %.2f\n",
              vioCpuMedian, bareCpuMedian, vioCpuMedian / bareCpuMedian);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return euroc::runGuarded("stereo_step_ratio", runProgram, argc, argv);
}
