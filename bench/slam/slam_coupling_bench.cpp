// slam_coupling_bench [SHARED_DATA_DIR]
//
// The cost of the odometry's SLAM coupling, in one run, through the public API with the engine on
// the feeding thread (tools/runner/euroc_runner.h):
// - on the EuRoC stereo excerpt with `useSlam`: SLAM's step per request (SyncSlam::process on the
//   SLAM worker, CPU time of that thread) against the EKF odometry's step per frame set, with and
//   without SLAM, and the wall time from a request's submission to the application of its result;
// - on the 30 s feature flight: the VIO mapper's step per frame (`useSlamOdometry`) against the
//   EKF odometry's;
// each as median and 90th percentile in milliseconds, and as a share of one core at the
// recording's own rate (the summed step times over the recording's duration).
// Then the determinism of `useSlam` on both: with results awaited (`nonBlockingSlamResults: false`)
// and with results taken once ready, the largest difference of the output positions between runs
// with and without the SLAM worker thread.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "tools/runner/euroc_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMedian = 0.5;
constexpr double kHighQuantile = 0.9;
constexpr double kMillisecondsPerSecond = 1e3;
constexpr double kPercent = 100.0;

euroc::RunResult runOn(const fs::path& dataset, const std::string& configuration) {
  euroc::RunOptions options;
  options.dataset = dataset;
  options.calibrationJson = euroc::readText(dataset / "calibration.json");
  options.configurationYaml = "vioThread: false\n" + configuration;
  return euroc::run(options);
}

double recordingSeconds(const euroc::RunResult& result) {
  return result.frameTimes.back() - result.frameTimes.front();
}

// With `seconds`, also the summed times as a share of one core over that duration.
void printTimes(const char* what, const std::vector<double>& milliseconds, double seconds = 0) {
  std::printf("%-58s median %8.3f ms, p90 %8.3f ms, %5zu calls", what,
              euroc::quantile(milliseconds, kMedian), euroc::quantile(milliseconds, kHighQuantile),
              milliseconds.size());
  if (seconds > 0) {
    const double total = std::accumulate(milliseconds.begin(), milliseconds.end(), 0.0);
    std::printf(", %5.1f %% of one core", kPercent * total / (seconds * kMillisecondsPerSecond));
  }
  std::printf("\n");
}

// Largest position difference of outputs of the same index, and how many differ at all.
void printDifference(const char* what, const euroc::RunResult& a, const euroc::RunResult& b) {
  double largest = 0;
  std::size_t differing = 0;
  const std::size_t n = std::min(a.outputs.size(), b.outputs.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double d =
        euroc::positionDistance(a.outputs[k].pose.position, b.outputs[k].pose.position);
    if (d != 0 || a.outputs[k].pose.time != b.outputs[k].pose.time) ++differing;
    largest = std::max(largest, d);
  }
  std::printf("%-58s %zu and %zu outputs, %zu differ, largest position difference %.3g m\n", what,
              a.outputs.size(), b.outputs.size(), differing, largest);
}

int runProgram(int argc, char** argv) {
  const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path(QUORLIS_SHARED_DATA_DIR);
  const fs::path excerpt = data / "euroc-v101-excerpt";
  const fs::path flight = data / "euroc-v101-features-30s";

  std::printf("EuRoC stereo excerpt, useSlam with the SLAM worker:\n");
  const euroc::RunResult ekf = runOn(excerpt, "");
  const euroc::RunResult slam = runOn(excerpt, "useSlam: true\n");
  const double excerptSeconds = recordingSeconds(slam);
  printTimes("  EKF odometry step per frame set, without SLAM", ekf.frameStepMilliseconds,
             recordingSeconds(ekf));
  printTimes("  EKF odometry step per frame set, with SLAM", slam.frameStepMilliseconds,
             excerptSeconds);
  printTimes("  SLAM step per request (SyncSlam::process, worker CPU)",
             slam.slam.stepCpuMilliseconds, excerptSeconds);
  printTimes("  submission to application per applied result (wall)",
             slam.slam.latencyMilliseconds);
  std::printf("  %zu requests, %zu results applied, SLAM ready: %s\n", slam.slam.submitted,
              slam.slam.applied, slam.slam.ready ? "yes" : "no");

  std::printf("EuRoC 30 s feature flight, mono feature tracks:\n");
  const euroc::RunResult flightEkf = runOn(flight, "useStereo: false\nuseEkfInit: false\n");
  const euroc::RunResult flightMapper =
      runOn(flight, "useStereo: false\nuseEkfInit: false\nuseSlamOdometry: true\n");
  printTimes("  EKF odometry step per frame", flightEkf.frameStepMilliseconds,
             recordingSeconds(flightEkf));
  printTimes("  VIO mapper (SLAM-based odometry) step per frame",
             flightMapper.frameStepMilliseconds, recordingSeconds(flightMapper));

  std::printf("Determinism of useSlam, with against without the SLAM worker:\n");
  for (const bool features : {false, true}) {
    for (const bool nonBlocking : {false, true}) {
      const std::string results = std::string(features ? "useStereo: false\nuseEkfInit: false\n" : "") +
                                  "useSlam: true\nnonBlockingSlamResults: " +
                                  (nonBlocking ? "true" : "false");
      const fs::path& dataset = features ? flight : excerpt;
      const euroc::RunResult withWorker = runOn(dataset, results + "\nslamWorkerThread: true\n");
      const euroc::RunResult inline_ = runOn(dataset, results + "\nslamWorkerThread: false\n");
      const std::string what = std::string(features ? "  feature flight" : "  excerpt") +
                               (nonBlocking ? ", results taken once ready" : ", results awaited");
      printDifference(what.c_str(), withWorker, inline_);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return euroc::runGuarded("slam_coupling_bench", runProgram, argc, argv);
}
