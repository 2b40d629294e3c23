// The start gate of a mapper that started at rest on the first frames and follows the moving
// start in case it finds the device moving.

#include "odometry/core/internal/start_gate.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "odometry/initialization/moving_start.h"
#include "odometry/modules/sensor_samples.h"
#include "tests/support/moving_frames.h"

namespace {

using odometry::MovingStart;

TEST(StartGateTest, AMapperThatStartedAtRestAndFollowsTheStartKeepsItAfterEightyFrames) {
  // Too few tracks for an alignment: the wait never ends by itself.
  test_support::MovingFrames frames(10);
  odometry::StartGate gate(frames.parameters(), 0.0);
  for (int frame = 1; frame <= 81; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    odometry::SyncedSample step;
    const std::shared_ptr<tracker::FrameSet> frameSet =
        frames.next([&](const odometry::ImuSample& imu, bool framesOwn) {
          step.imu = imu;
          if (framesOwn) return;
          EXPECT_EQ(gate.follow(step, nullptr), MovingStart::Verdict::WAITING);
        });
    step.frameSet = frameSet;
    const MovingStart::Verdict verdict = gate.follow(step, &frames.tracking());
    EXPECT_EQ(verdict, frame <= 80 ? MovingStart::Verdict::WAITING : MovingStart::Verdict::AT_REST);
  }
  EXPECT_TRUE(gate.decided());
  EXPECT_FALSE(gate.moving());
}

}  // namespace
