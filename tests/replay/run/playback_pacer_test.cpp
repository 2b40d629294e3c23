/*
 * Runs the pacer against a fake clock, so the waits can be checked without real time passing. The
 * test advances the clock to stand for processing, and the pacer's sleeps advance it too.
 */
#include "replay/run/playback_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// A clock that only moves when the pacer sleeps or the test advances it.
struct FakeTime {
  double now = 100.0;
  std::vector<double> sleeps;

  // The callbacks hold a pointer to this object, so it must stay in place for as long as the pacer
  // is used.
  replay::PlaybackPacer pacer() {
    return replay::PlaybackPacer([this] { return now; },
                                 [this](double seconds) {
                                   sleeps.push_back(seconds);
                                   now += seconds;
                                 });
  }
};

TEST(PlaybackPacer, DelaysFollowTheSpeedLatchedByTheFirstRecord) {
  struct Case {
    double speed;
    std::vector<double> expectedSleeps;  // for records 0.5 s apart, processing taking 0.1 s
  };
  // At speed 2, records 0.5 s apart are due every 0.25 s; less 0.1 s of processing leaves 0.15 s.
  // Speeds of zero and below never sleep.
  for (const Case& c : std::vector<Case>{{1.0, {0.4, 0.4}}, {2.0, {0.15, 0.15}},
                                         {0.5, {0.9, 0.9}}, {-1.0, {}}, {0.0, {}}}) {
    SCOPED_TRACE(c.speed);
    FakeTime time;
    replay::PlaybackPacer pacer = time.pacer();
    std::atomic<double> speed{c.speed};
    EXPECT_EQ(pacer.pace(10.0, speed), 0.0);
    for (double t : {10.5, 11.0}) {
      time.now += 0.1;
      pacer.pace(t, speed);
    }
    ASSERT_EQ(time.sleeps.size(), c.expectedSleeps.size());
    for (std::size_t i = 0; i < c.expectedSleeps.size(); ++i) {
      EXPECT_NEAR(time.sleeps[i], c.expectedSleeps[i], 1e-9);
    }
  }
}

TEST(PlaybackPacer, ASpeedChangeAfterTheFirstRecordHasNoEffect) {
  FakeTime time;
  replay::PlaybackPacer pacer = time.pacer();
  std::atomic<double> speed{1.0};
  pacer.pace(0.0, speed);
  // If this took effect, the next call would not wait.
  speed = -1.0;
  EXPECT_NEAR(pacer.pace(0.25, speed), 0.25, 1e-9);
  speed = 4.0;
  EXPECT_NEAR(pacer.pace(0.5, speed), 0.25, 1e-9);
}

TEST(PlaybackPacer, LongGapIsWarnedOnceSkippedAndMovesTheAnchorByDelayTimesSpeed) {
  FakeTime time;
  replay::PlaybackPacer pacer = time.pacer();
  std::atomic<double> speed{2.0};
  pacer.pace(0.0, speed);
  testing::internal::CaptureStderr();
  // 10 s of data at speed 2: 5 wall seconds, a gap.
  EXPECT_NEAR(pacer.pace(10.0, speed), 5.0, 1e-9);
  EXPECT_TRUE(time.sleeps.empty());
  // The next record 1 s of data later waits 0.5 s from now.
  EXPECT_NEAR(pacer.pace(11.0, speed), 0.5, 1e-9);
  // 0.4 s of data at speed 2 gives 0.2 s. Had the gap not moved the anchor, the waits would
  // include its 5 s and warn again.
  EXPECT_NEAR(pacer.pace(11.4, speed), 0.2, 1e-9);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Long gap in the data: 5.000000 seconds\n");
}

}  // namespace
