#include "odometry/initialization/moving_start.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/moving_frames.h"

namespace {

using odometry::AlignmentInput;
using odometry::AlignmentResult;
using odometry::MovingStart;

using test_support::kFrameInterval;
using test_support::MovingFrames;

// The moving start fed with those frames as a back end feeds it; the window alignment is the
// test's own, which sees what the start hands it.
class MovingStartDrive {
 public:
  explicit MovingStartDrive(MovingStart::WindowAligner aligner)
      : start_(MovingStart::create(frames_.parameters(), std::move(aligner))) {}

  MovingStart& start() { return *start_; }

  // The next frame with its samples; the start's verdict after it.
  MovingStart::Verdict frame() {
    const std::shared_ptr<tracker::FrameSet> frameSet =
        frames_.next([&](const odometry::ImuSample& imu, bool) {
          start_->addImuSample(imu.time, imu.gyroscope, imu.accelerometer);
        });
    return start_->processFrame(*frameSet, frames_.tracking());
  }

 private:
  MovingFrames frames_;
  std::unique_ptr<MovingStart> start_;
};

TEST(MovingStartTest, AWaitThatNeverFindsItsMotionAlignsABoundedShareOfItsWindowPerFrame) {
  std::vector<std::size_t> windows;  // frames of each alignment, in order
  std::vector<int> alignedAt;        // the frame of each alignment
  int frame = 0;
  MovingStartDrive drive([&](const AlignmentInput& input) {
    windows.push_back(input.frames.size());
    alignedAt.push_back(frame);
    return AlignmentResult{};
  });
  constexpr int kFrames = 400;  // 20 s
  for (frame = 1; frame <= kFrames; ++frame) {
    ASSERT_EQ(drive.frame(), MovingStart::Verdict::WAITING) << "frame " << frame;
  }
  ASSERT_FALSE(windows.empty());
  std::size_t alignedFrames = 0;
  std::size_t longest = 0;
  for (const std::size_t window : windows) {
    alignedFrames += window;
    longest = std::max(longest, window);
  }
  std::printf("%zu alignments over %d frames, %zu frames aligned, longest window %zu\n",
              windows.size(), kFrames, alignedFrames, longest);
  EXPECT_LE(longest, 40u);
  // On average at most 20 frames of window are aligned per frame, however long the wait...
  EXPECT_LE(alignedFrames, 20u * kFrames);
  // ...and the wait goes on aligning: every short window, and a long one every few frames.
  for (std::size_t i = 0; i < windows.size() && windows[i] <= 20; ++i) {
    EXPECT_EQ(alignedAt[i], 8 + static_cast<int>(i)) << "window of " << windows[i];
  }
  for (std::size_t i = 1; i < alignedAt.size(); ++i) {
    EXPECT_LE(alignedAt[i] - alignedAt[i - 1], 2) << "alignment " << i;
  }
  EXPECT_GE(alignedAt.back(), kFrames - 1);
}

// Solutions of a device that speeds up along x at 1 m/s², known to 5 mm/s, with enough parallax;
// `speedStep` adds that much speed to each solution over the one before it, as windows whose
// solutions do not tell the same story would. Only windows of at least `minFrames` frames have a
// solution, so that the two that decide lie beyond the windows aligned at every frame.
MovingStart::WindowAligner acceleratingSolutions(std::size_t minFrames, double speedStep,
                                                 std::vector<std::size_t>& windows) {
  auto solutions = std::make_shared<int>(0);
  return [=, &windows](const AlignmentInput& input) {
    windows.push_back(input.frames.size());
    AlignmentResult result;
    if (input.frames.size() < minFrames) return result;
    const double offset = speedStep * (*solutions)++;
    result.valid = true;
    result.gravity = Eigen::Vector3d(0.0, 0.0, -9.81);
    for (const odometry::AlignmentFrame& frame : input.frames) {
      const double t = input.imu.at(frame.imuIndex).time;
      result.frameToFirst.push_back(Eigen::Matrix3d::Identity());
      result.frameVelocity.emplace_back(0.5 + offset + t, 0.0, 0.2);
    }
    result.velocity = result.frameVelocity.front();
    result.lastVelocityStd = 0.005;
    result.gravityDirectionStd = 0.001;
    result.gyroscopeBiasStd = 0.001;
    result.parallax = 0.1;
    result.tracksUsed = 30;
    return result;
  };
}

TEST(MovingStartTest, SolutionsAFewFramesApartDecideWhenTheyAgreeAtTheEarlierFrame) {
  struct Case {
    const char* name;
    double speedStep;  // m/s between consecutive solutions
    bool moving;
  };
  for (const Case& c :
       {Case{"one motion", 0.0, true}, Case{"a jump between solutions", 0.05, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> windows;
    MovingStartDrive drive(acceleratingSolutions(30, c.speedStep, windows));
    MovingStart::Verdict verdict = MovingStart::Verdict::WAITING;
    for (int frame = 1; frame <= 60 && verdict == MovingStart::Verdict::WAITING; ++frame) {
      verdict = drive.frame();
    }
    ASSERT_FALSE(windows.empty());
    if (!c.moving) {
      EXPECT_EQ(verdict, MovingStart::Verdict::WAITING);
      continue;
    }
    ASSERT_EQ(verdict, MovingStart::Verdict::MOVING);
    // Decided by the second solution, two frames after the first.
    ASSERT_GE(windows.size(), 2u);
    EXPECT_EQ(windows[windows.size() - 2], 30u);
    EXPECT_EQ(windows.back(), 32u);
    const MovingStart::State& state = drive.start().state();
    EXPECT_NEAR(state.velocity.norm(), std::hypot(0.5 + 32 * kFrameInterval, 0.2), 1e-9);
    EXPECT_NEAR(state.velocity.z(), 0.2, 1e-9);
    EXPECT_DOUBLE_EQ(state.velocityStd, 0.005);
  }
}

TEST(MovingStartTest, ABackEndStartedAtRestKeepsItsStartAfterEightyFramesWithoutAVerdict) {
  struct Case {
    const char* name;
    bool startedAtRest;
    int framesWaiting;  // frames with a WAITING verdict
  };
  for (const Case& c : {Case{"started at rest", true, 80}, Case{"held back end", false, 200}}) {
    SCOPED_TRACE(c.name);
    int alignments = 0;
    MovingStartDrive drive([&](const AlignmentInput&) {
      ++alignments;
      return AlignmentResult{};
    });
    if (c.startedAtRest) drive.start().backEndStartedAtRest();
    for (int frame = 1; frame <= c.framesWaiting; ++frame) {
      ASSERT_EQ(drive.frame(), MovingStart::Verdict::WAITING) << "frame " << frame;
      // Told again, it counts on from its first start.
      if (c.startedAtRest && frame == 40) drive.start().backEndStartedAtRest();
    }
    if (!c.startedAtRest) continue;
    const int alignmentsBefore = alignments;
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_EQ(drive.frame(), MovingStart::Verdict::AT_REST);
    }
    EXPECT_EQ(alignments, alignmentsBefore);
  }
}

}  // namespace
