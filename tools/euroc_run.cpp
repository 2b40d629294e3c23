// euroc_run DATASET CALIBRATION_JSON OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]
//           [-variant=NAME[:name=value,name=value...] ...] [-startCut=SECONDS]
//           [-frameRange=FIRST-LAST]
//
// Runs the VIO on a EuRoC / ASL recording through the public API (tools/runner/euroc_runner.h),
// stereo, or mono on cam0 with `-useStereo=false`, or on a feature folder (imu.csv and cam0's
// feature tracks in features.csv, replayed mono through the feature input); writes
// OUTPUT_DIR/trajectory.txt ("time tx ty tz qx qy qz qw" per output: the device pose in the world
// frame, time in seconds) and OUTPUT_DIR/frame_times.txt ("time milliseconds" per frame set: the
// wall time of the API calls from that frame set up to the next), and prints a summary.
//
// With `-variant` arguments it runs once per variant, each with the configuration plus the
// variant's own entries (none: the configuration as it is), writes the two files into
// OUTPUT_DIR/NAME/ and prints one line per variant: the status timeline; with SLAM its key frames
// (the most in a mapper output and those of the final, trimmed map) and the final map's points
// seen in key-frame images, the results the odometry applied of those it submitted and
// when SLAM was first ready (the summary of a single run gives the same SLAM line); the largest
// distance from the first tracked position; the accuracy (below); and the odometry's time per
// frame set. Every time printed is in seconds after the run's first frame.
// Accuracy, in the summary and in each variant line, when the data has ground truth: with a
// ground_truth_tum.txt beside it the position RMSE after a rigid alignment (ATE); with a prism
// track (leica0/data.csv and sensor.yaml beside cam0/) the RMSE of the prism positions after a
// position and yaw alignment, each output compared with the track 0.14 s later (the EuRoC Machine
// Hall recordings' clock shift); then the RMS error per half-second over the first 3 s after the
// first frame and per 2 s after, the final position 1-sigma norm (the root of the covariance's
// trace) as a fraction of the ATE, and the position NEES over the run (tools/runner/run_figures.h);
// "none" for the last two when the outputs carry no position covariance (the SLAM-based
// odometry's). `-frameRange=FIRST-LAST` (or `FIRST-`, to the end) gives only those frames, counted
// from 0 among cam0's rows, and `-startCut=S` starts the run at the frame nearest to S seconds
// after the first (after FIRST with both): a cold start at another moment of the motion. Both go as
// a variant's entries too; the IMU rows are all given, and the run keeps the recording's clock.
// `-name=value` arguments replace the YAML file's entries of those names. A recording is replayed
// as fast as it can be read, so unless the YAML or an argument says otherwise the odometry runs on
// the feeding thread (`vioThread: false`): no frame is dropped for want of time, two runs give the
// same trajectory and the per-frame times are those of the whole step. A mono run starts without
// the stereo filter initialiser (`useEkfInit: false`) unless told otherwise. Bad input ends the run
// with a message naming the file (and line) and exit status 1. `-recordingPath=FOLDER` records the
// run's inputs and outputs into FOLDER (data.jsonl, the camera videos, calibration.json,
// vio_config.yaml). With a prism track, each variant after the first is also judged in the first
// variant's alignment, over its outputs from SLAM's first ready result on: a run that loads the map
// the first one saved (`-variant=save:mapSavePath=M -variant=load:mapLoadPath=M,fixedMap=true`) is
// then measured in that map's world frame.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/output_json.h"
#include "tools/runner/draws.h"
#include "tools/runner/euroc_runner.h"
#include "tools/runner/run_configuration.h"
#include "tools/runner/run_figures.h"

namespace {

namespace fs = std::filesystem;

constexpr double kMedian = 0.5;
constexpr double kHighQuantile = 0.9;
constexpr int kUsageStatus = 2;

const char* kUsage =
    "usage: euroc_run DATASET CALIBRATION_JSON OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]\n"
    "                 [-variant=NAME[:name=value,name=value...] ...] [-startCut=SECONDS]\n"
    "                 [-frameRange=FIRST-LAST]\n";

// The frames of one run: those of the last `-frameRange=` entry's range (all without one), from
// the frame nearest to the last `-startCut=` entry's time after its first; both taken out of the
// overrides, the command line's and then a variant's.
euroc::FrameRange frameRange(std::initializer_list<euroc::Overrides*> layers) {
  std::vector<std::string> ranges;
  std::vector<std::string> startCuts;
  for (euroc::Overrides* layer : layers) {
    for (const std::string& text : euroc::takeEntries(*layer, "frameRange")) {
      ranges.push_back(text);
    }
    for (const std::string& text : euroc::takeEntries(*layer, "startCut")) {
      startCuts.push_back(text);
    }
  }
  euroc::FrameRange range =
      ranges.empty() ? euroc::FrameRange() : euroc::parseFrameRange(ranges.back());
  if (!startCuts.empty()) range.startCut = euroc::parseStartCut(startCuts.back());
  return range;
}

// Whether SLAM ran behind the odometry (a mapper output came, or a frame was sent to it).
bool ranSlam(const euroc::RunResult& result) {
  return !result.map.keyFrames.empty() || result.slam.submitted > 0;
}

// The time of the engine's clock in seconds after the run's first frame, the clock of every time
// the program prints.
double afterFirstFrame(const euroc::RunResult& result, double time) {
  return time - result.frameTimes.front();
}

// What SLAM did: "key frames most 6 final 3, image map points 235, results applied 24 of 24
// submitted, ready 3.65 s after the first frame" (or "never ready").
std::string slamText(const euroc::RunResult& result) {
  const euroc::SlamReport& slam = result.slam;
  const std::vector<std::size_t>& keyFrames = result.map.keyFrames;
  std::ostringstream text;
  // The final map is trimmed of its newest key frames; its map points are those seen in
  // key-frame images.
  text << std::fixed << std::setprecision(2) << "key frames most "
       << (keyFrames.empty() ? 0 : *std::max_element(keyFrames.begin(), keyFrames.end()))
       << " final " << (keyFrames.empty() ? 0 : keyFrames.back()) << ", image map points "
       << result.map.mapPoints << ", results applied " << slam.applied << " of " << slam.submitted
       << " submitted, ";
  if (std::isnan(slam.firstReadyTime)) {
    text << "never ready";
  } else {
    text << "ready " << afterFirstFrame(result, slam.firstReadyTime) << " s after the first frame";
  }
  return text.str();
}

void printSummary(const euroc::RunResult& result, const fs::path& dataset) {
  auto stamp = [&](double seconds) {
    return euroc::stampText(euroc::stampAfter(result.origin, seconds));
  };
  if (result.features) {
    std::printf("mode: mono feature tracks (cam0)\nframes: %zu frames, %zu IMU rows, %zu outputs\n",
                result.frameTimes.size(), result.imuRows, result.outputs.size());
  } else if (result.stereo) {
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
  if (ranSlam(result)) std::printf("SLAM: %s\n", slamText(result).c_str());
  if (!result.outputs.empty()) {
    const euroc::RunOutput& last = result.outputs.back();
    std::printf("final status: %s\n", api::trackingStatusName(last.status));
    std::printf("final position: %.4f %.4f %.4f m, ", last.pose.position.x, last.pose.position.y,
                last.pose.position.z);
    if (euroc::carriesPositionCovariance(last)) {
      std::printf("1-sigma %.4f %.4f %.4f m\n",
                  std::sqrt(std::max(0.0, last.positionCovariance[0][0])),
                  std::sqrt(std::max(0.0, last.positionCovariance[1][1])),
                  std::sqrt(std::max(0.0, last.positionCovariance[2][2])));
    } else {
      std::printf("1-sigma none (the output carries no position covariance)\n");
    }
  } else {
    std::printf("final status: no output\n");
  }
  std::printf("outputs discarded by a full output queue: %llu\n",
              static_cast<unsigned long long>(result.discardedOutputs));
  const std::optional<euroc::Accuracy> accuracy = euroc::accuracyOf(result, dataset);
  if (accuracy && !accuracy->problem.empty()) {
    std::printf("ATE: none (%s)\n", accuracy->problem.c_str());
  } else if (accuracy) {
    const euroc::RunFigures figures = euroc::figuresOf(result, *accuracy);
    std::printf("ATE RMSE %.4f m over %zu frames (%s)\n", figures.ate, figures.compared,
                accuracy->groundTruth.c_str());
    std::printf("error RMS per window after the first frame, m: %s\n",
                euroc::windowsText(figures.windows, euroc::LengthUnit::METRES).c_str());
    if (std::isnan(figures.finalSigma)) {
      std::printf("final position 1-sigma norm none\n");
    } else {
      std::printf("final position 1-sigma norm %.4f m, %.3f of the ATE\n", figures.finalSigma,
                  figures.sigmaToAte);
    }
    std::printf("position NEES over the run %s (3 when the covariance covers the error)\n",
                euroc::figureText("%.1f", figures.nees).c_str());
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
}

// The error of a later variant in the first variant's alignment to the prism track, over its
// outputs from SLAM's first ready result on (all of them without SLAM): "; in the first
// variant's alignment from 6.65 s RMSE 0.0123 m over 70 frames".
std::string inFirstAlignmentText(const euroc::RunResult& result, const fs::path& dataset,
                                 const Eigen::Matrix4d& alignment) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << "; in the first variant's alignment ";
  const bool slam = ranSlam(result);
  if (slam && std::isnan(result.slam.firstReadyTime)) return text.str() + "none (SLAM never ready)";
  const double from = slam ? result.slam.firstReadyTime : -INFINITY;
  try {
    const euroc::TrajectoryError error = euroc::prismErrorInAlignment(
        result, euroc::readPrismTrack(euroc::prismTrackFolder(dataset)), alignment, from);
    if (slam) text << "from " << afterFirstFrame(result, from) << " s after the first frame ";
    text << std::setprecision(4) << "RMSE " << error.rmse << " m over " << error.errors.size()
         << " frames";
  } catch (const euroc::InputError& error) {
    text << "none (" << error.what() << ")";
  }
  return text.str();
}

// One line: NAME: statuses; SLAM; deviation; ATE (and, given the first variant's prism alignment,
// the error in it); time per frame set.
void printVariantLine(const std::string& name, const euroc::RunResult& result,
                      const fs::path& dataset, const std::optional<euroc::Accuracy>& accuracy,
                      const Eigen::Matrix4d* firstAlignment) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(2) << name << ": status (s after the first frame)";
  const char* separator = " ";
  for (const euroc::StatusChange& change : euroc::statusTimeline(result)) {
    line << separator << api::trackingStatusName(change.status) << " "
         << afterFirstFrame(result, change.time);
    separator = ", ";
  }
  if (ranSlam(result)) line << "; SLAM " << slamText(result);
  line << "; outputs discarded " << result.discardedOutputs;
  line << std::setprecision(4) << "; largest distance from the first tracked position "
       << euroc::largestDistanceFromFirstTracked(result) << " m";
  if (accuracy && !accuracy->problem.empty()) {
    line << "; ATE none (" << accuracy->problem << ")";
  } else if (accuracy) {
    const euroc::RunFigures figures = euroc::figuresOf(result, *accuracy);
    line << "; ATE RMSE " << figures.ate << " m over " << figures.compared
         << " frames; error per window "
         << euroc::windowsText(figures.windows, euroc::LengthUnit::METRES)
         << "; final position 1-sigma norm " << euroc::figureText("%.4f m", figures.finalSigma)
         << "; position NEES " << euroc::figureText("%.1f", figures.nees);
  }
  if (firstAlignment != nullptr) line << inFirstAlignmentText(result, dataset, *firstAlignment);
  line << std::setprecision(3) << "; odometry ms per frame set median "
       << euroc::quantile(result.odometryMilliseconds, kMedian) << ", p90 "
       << euroc::quantile(result.odometryMilliseconds, kHighQuantile) << "\n";
  std::fputs(line.str().c_str(), stdout);
  std::fflush(stdout);
}

int runProgram(int argc, char** argv) {
  const euroc::CommandLine arguments = euroc::parseCommandLine(argc, argv);
  if (arguments.positional.size() < 3 || arguments.positional.size() > 4) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  const std::vector<std::string>& positional = arguments.positional;
  euroc::Overrides overrides = arguments.overrides;
  // The recording folder is the builder's, not a parameter of the configuration.
  const std::vector<std::string> recordingFolders = euroc::takeEntries(overrides, "recordingPath");
  std::vector<euroc::Variant> variants;
  for (const std::string& text : euroc::takeEntries(overrides, "variant")) {
    variants.push_back(euroc::parseVariant(text));
  }
  const std::string yaml = positional.size() == 4 ? euroc::readParameterFile(positional[3]) : "";
  euroc::RunOptions options;
  options.dataset = positional[0];
  options.calibrationJson = euroc::readCalibrationFile(positional[1]);
  const bool features = euroc::isFeatureFolder(options.dataset);
  const fs::path output = positional[2];

  if (variants.empty()) {
    options.frames = frameRange({&overrides});
    options.configurationYaml = euroc::runConfiguration(yaml, overrides, features);
    // A SLAM run's map is part of the summary, as of a variant's line.
    options.recordMap = euroc::configuredForSlam(options.configurationYaml);
    if (!recordingFolders.empty()) options.recordingFolder = recordingFolders.back();
    const euroc::RunResult result = euroc::run(options);
    euroc::writeRunFiles(result, output);
    printSummary(result, options.dataset);
    return 0;
  }
  if (!recordingFolders.empty()) {
    throw euroc::InputError("-recordingPath records one run: it does not go with -variant");
  }
  std::optional<Eigen::Matrix4d> firstAlignment;
  for (const euroc::Variant& variant : variants) {
    euroc::Overrides line = overrides;
    euroc::Overrides own = variant.overrides;
    options.frames = frameRange({&line, &own});
    options.configurationYaml = euroc::variantConfiguration(yaml, line, own, features);
    // A mapper callback for SLAM runs (the VIO mapper publishes no map): their map is part of the
    // line.
    options.recordMap = euroc::configuredForSlam(options.configurationYaml);
    const euroc::RunResult result = euroc::run(options);
    euroc::writeRunFiles(result, output / variant.name);
    const std::optional<euroc::Accuracy> accuracy = euroc::accuracyOf(result, options.dataset);
    printVariantLine(variant.name, result, options.dataset, accuracy,
                     firstAlignment ? &*firstAlignment : nullptr);
    if (&variant == &variants.front() && accuracy && accuracy->prismTrack &&
        accuracy->problem.empty()) {
      firstAlignment = accuracy->error.alignment;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return euroc::runGuarded("euroc_run", runProgram, argc, argv); }
