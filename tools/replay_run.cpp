// replay_run FOLDER OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]
//
// Replays a recording folder into the VIO through quorlis::Replay, blocking, and writes
// OUTPUT_DIR/trajectory.txt ("time tx ty tz qx qy qz qw" per output, time in seconds of the
// recording's clock) and OUTPUT_DIR/frame_times.txt ("time milliseconds" per frames record: the
// wall time from feeding it to feeding the next one). Its own options:
//   -startTime=S, -stopTime=S  replay from / up to S seconds after the recording's first frame
//                              (Replay::Builder::setStartTime and setStopTime);
//   -replaySpeed=S             S times real time; the default, -1, as fast as the engine goes.
// The YAML file and the other `-name=value` arguments are the caller's configuration, applied after
// the folder's vio_config.yaml. Bad input ends the run with a message and exit status 1 before the
// output folder is made.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorlis/replay.h"
#include "replay/run/internal_replay.h"
#include "tools/runner/draws.h"
#include "tools/runner/euroc_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsageStatus = 2;
const char* kUsage =
    "usage: replay_run FOLDER OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]\n"
    "  -startTime=S    replay from S seconds after the recording's first frame\n"
    "  -stopTime=S     stop S seconds after the recording's first frame\n"
    "  -replaySpeed=S  S times real time; -1 (the default) as fast as the engine goes\n"
    "  -name=value     any other: a parameter, applied after the folder's vio_config.yaml\n";

// The value of the option `-name=S`, a number; none when the option is not given. Refuses a value
// that is not a finite number and an option given twice.
std::optional<double> takeNumber(std::vector<std::pair<std::string, std::string>>& overrides,
                                 const std::string& name) {
  const std::vector<std::string> values = euroc::takeEntries(overrides, name);
  if (values.empty()) return std::nullopt;
  if (values.size() > 1) throw euroc::InputError("-" + name + " is given more than once");
  double value = NAN;
  if (!euroc::readNumber(values.front(), value)) {
    throw euroc::InputError("-" + name + "=" + values.front() + ": expected a number");
  }
  return value;
}

int runProgram(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  euroc::CommandLine arguments = euroc::parseCommandLine(argc, argv);
  if (arguments.positional.size() < 2 || arguments.positional.size() > 3) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  const std::optional<double> startTime = takeNumber(arguments.overrides, "startTime");
  const std::optional<double> stopTime = takeNumber(arguments.overrides, "stopTime");
  const double speed = takeNumber(arguments.overrides, "replaySpeed").value_or(-1.0);
  const std::string yaml =
      arguments.positional.size() == 3 ? euroc::readParameterFile(arguments.positional[2]) : "";

  quorlis::Replay::Builder builder = quorlis::Replay::builder(
      arguments.positional[0],
      quorlis::Vio::builder().setConfigurationYAML(
          euroc::mergeConfiguration(yaml, arguments.overrides)));
  if (startTime) builder.setStartTime(*startTime);
  if (stopTime) builder.setStopTime(*stopTime);
  // Built before the output folder is made: a refused replay leaves nothing behind.
  std::unique_ptr<quorlis::Replay> replay = builder.build();
  euroc::RunOutputFiles files(arguments.positional[1]);

  std::mutex mutex;
  std::vector<quorlis::Pose> poses;
  replay->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    poses.push_back(output->pose);
  });
  std::vector<std::pair<double, Clock::time_point>> frameStarts;
  dynamic_cast<replay::InternalReplay&>(*replay).setInputCallback(
      [&frameStarts](const odometry::InputData& record) {
        if (record.frames.present) frameStarts.emplace_back(record.time, Clock::now());
      });
  replay->setPlaybackSpeed(speed);
  const Clock::time_point start = Clock::now();
  replay->runReplay();
  const Clock::time_point end = Clock::now();

  char line[256];
  for (const quorlis::Pose& pose : poses) {
    std::snprintf(line, sizeof(line), "%.9f %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n", pose.time,
                  pose.position.x, pose.position.y, pose.position.z, pose.orientation.x,
                  pose.orientation.y, pose.orientation.z, pose.orientation.w);
    files.trajectory << line;
  }
  for (std::size_t i = 0; i < frameStarts.size(); ++i) {
    const Clock::time_point next = i + 1 < frameStarts.size() ? frameStarts[i + 1].second : end;
    const double ms =
        std::chrono::duration<double, std::milli>(next - frameStarts[i].second).count();
    std::snprintf(line, sizeof(line), "%.9f %.3f\n", frameStarts[i].first, ms);
    files.frameTimes << line;
  }
  files.close();
  std::printf("frames records: %zu, outputs: %zu, wall time %.3f s\n", frameStarts.size(),
              poses.size(), std::chrono::duration<double>(end - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return euroc::runGuarded("replay_run", runProgram, argc, argv); }
