// replay_run FOLDER OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]
//
// Replays a recording folder into the VIO through quorlis::Replay, blocking and as fast as the
// engine goes (`-replaySpeed=S` paces it to S times real time), and writes, as euroc_run does,
// OUTPUT_DIR/trajectory.txt ("time tx ty tz qx qy qz qw" per output, time in seconds of the
// recording's clock) and OUTPUT_DIR/frame_times.txt ("time milliseconds" per frames record: the
// wall time from feeding it to feeding the next one). The YAML file and the `-name=value`
// arguments are the caller's configuration, applied after the folder's vio_config.yaml. Bad input
// ends the run with a message and exit status 1.

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quorlis/replay.h"
#include "replay/run/internal_replay.h"
#include "tools/runner/euroc_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsageStatus = 2;
const char* kUsage = "usage: replay_run FOLDER OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]\n";

int runProgram(int argc, char** argv) {
  const euroc::CommandLine arguments = euroc::parseCommandLine(argc, argv);
  if (arguments.positional.size() < 2 || arguments.positional.size() > 3) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  std::vector<std::pair<std::string, std::string>> overrides;
  double speed = -1.0;
  for (const auto& [name, value] : arguments.overrides) {
    if (name == "replaySpeed") {
      speed = std::stod(value);
    } else {
      overrides.emplace_back(name, value);
    }
  }
  const std::string yaml =
      arguments.positional.size() == 3 ? euroc::readText(arguments.positional[2]) : "";
  euroc::RunOutputFiles files(arguments.positional[1]);

  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(
          arguments.positional[0],
          quorlis::Vio::builder().setConfigurationYAML(euroc::mergeConfiguration(yaml, overrides)))
          .build();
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
