// feature_flight_run FOLDER [PARAMETERS.yaml] [-name=value ...]
//
// Runs the VIO mono on a flight given as camera-0 feature tracks (a folder like
// ../shared/data/euroc-v101-features-30s: imu.csv, features.csv, calibration.json,
// ground_truth_tum.txt) through the public feature input (addFrameFeatures), on the feeding
// thread (tools/runner/euroc_runner.h), and prints the accuracy against the ground truth:
// position RMSE after a rigid alignment (rotation and translation, no scale) of the estimated
// positions at the frame times onto the true ones, and the aligned error every 5 s. `-name=value`
// arguments replace the YAML file's entries of those names. Bad input ends the run with a message
// and exit status 1.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tools/runner/euroc_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsageStatus = 2;
constexpr double kMedian = 0.5;
constexpr double kHighQuantile = 0.9;
// Outputs closer than this to a report time are the report's.
constexpr double kSameFrameSeconds = 1e-3;
constexpr double kReportEverySeconds = 5.0;

const char* kUsage = "usage: feature_flight_run FOLDER [PARAMETERS.yaml] [-name=value ...]\n";

int runProgram(int argc, char** argv) {
  const euroc::CommandLine line = euroc::parseCommandLine(argc, argv);
  if (line.positional.empty() || line.positional.size() > 2) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  const fs::path folder = line.positional[0];
  if (!euroc::isFeatureFolder(folder))
    throw euroc::InputError(folder.string() + ": no features.csv");
  const std::string yaml =
      line.positional.size() == 2 ? euroc::readParameterFile(line.positional[1]) : "";
  std::vector<std::pair<std::string, std::string>> overrides = line.overrides;
  // Mono, on the feeding thread, without the stereo initialiser, unless told otherwise.
  for (const char* name : {"vioThread", "useStereo", "useEkfInit"}) {
    if (!euroc::configurationNames(yaml, overrides, name)) overrides.emplace_back(name, "false");
  }
  euroc::RunOptions options;
  options.dataset = folder;
  options.calibrationJson = euroc::readCalibrationFile(folder / "calibration.json");
  options.configurationYaml = euroc::mergeConfiguration(yaml, overrides);
  const euroc::RunResult result = euroc::run(options);
  const euroc::TrajectoryError error =
      euroc::alignedPositionError(result, folder / "ground_truth_tum.txt");

  const auto lost = std::count_if(
      result.outputs.begin(), result.outputs.end(),
      [](const euroc::RunOutput& o) { return o.status == quorlis::TrackingStatus::LOST_TRACKING; });
  std::printf("frames: %zu, tracked outputs at frame times: %zu, LOST_TRACKING outputs: %zu\n",
              result.frameTimes.size(), error.errors.size(), static_cast<std::size_t>(lost));
  std::printf("position RMSE after rigid alignment: %.4f m (first tracked output %.2f s)\n",
              error.rmse, error.times.front());
  std::printf("aligned position error every %.0f s:", kReportEverySeconds);
  double next = 0;
  for (std::size_t i = 0; i < error.times.size(); ++i) {
    if (error.times[i] + kSameFrameSeconds < next) continue;
    std::printf(" %.0fs %.3f", next, error.errors[i]);
    next += kReportEverySeconds;
  }
  std::printf(" (m)\nms per frame, whole API path: median %.3f, p90 %.3f\n",
              euroc::quantile(result.apiMilliseconds, kMedian),
              euroc::quantile(result.apiMilliseconds, kHighQuantile));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return euroc::runGuarded("feature_flight_run", runProgram, argc, argv);
}
