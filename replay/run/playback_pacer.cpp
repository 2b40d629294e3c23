#include "replay/run/playback_pacer.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

namespace replay {
namespace {

// Longer waits are gaps in the data, skipped instead of slept.
constexpr double kLongGapSeconds = 1.0;

double steadySeconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1e9;
}

void sleepSeconds(double seconds) {
  // sleep_for resumes after an interrupting signal until the whole time has passed.
  std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9)));
}

}  // namespace

PlaybackPacer::PlaybackPacer() : PlaybackPacer(steadySeconds, sleepSeconds) {}

PlaybackPacer::PlaybackPacer(Clock clock, Sleeper sleeper)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)) {}

double PlaybackPacer::pace(double dataTime, const std::atomic<double>& speed) {
  if (!anchor_) anchor_ = Anchor{dataTime, clock_(), speed.load()};
  const double s = anchor_->speed;
  if (!(s > 0.0)) return 0.0;
  const double delay = (dataTime - anchor_->dataTime) / s - (clock_() - anchor_->wallTime);
  if (delay > kLongGapSeconds) {
    std::fprintf(stderr, "Quorlis WARN: Long gap in the data: %f seconds\n", delay);
    // The gap is measured in wall seconds; the anchor moves in data seconds.
    anchor_->dataTime += delay * s;
    return delay;
  }
  if (delay > 0.0) {
    sleeper_(delay);
    return delay;
  }
  return 0.0;
}

}  // namespace replay
