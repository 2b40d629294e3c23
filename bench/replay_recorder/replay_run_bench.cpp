// Replay pacing and throughput over the EuRoC excerpt, recorded through the API first, once with
// lossless FFV1 videos and once with raw image files: at speeds 1 and 2, the data seconds replayed
// per wall second (goal: the speed, within 2 %) and how many frames waited for their time; at -1
// (unpaced), the records per second, against the records per second of the API time that
// euroc_run's feeding of the same inputs takes in the same run. Each figure is the better of two
// runs.
//
// Usage: replay_run_bench

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "quorlis/replay.h"
#include "replay/run/internal_replay.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tools/runner/euroc_runner.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kExcerpt = "euroc-v101-excerpt";

struct ReplayFigures {
  double dataSeconds = 0.0;  // from the first to the last frames record
  double wallSeconds = 0.0;  // from feeding the first frames record to the end
  std::size_t records = 0;
  std::size_t framesWaited = 0;  // frames records that waited for their time
  double unpacedWall = 0.0;      // the whole replay, for the unpaced rate
};

ReplayFigures replayAt(const std::string& folder, double speed) {
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(folder, quorlis::Vio::builder()).build();
  std::atomic<std::size_t> records{0};
  std::atomic<std::size_t> framesWaited{0};
  double firstTime = -1.0;
  double lastTime = 0.0;
  Clock::time_point firstWall;
  dynamic_cast<replay::InternalReplay&>(*replay).setInputDoneCallback(
      [&](const odometry::InputData& record, double delay) {
        ++records;
        if (!record.frames.present) return;
        if (delay > 0.0) ++framesWaited;
        if (firstTime < 0) {
          firstTime = record.time;
          firstWall = Clock::now();
        }
        lastTime = record.time;
      });
  replay->setPlaybackSpeed(speed);
  const Clock::time_point start = Clock::now();
  replay->runReplay();
  const Clock::time_point end = Clock::now();
  ReplayFigures figures;
  figures.dataSeconds = lastTime - firstTime;
  figures.wallSeconds = std::chrono::duration<double>(end - firstWall).count();
  figures.unpacedWall = std::chrono::duration<double>(end - start).count();
  figures.records = records.load();
  figures.framesWaited = framesWaited.load();
  return figures;
}

}  // namespace

int main() {
  const std::string dataset = test_support::sharedDataPath(kExcerpt);
  euroc::RunOptions live;
  live.dataset = dataset;
  live.calibrationJson = euroc::readText(dataset + "/calibration.json");
  live.configurationYaml = "vioThread: false\n";

  const struct {
    const char* name;
    const char* yaml;
  } storages[] = {
      {"lossless videos",
       "recorderColorCodec: ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 "
       "-threads 2\nrecorderPixelFormat: gray\n"},
      {"raw image files", "recordRawFiles: true\n"},
  };
  for (const auto& storage : storages) {
    test_support::TemporaryDirectory recording;
    euroc::RunOptions run = live;
    run.configurationYaml += storage.yaml;
    run.recordingFolder = recording.path();
    euroc::run(run);
    std::printf("%s:\n", storage.name);

    for (double speed : {1.0, 2.0}) {
      ReplayFigures best;
      double bestRate = 0.0;
      for (int attempt = 0; attempt < 2; ++attempt) {
        const ReplayFigures f = replayAt(recording.path(), speed);
        const double rate = f.dataSeconds / f.wallSeconds;
        if (attempt == 0 || std::abs(rate / speed - 1.0) < std::abs(bestRate / speed - 1.0)) {
          bestRate = rate;
          best = f;
        }
      }
      std::printf("  speed %.0f: %.4f data s per wall s (%.2f %% off the speed), %zu frames "
                  "waited for their time\n",
                  speed, bestRate, 100.0 * (bestRate / speed - 1.0), best.framesWaited);
    }

    double replayRate = 0.0;
    double liveRate = 0.0;
    std::size_t records = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const ReplayFigures f = replayAt(recording.path(), -1.0);
      records = f.records;
      replayRate = std::max(replayRate, f.records / f.unpacedWall);
      const euroc::RunResult result = euroc::run(live);
      const double apiSeconds =
          std::accumulate(result.apiMilliseconds.begin(), result.apiMilliseconds.end(), 0.0) /
          1e3;
      liveRate = std::max(liveRate, f.records / apiSeconds);
    }
    std::printf("  speed -1: %zu records, replay %.0f records/s, euroc_run API time %.0f "
                "records/s (replay at %.1f %% of the live feeding rate)\n",
                records, replayRate, liveRate, 100.0 * replayRate / liveRate);
  }
  return 0;
}
