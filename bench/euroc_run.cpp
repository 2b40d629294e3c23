// euroc_run DATASET CALIBRATION_JSON OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]
//
// Runs the VIO on a EuRoC / ASL recording through the public API (tests/support/euroc_runner.h),
// stereo, or mono on cam0 with `-useStereo=false`; writes OUTPUT_DIR/trajectory.txt ("time tx ty
// tz qx qy qz qw" per output: the device pose in the world frame, time in seconds) and
// OUTPUT_DIR/frame_times.txt ("time milliseconds" per frame set: the wall time of the API calls
// from that frame set up to the next), and prints a summary.
// `-name=value` arguments replace the YAML file's entries of those names. A recording is replayed
// as fast as it can be read, so unless the YAML or an argument says otherwise the odometry runs on
// the feeding thread (`vioThread: false`): no frame is dropped for want of time, two runs give the
// same trajectory and the per-frame times are those of the whole step. A mono run starts without
// the stereo filter initialiser (`useEkfInit: false`) unless told otherwise. Bad input ends the run
// with a message naming the file (and line) and exit status 1. `-recordingPath=FOLDER` records the
// run's inputs and outputs into FOLDER (data.jsonl, the camera videos, calibration.json,
// vio_config.yaml).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/euroc_runner.h"

namespace {

constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kMedian = 0.5;
constexpr double kHighQuantile = 0.9;
constexpr int kUsageStatus = 2;

const char* kUsage =
    "usage: euroc_run DATASET CALIBRATION_JSON OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]\n";

const char* statusName(quorlis::TrackingStatus status) {
  switch (status) {
    case quorlis::TrackingStatus::INIT:
      return "INIT";
    case quorlis::TrackingStatus::TRACKING:
      return "TRACKING";
    case quorlis::TrackingStatus::LOST_TRACKING:
      return "LOST_TRACKING";
  }
  return "UNKNOWN";
}

int runProgram(int argc, char** argv) {
  const euroc::CommandLine arguments = euroc::parseCommandLine(argc, argv);
  if (arguments.positional.size() < 3 || arguments.positional.size() > 4) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  const std::vector<std::string>& positional = arguments.positional;
  std::vector<std::pair<std::string, std::string>> overrides = arguments.overrides;
  // The recording folder is the builder's, not a parameter of the configuration.
  std::string recordingFolder;
  for (auto entry = overrides.begin(); entry != overrides.end();) {
    if (entry->first == "recordingPath") {
      recordingFolder = entry->second;
      entry = overrides.erase(entry);
    } else {
      ++entry;
    }
  }
  const std::string yaml = positional.size() == 4 ? euroc::readText(positional[3]) : "";
  if (!euroc::configurationNames(yaml, overrides, "vioThread")) {
    overrides.emplace_back("vioThread", "false");
  }
  // The filter initialiser needs stereo frames: a mono run starts without it unless told.
  if (!euroc::configurationNames(yaml, overrides, "useEkfInit") &&
      !euroc::configuredForStereo(euroc::mergeConfiguration(yaml, overrides))) {
    overrides.emplace_back("useEkfInit", "false");
  }
  euroc::RunOptions options;
  options.dataset = positional[0];
  options.calibrationJson = euroc::readText(positional[1]);
  options.configurationYaml = euroc::mergeConfiguration(yaml, overrides);
  options.recordingFolder = recordingFolder;
  euroc::RunOutputFiles files(positional[2]);

  const euroc::RunResult result = euroc::run(options);
  auto stamp = [&](double seconds) {
    return euroc::stampText(result.origin + std::llround(seconds * kNanosecondsPerSecond));
  };
  char line[256];
  for (const euroc::RunOutput& output : result.outputs) {
    const quorlis::Pose& pose = output.pose;
    std::snprintf(line, sizeof(line), "%s %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n",
                  stamp(pose.time).c_str(), pose.position.x, pose.position.y, pose.position.z,
                  pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w);
    files.trajectory << line;
  }
  for (std::size_t i = 0; i < result.frameTimes.size(); ++i) {
    std::snprintf(line, sizeof(line), "%s %.3f\n", stamp(result.frameTimes[i]).c_str(),
                  result.apiMilliseconds[i]);
    files.frameTimes << line;
  }
  files.close();

  if (result.stereo) {
    std::printf(
        "mode: stereo\nframes: %zu stereo pairs (%zu rows without partner, %zu pairs "
        "without image), %zu IMU rows, %zu outputs\n",
        result.frameTimes.size(), result.unpairedRows, result.missingImages, result.imuRows,
        result.outputs.size());
  } else {
    std::printf(
        "mode: mono (cam0)\nframes: %zu frames (%zu without image), %zu IMU rows, %zu "
        "outputs\n",
        result.frameTimes.size(), result.missingImages, result.imuRows, result.outputs.size());
  }
  const auto tracking = std::find_if(
      result.outputs.begin(), result.outputs.end(),
      [](const euroc::RunOutput& o) { return o.status == quorlis::TrackingStatus::TRACKING; });
  if (tracking != result.outputs.end()) {
    std::printf("first TRACKING: %s s (%.3f s after the first frame)\n",
                stamp(tracking->pose.time).c_str(),
                tracking->pose.time - result.frameTimes.front());
  } else {
    std::printf("first TRACKING: never\n");
  }
  if (!result.outputs.empty()) {
    const euroc::RunOutput& last = result.outputs.back();
    std::printf("final status: %s\n", statusName(last.status));
    std::printf("final position: %.4f %.4f %.4f m, 1-sigma %.4f %.4f %.4f m\n",
                last.pose.position.x, last.pose.position.y, last.pose.position.z,
                std::sqrt(std::max(0.0, last.positionCovariance[0][0])),
                std::sqrt(std::max(0.0, last.positionCovariance[1][1])),
                std::sqrt(std::max(0.0, last.positionCovariance[2][2])));
  } else {
    std::printf("final status: no output\n");
  }
  std::printf("ms per frame set, whole API path: median %.3f, p90 %.3f\n",
              euroc::quantile(result.apiMilliseconds, kMedian),
              euroc::quantile(result.apiMilliseconds, kHighQuantile));
  std::printf("ms per frame set, odometry steps alone: median %.3f, p90 %.3f\n",
              euroc::quantile(result.odometryMilliseconds, kMedian),
              euroc::quantile(result.odometryMilliseconds, kHighQuantile));
  std::vector<double> overhead;
  for (std::size_t i = 0; i < result.apiMilliseconds.size(); ++i) {
    overhead.push_back(result.apiMilliseconds[i] - result.odometryMilliseconds[i]);
  }
  const double overheadMedian = euroc::quantile(overhead, kMedian);
  std::printf("API overhead per frame set: median %.3f ms, %.1f %% of the odometry steps' median\n",
              overheadMedian,
              100.0 * overheadMedian / euroc::quantile(result.odometryMilliseconds, kMedian));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return euroc::runGuarded("euroc_run", runProgram, argc, argv); }
