#ifndef QUORLIS_TOOLS_RUNNER_SLAM_OBSERVER_H
#define QUORLIS_TOOLS_RUNNER_SLAM_OBSERVER_H

// Watches the SLAM coupling of an EKF back end from outside: the bridges of observedSlamBridges
// forward every call to the engine's own bridge over slam::createAsyncSlam and note what it
// submits, how long the SLAM core's step takes on its thread, and which results the bridge
// applies, when, and whether SLAM was ready then.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "odometry/core/slam_bridge.h"

namespace euroc {

// What SLAM did in a run.
struct SlamReport {
  std::size_t submitted = 0;
  std::size_t applied = 0;
  // Frame time (seconds) of the first frame whose applied result was ready; NaN when none was.
  double firstReadyTime;
  // Whether the last applied result was ready.
  bool ready = false;
  // Per request: CPU time of the SLAM core's step (SyncSlam::process) on its thread, and its
  // wall time.
  std::vector<double> stepCpuMilliseconds;
  std::vector<double> stepMilliseconds;
  // Per applied result: wall time from the submission of its request to its application.
  std::vector<double> latencyMilliseconds;

  SlamReport();
};

class SlamObserver {
 public:
  using Clock = std::chrono::steady_clock;

  void submitted();
  void stepped(double cpuSeconds, double wallSeconds);
  // After each frame step of the bridge. With results applied once they are ready (the default),
  // the bridge takes every result finished by then and applies the oldest of them.
  void served(bool applied, bool ready, double frameTime);
  SlamReport report() const;

 private:
  mutable std::mutex mutex_;
  SlamReport report_;
  // Submission times of the requests whose results the bridge has not taken, oldest first, and
  // how many of them have finished.
  std::deque<Clock::time_point> waiting_;
  std::size_t finished_ = 0;
};

// Bridges over slam::createAsyncSlam that report to `observer`.
odometry::SlamBridgeFactory observedSlamBridges(std::shared_ptr<SlamObserver> observer);

}  // namespace euroc

#endif
