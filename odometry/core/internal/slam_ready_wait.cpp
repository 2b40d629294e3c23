#include "odometry/core/internal/slam_ready_wait.h"

#include <cstdio>

namespace odometry {
namespace {

// Frame times a whole number of frame intervals apart do not quite differ by that in double.
constexpr double kClockSlackSeconds = 1e-6;

}  // namespace

SlamReadyWait::SlamReadyWait(double timeoutSeconds)
    : timeoutSeconds_(timeoutSeconds), over_(!(timeoutSeconds > 0.0)) {}

void SlamReadyWait::held(double t) {
  if (over_) return;
  if (!started_) {
    started_ = true;
    start_ = t;
  }
  if (t - start_ + kClockSlackSeconds < timeoutSeconds_) return;
  over_ = true;
  std::fprintf(stderr,
               "Quorlis WARN: SLAM not ready %.1f s after the odometry began tracking: outputs "
               "come from the odometry alone until it is\n",
               t - start_);
}

}  // namespace odometry
