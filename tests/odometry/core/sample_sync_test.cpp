/*
 * Feeds IMU samples and other sensor inputs to SampleSync and checks which inputs come out
 * together, in what order, and what is warned on stderr. The fixture-based tests mainly run the
 * synchroniser inline: a test sets parameters, calls start(), pushes inputs and then reads the
 * recorded callback arguments. Since the last IMU sample stays buffered, a test pushes a later
 * sample to get at the one it checks. Stderr capture has to begin before the push that warns. The
 * tests at the end use a real processing thread, so they share state under a mutex and wait with a
 * time limit.
 */
#include "odometry/core/sample_sync.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tracker/frames/frame_set.h"

namespace odometry {
namespace {

using test_support::errorOf;

// Upper bound for waits on the processing thread. A passing test goes on as soon as its condition
// holds, so a long bound costs time only on failure.
constexpr auto kTimeout = std::chrono::seconds(20);

// Copy of the arguments of one callback. The callback receives references, so the test keeps
// copies to look at after the call; frame sets and lidar scans are held by shared pointer and can
// still be compared by identity.
struct Step {
  SyncedSample sample;
  SampleSync::PoseSamples poseSamples;
  SampleSync::Triggers triggers;
};

// Sets both times to the same value. The synchroniser later shifts `time` and leaves `frameTime`
// alone, which the frame matching test relies on to tell them apart.
std::shared_ptr<tracker::FrameSet> makeFrameSet(double time) {
  auto frameSet = std::make_shared<tracker::FrameSet>();
  frameSet->time = time;
  frameSet->frameTime = time;
  return frameSet;
}

// The x rate repeats the time, so that a sample's content also tells which sample it is.
ImuSample imuAt(double time) {
  ImuSample sample;
  sample.time = time;
  sample.accelerometerTime = time;
  sample.gyroscope = Eigen::Vector3d(time, 0.0, 0.0);
  sample.accelerometer = Eigen::Vector3d(0.0, 0.0, 9.81);
  return sample;
}

// Splits captured output into lines. A final newline adds no empty entry: "a\nb\n" gives two lines
// and an empty text gives none, so the expected vectors list just the warnings.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// The synchroniser in inline mode with a recording callback. By default nothing holds samples
// back: no minimum span, no frame pacing; a window of 0.05 s.
class SampleSyncTest : public testing::Test {
 protected:
  SampleSyncTest() {
    parameters.odometry.vioThread = false;
    parameters.odometry.minImuSpanSeconds = 0.0f;
    parameters.odometry.framesPaceImu = false;
    parameters.odometry.sampleMatchingWindowSeconds = 0.05;
  }

  // Creates the synchroniser with the parameters as they stand, so a test changes them before this
  // call. The callback reads `readyForTriggers` at each step, which lets a test switch it on
  // midway. A second call replaces the synchroniser but leaves the recorded steps in place.
  void start() {
    sync = SampleSync::create(
        parameters, [this](SyncedSample& sample, const SampleSync::PoseSamples& poseSamples,
                           const SampleSync::Triggers& triggers) {
          steps.push_back({sample, poseSamples, triggers});
          return readyForTriggers;
        });
  }

  void imu(double time) { sync->addImu(imuAt(time)); }
  void imus(std::initializer_list<double> times) {
    for (double time : times) imu(time);
  }
  // Returns the frame set that was handed over, so that the test can see the sequence number and
  // shifted time the synchroniser writes into it.
  std::shared_ptr<tracker::FrameSet> frame(double time) {
    std::shared_ptr<tracker::FrameSet> frameSet = makeFrameSet(time);
    sync->addFrames(frameSet);
    return frameSet;
  }
  // The step of the IMU sample at `time`; fails when there is none.
  const Step& stepAt(double time) {
    for (const Step& step : steps) {
      // Exact comparison works because tests push and look up the same literal. With repeated
      // times the first step is returned.
      if (step.sample.imu.time == time) return step;
    }
    ADD_FAILURE() << "no step at " << time;
    // The failure above does not stop the test, so a valid reference is still needed; being
    // static, the empty step outlives this call.
    static const Step none;
    return none;
  }
  std::vector<double> stepTimes() const {
    std::vector<double> times;
    for (const Step& step : steps) times.push_back(step.sample.imu.time);
    return times;
  }
  // Sequence numbers of the attached frame sets in step order. Steps without a frame are skipped,
  // so this shows which frames got through but not at which sample.
  std::vector<std::int32_t> attachedFrames() const {
    std::vector<std::int32_t> indices;
    for (const Step& step : steps) {
      if (step.sample.frameSet) indices.push_back(step.sample.frameSet->sequenceNumber);
    }
    return indices;
  }

  Parameters parameters;
  std::unique_ptr<SampleSync> sync;
  std::vector<Step> steps;
  // What the callback returns. Once a step has returned true, triggers are delivered from the
  // following step on.
  bool readyForTriggers = false;
};

// A frame, an altitude and even a waited-for task leave the single sample where it is. The next
// IMU sample releases it, and then itself stays behind.
TEST_F(SampleSyncTest, OneImuSampleAlwaysStaysBuffered) {
  start();
  imu(1.0);
  frame(1.0);
  sync->addAltitude(1.0, 3.0f);
  sync->runOnProcessingThread([] {}, true);
  EXPECT_TRUE(steps.empty());
  imu(1.01);
  EXPECT_EQ(stepTimes(), std::vector<double>({1.0}));
}

TEST_F(SampleSyncTest, ReleasesOnlyOnceTheBufferSpansTheMinimumSpan) {
  parameters.odometry.minImuSpanSeconds = 0.01f;
  start();
  // The span here is 0.005 s, too short. The sample at 0.0101 makes it 0.0101 s and frees 0.0;
  // what is left spans 0.0051 s, so 0.005 has to wait.
  imus({0.0, 0.005});
  EXPECT_TRUE(steps.empty());
  imu(0.0101);
  EXPECT_EQ(stepTimes(), std::vector<double>({0.0}));
}

TEST_F(SampleSyncTest, OutOfOrderImuSamplesLeaveInTimeOrder) {
  parameters.odometry.minImuSpanSeconds = 0.02f;
  start();
  imus({0.0, 0.01, 0.005, 0.015, 0.03, 0.025, 0.05, 0.04});
  // The first four samples span 0.015 s, under the 0.02 s minimum, which gives 0.005 time to be
  // sorted in before 0.01. At the end 0.04 and 0.05 remain, since they are 0.01 s apart.
  EXPECT_EQ(stepTimes(), std::vector<double>({0.0, 0.005, 0.01, 0.015, 0.025, 0.03}));
}

// A sample matches an IMU sample when it is not later than it and at most the window older. The
// first IMU sample with a match takes it and clears that kind's queue.
TEST_F(SampleSyncTest, WindowMatchTakesTheLastMatchAndEmptiesTheQueue) {
  start();
  imu(9.99);
  sync->addAltitude(10.00, 1.0f);
  sync->addAltitude(10.50, 2.0f);
  sync->addHeading(10.00, 0.1f);
  sync->addHeading(10.01, 0.2f);
  imus({10.02, 10.03, 10.5, 10.51});
  ASSERT_EQ(stepTimes(), std::vector<double>({9.99, 10.02, 10.03, 10.5}));
  // The altitude at 10.00 is later than this IMU sample, so it waits for 10.02, where it is 0.02 s
  // old.
  EXPECT_FALSE(stepAt(9.99).sample.hasAltitude);
  const SyncedSample& matched = stepAt(10.02).sample;
  ASSERT_TRUE(matched.hasAltitude);
  EXPECT_EQ(matched.altitude.altitude, 1.0f);
  ASSERT_TRUE(matched.hasHeading);
  EXPECT_EQ(matched.heading.heading, 0.2f);  // the later-queued of two matches
  // The altitude at 10.50 left with the queue.
  EXPECT_FALSE(stepAt(10.5).sample.hasAltitude);
}

TEST_F(SampleSyncTest, WindowRulesOfEveryWindowMatchedKind) {
  start();
  imu(1.0);
  // Due at 1.01 (within 0.05 after the sample) except where said.
  sync->addBarometer(1.005, 1013.0, true, 290.0);
  // Its time equals that of the first IMU sample, the upper end of the window, so it goes with
  // 1.0.
  sync->addSpeed({1.0, 2.0, 0.1});
  VelocitySample velocity;
  velocity.time = 0.95;  // exactly the window before 1.0: matches 1.0
  velocity.velocity = Eigen::Vector3d(1, 2, 3);
  sync->addVelocity(velocity);
  imus({1.01, 1.02});
  const SyncedSample& first = stepAt(1.0).sample;
  EXPECT_TRUE(first.hasSpeed);
  EXPECT_TRUE(first.hasVelocity);
  // The barometer sample at 1.005 is later than 1.0, so the next IMU sample gets it, 0.005 s old.
  EXPECT_FALSE(first.hasBarometer);
  const SyncedSample& second = stepAt(1.01).sample;
  ASSERT_TRUE(second.hasBarometer);
  EXPECT_EQ(second.barometer.pressure, 1013.0);
  EXPECT_TRUE(second.barometer.hasTemperature);
  // The speed at 1.0 is also within the window of 1.01, but a matched sample is delivered once and
  // has already left.
  EXPECT_FALSE(second.hasSpeed);
  EXPECT_FALSE(second.hasVelocity);
}

// Unlike the window-matched kinds, a magnetometer sample may go to an IMU sample earlier than
// itself. The choice is by distance, so the sample after the candidate must be known first.
TEST_F(SampleSyncTest, MagnetometerGoesWithTheNearestImuSample) {
  // Times in 1/256 s steps, so that ties are exact.
  const auto at = [](double steps) { return 1.0 + steps / 256.0; };
  start();
  sync->setWorldMagneticField(Eigen::Vector3d(0.2, 0.0, 0.4));
  imu(at(0));
  sync->addMagnetometer(at(1), Eigen::Vector3d(1, 0, 0));    // a tie: the earlier sample
  // It is 1.5 steps from at(2) and 0.5 steps from at(4), so at(2) must go without one.
  sync->addMagnetometer(at(3.5), Eigen::Vector3d(2, 0, 0));  // nearer to at(4)
  imus({at(2), at(4), at(6)});
  const SyncedSample& first = stepAt(at(0)).sample;
  ASSERT_TRUE(first.hasMagnetometer);
  EXPECT_EQ(first.magnetometer.field, Eigen::Vector3d(1, 0, 0));
  // The world field set once on the synchroniser is delivered along with the measured field.
  EXPECT_EQ(first.magnetometer.worldField, Eigen::Vector3d(0.2, 0.0, 0.4));
  EXPECT_FALSE(stepAt(at(2)).sample.hasMagnetometer);
  const SyncedSample& third = stepAt(at(4)).sample;
  ASSERT_TRUE(third.hasMagnetometer);
  EXPECT_EQ(third.magnetometer.field, Eigen::Vector3d(2, 0, 0));
}

TEST_F(SampleSyncTest, LaggingMagnetometerSamplesAreDiscardedWithGrowingWarnings) {
  start();
  imu(0.0);
  testing::internal::CaptureStderr();
  // Eleven samples that all lag more than the window behind the IMU, then a current one.
  for (int i = 0; i < 11; ++i) sync->addMagnetometer(0.001 * i, Eigen::Vector3d::UnitX());
  sync->addMagnetometer(1.0, Eigen::Vector3d::UnitY());
  imus({1.0, 1.001});
  const std::string warnings = testing::internal::GetCapturedStderr();
  // The number in the text is the running count of discards. It is reported at 1 and at 10, so a
  // long lag does not fill the log with a line per sample.
  EXPECT_EQ(lines(warnings),
            std::vector<std::string>(
                {"Quorlis WARN: Discarded magnetometer sample count is 1. Magnetometer is lagging "
                 "over 0.05s behind IMU.",
                 "Quorlis WARN: Discarded magnetometer sample count is 10. Magnetometer is lagging "
                 "over 0.05s behind IMU."}));
  // Clearing out the old samples must not cost the current one, which still goes with the IMU
  // sample at its own time.
  ASSERT_TRUE(stepAt(1.0).sample.hasMagnetometer);
  EXPECT_EQ(stepAt(1.0).sample.magnetometer.field, Eigen::Vector3d::UnitY());
}

// Frame sets are matched by their shifted time, and a tie goes the other way than for the
// magnetometer: to the later IMU sample.
TEST_F(SampleSyncTest, FrameSetGoesWithTheNearestSampleAndTiesToTheLater) {
  // Times in 1/1024 s steps, so that ties are exact.
  const auto at = [](double steps) { return 1.0 + steps / 1024.0; };
  start();
  // The shift is subtracted from the input time, so a frame given at(5) is matched as at(4).
  sync->setFrameTimeShift(1.0 / 1024.0);
  imu(at(0));
  auto between = frame(at(5));  // shifted at(4): exactly between at(0) and at(8)
  auto nearer = frame(at(18));  // shifted at(17): nearest to at(16)
  imus({at(8), at(16), at(24), at(32)});
  EXPECT_FALSE(stepAt(at(0)).sample.frameSet);
  EXPECT_EQ(stepAt(at(8)).sample.frameSet, between);
  // The shifted time at(17) is 1 step after at(16) and 7 steps before at(24).
  EXPECT_EQ(stepAt(at(16)).sample.frameSet, nearer);
  EXPECT_FALSE(stepAt(at(24)).sample.frameSet);
  // The attached frame set carries the shifted time; its input time stays.
  EXPECT_EQ(between->time, at(4));
  EXPECT_EQ(between->frameTime, at(5));
  // Admitted frame sets are numbered from 0 in the order they arrive.
  EXPECT_EQ(between->sequenceNumber, 0);
  EXPECT_EQ(nearer->sequenceNumber, 1);
}

// Frame sets far behind the IMU are still delivered rather than dropped. By the time they arrive,
// 5.0 has already left, so the first goes with 5.01 and the second with 5.02, one per step.
TEST_F(SampleSyncTest, OlderFrameSetsAreAttachedAtOnceOnePerSample) {
  start();
  imus({5.0, 5.01});
  frame(1.0);
  frame(2.0);
  imus({5.02, 5.03, 5.04});
  EXPECT_EQ(attachedFrames(), std::vector<std::int32_t>({0, 1}));
  EXPECT_TRUE(stepAt(5.01).sample.frameSet);
  EXPECT_TRUE(stepAt(5.02).sample.frameSet);
  EXPECT_FALSE(stepAt(5.03).sample.frameSet);
}

TEST_F(SampleSyncTest, LidarScansGoWithTheFrameUnlessOlderThanThreeSeconds) {
  start();
  imu(9.99);
  // Hands the scan over and returns the same pointer, so that the checks below can compare scans
  // by identity.
  auto scan = [this](double time) {
    auto sample = std::make_shared<util::LidarSample>();
    sample->time = time;
    sync->addLidar(sample);
    return sample;
  };
  // Relative to the frame at 10.0 this scan is 3.5 s old and is discarded, the one at 8.0 is 2 s
  // old and goes along, and the one at 10.05 is later and waits for the next frame.
  const auto stale = scan(6.5);
  const auto old = scan(8.0);
  const auto later = scan(10.05);
  frame(10.0);
  testing::internal::CaptureStderr();
  imus({10.0, 10.01});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: discarding lidar sample at 6.500000\n");
  // Scans wait for a frame: none with the sample before it.
  EXPECT_TRUE(stepAt(9.99).sample.lidarSamples.empty());
  const SyncedSample& withFrame = stepAt(10.0).sample;
  ASSERT_TRUE(withFrame.frameSet);
  EXPECT_EQ(withFrame.lidarSamples, std::vector<std::shared_ptr<util::LidarSample>>({old}));
  frame(10.05);
  imus({10.05, 10.06});
  EXPECT_EQ(stepAt(10.05).sample.lidarSamples,
            std::vector<std::shared_ptr<util::LidarSample>>({later}));
}

TEST_F(SampleSyncTest, PoseSamplesAreDeliveredWithinTheWindowAndDroppedSilentlyOtherwise) {
  start();
  imu(1.0);
  slam::PoseSampleMaybeWgs sample;
  // Pushed out of time order on purpose: delivery must be sorted. The sample at 1.03 is not seen
  // in a step, because the IMU sample it would go with, 1.1, stays buffered.
  for (double time : {1.02, 0.99, 1.03, 0.94, 0.95}) {
    sample.time = time;
    sync->addPoseSample(sample);
  }
  testing::internal::CaptureStderr();
  imus({1.02, 1.1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::vector<double> first;
  for (const auto& pose : stepAt(1.0).poseSamples) first.push_back(pose.time);
  // 0.94 is older than the window: dropped; 0.95 is exactly the window old.
  EXPECT_EQ(first, std::vector<double>({0.95, 0.99}));
  std::vector<double> second;
  for (const auto& pose : stepAt(1.02).poseSamples) second.push_back(pose.time);
  // Exactly at the IMU sample's time counts as due, so 1.02 comes with this step and not the next.
  EXPECT_EQ(second, std::vector<double>({1.02}));
}

// Triggers are held, not lost, while the callback returns false. The age limit is applied once
// they flow: at the step at 1.02 the trigger from 0.9 is 0.12 s old and is dropped, while the one
// from 0.98 is 0.04 s old and is delivered.
TEST_F(SampleSyncTest, TriggersFlowFromTheSampleAfterTheFirstReadyCallback) {
  start();
  sync->addTrigger(0.9, 1);   // older than the window once triggers flow
  sync->addTrigger(0.98, 2);  // within
  imus({1.0, 1.01});
  EXPECT_TRUE(stepAt(1.0).triggers.empty());
  readyForTriggers = true;
  imu(1.02);  // the step at 1.01 returns ready; triggers are due from the next one
  EXPECT_TRUE(stepAt(1.01).triggers.empty());
  sync->addTrigger(1.015, 3);
  sync->addTrigger(1.03, 4);
  imus({1.03, 1.08});
  const SampleSync::Triggers& due = stepAt(1.02).triggers;
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].tag, 2);
  EXPECT_EQ(due[1].tag, 3);
  EXPECT_EQ(due[1].inputTime, 1.015);
  // The trigger at 1.03 was later than the previous step, so it is held for the IMU sample with
  // its own time.
  ASSERT_EQ(stepAt(1.03).triggers.size(), 1u);
  EXPECT_EQ(stepAt(1.03).triggers[0].tag, 4);
}

TEST_F(SampleSyncTest, TriggerExactlyAWindowOldIsDeliveredAndAnOlderOneDropped) {
  // Set before start(), so the very first step already returns true.
  readyForTriggers = true;
  start();
  imus({1.0, 1.05});  // triggers flow from the step at 1.05 on
  sync->addTrigger(1.05 - 0.05, 1);
  // Older than the window by 0.1 microseconds, which is enough to drop it.
  sync->addTrigger(1.05 - 0.0500001, 2);
  imu(1.1);
  ASSERT_EQ(stepAt(1.05).triggers.size(), 1u);
  EXPECT_EQ(stepAt(1.05).triggers[0].tag, 1);
}

TEST_F(SampleSyncTest, DuplicateImuTimestampsAreKeptAndWarnedAtGrowingCounts) {
  start();
  testing::internal::CaptureStderr();
  // 2501 pushes make 2500 repeats, which just reaches the third warning; the counts that warn grow
  // by a factor of 50. With no minimum span, equal times do not hold samples back, so one sample
  // is left at the end.
  for (int i = 0; i <= 2500; ++i) imu(1.0);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(warnings),
            std::vector<std::string>({"Quorlis WARN: Duplicate IMU timestamps, count 1",
                                      "Quorlis WARN: Duplicate IMU timestamps, count 50",
                                      "Quorlis WARN: Duplicate IMU timestamps, count 2500"}));
  EXPECT_EQ(steps.size(), 2500u);
}

TEST_F(SampleSyncTest, LargeImuGapIsReportedOnceFramesFlow) {
  start();
  testing::internal::CaptureStderr();
  // The first samples show seconds.
  for (int i = 0; i < 9; ++i) imu(0.005 * i);
  // A gap of 0.16 s, larger than the one reported below, yet silent because no frame has been
  // accepted.
  imu(0.2);  // no frame accepted yet: quiet
  frame(0.2);
  // The first step of 0.05 s passes without a warning; the second, from 0.25 to 0.4, is the 0.15 s
  // in the text.
  imus({0.25, 0.4});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Large time gap between IMU samples: 0.1500s\n"
            "Quorlis WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
}

// Stamps whose spacing says milliseconds (or another unit) get one warning naming it, and their
// "gaps" are not reported; the samples are still synchronised.
TEST_F(SampleSyncTest, ImuStampsInAnotherUnitGetOneWarningAndNoGapWarnings) {
  start();
  testing::internal::CaptureStderr();
  // The frame comes first so that gap warnings are active; without the unit check, steps of 5
  // between samples would count as large gaps.
  frame(0.0);
  for (int i = 0; i < 40; ++i) imu(5.0 * i);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: IMU samples are 5 apart: their time stamps look like milliseconds, but "
            "must be in seconds.\n");
  EXPECT_EQ(steps.size(), 39u);
}

// With a minimum span no sample leaves while they all share one time, until the buffer holds
// `sensorQueueLimit` of them: then it is released, so that it stays bounded.
TEST_F(SampleSyncTest, AFullImuBufferIsReleasedAlsoWithinTheMinimumSpan) {
  parameters.odometry.minImuSpanSeconds = 0.5f;
  parameters.odometry.sensorQueueLimit = 10;
  start();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) imu(1.0);
  EXPECT_TRUE(steps.empty());
  // Nine samples are waiting, so each of these pushes brings the buffer to the limit of 10 and
  // releases one: 20 steps, with nine samples left over.
  for (int i = 0; i < 20; ++i) imu(1.0);
  // Ends the capture and throws the text away: the repeated times produce warnings that are not
  // under test here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(steps.size(), 20u);
}

TEST_F(SampleSyncTest, LargeBackwardJumpsAreWarnedOnceForImuAndFramesTogether) {
  start();
  testing::internal::CaptureStderr();
  // The jump from 200 to 50 uses up the one warning. The later jump to 20 and the frame's jump
  // from 300 to 100 are quiet, though the frame is still discarded and counted.
  imus({200.0, 50.0, 20.0});
  frame(300.0);
  frame(100.0);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      lines(warnings),
      std::vector<std::string>(
          {"Quorlis WARN: IMU timestamps should increase monotonically, but 200.000000s "
           "was followed by 50.000000s.",
           "Quorlis WARN: Duplicate or unordered frame timestamps, discarded frame count 1"}));
}

// Every queue with a limit of 3 and no consumption: each push after the third drops the oldest
// (the earliest for the heaps); the warning comes at the 1st, 4th, 7th ... drop.
struct LimitCase {
  const char* name;
  void (*setLimit)(OdometryParameters&);
  // Adds the `i`-th input to the queue under test. It is a plain function pointer, so the lambdas
  // in the list cannot capture anything.
  void (*push)(SampleSync&, int i);
  const char* warning;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const LimitCase& value, std::ostream* os) { *os << value.name; }

class QueueLimitTest : public SampleSyncTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(QueueLimitTest, DropsTheOldestAndWarnsEveryLimitThDrop) {
  const LimitCase& c = GetParam();
  parameters.odometry.sensorQueueLimit = 0;
  parameters.odometry.poseQueueLimit = 0;
  parameters.odometry.lidarQueueLimit = 0;
  parameters.odometry.triggerQueueLimit = 0;
  // Applied after the limits are reset above, so the limit the case names is the one set to 3.
  c.setLimit(parameters.odometry);
  start();
  testing::internal::CaptureStderr();
  // No IMU sample is pushed, so nothing leaves by being matched. Pushes 0 to 2 fill the queue and
  // pushes 3 to 9 drop one each; drops 1, 4 and 7 warn, which makes three lines.
  for (int i = 0; i < 10; ++i) c.push(*sync, i);  // 7 drops
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(warnings), std::vector<std::string>(3, c.warning));
}

void sensorLimit(OdometryParameters& p) { p.sensorQueueLimit = 3; }
void poseLimit(OdometryParameters& p) { p.poseQueueLimit = 3; }

// The last argument turns the case name into the test's name, so it has to be unique in the list
// and made of characters GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(
    EveryQueue, QueueLimitTest,
    testing::Values(
        LimitCase{"barometer", sensorLimit,
                  [](SampleSync& s, int i) { s.addBarometer(i, 1000.0, false, 0.0); },
                  "Quorlis WARN: dropping barometerSamples"},
        LimitCase{"magnetometer", sensorLimit,
                  [](SampleSync& s, int i) { s.addMagnetometer(i, Eigen::Vector3d::UnitX()); },
                  "Quorlis WARN: dropping magnetometerSamples"},
        LimitCase{"altitude", sensorLimit, [](SampleSync& s, int i) { s.addAltitude(i, 1.0f); },
                  "Quorlis WARN: dropping altitudeSamples"},
        LimitCase{"heading", sensorLimit, [](SampleSync& s, int i) { s.addHeading(i, 1.0f); },
                  "Quorlis WARN: dropping headingSamples"},
        LimitCase{"speed", poseLimit,
                  [](SampleSync& s, int i) {
                    s.addSpeed({double(i), 1, 1});
                  },
                  "Quorlis WARN: dropping speedSamples"},
        LimitCase{"velocity", poseLimit,
                  [](SampleSync& s, int i) {
                    VelocitySample sample;
                    sample.time = i;
                    s.addVelocity(sample);
                  },
                  "Quorlis WARN: dropping velocitySamples"},
        LimitCase{"poseSamples", poseLimit,
                  [](SampleSync& s, int i) {
                    slam::PoseSampleMaybeWgs sample;
                    // Times run backwards here. The queue is ordered by time, so after 10, 9 and 8
                    // the new sample at 7 is the earliest and is the one that goes.
                    sample.time = 10 - i;
                    s.addPoseSample(sample);
                  },
                  "Quorlis WARN: dropping poseSamples"},
        LimitCase{"lidar", [](OdometryParameters& p) { p.lidarQueueLimit = 3; },
                  [](SampleSync& s, int i) {
                    auto scan = std::make_shared<util::LidarSample>();
                    scan->time = i;
                    s.addLidar(scan);
                  },
                  "Quorlis WARN: dropping lidarSamples"},
        LimitCase{"triggers", [](OdometryParameters& p) { p.triggerQueueLimit = 3; },
                  [](SampleSync& s, int i) { s.addTrigger(10 - i, i); },
                  "Quorlis WARN: dropping triggers"}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST_F(SampleSyncTest, FullQueuesKeepTheNewestSamplesOrTheLatestTimes) {
  parameters.odometry.sensorQueueLimit = 3;
  parameters.odometry.poseQueueLimit = 3;
  start();
  testing::internal::CaptureStderr();
  imu(0.0);
  // The five share one time, so the pressure tells them apart. The limit keeps 1002, 1003 and
  // 1004, and the last match is the one delivered.
  for (int i = 0; i < 5; ++i) sync->addBarometer(0.01, 1000.0 + i, false, 0.0);
  slam::PoseSampleMaybeWgs pose;
  // Adding 0.002 pushes out 0.001, and adding 0.005 pushes out 0.002. What counts is the time, not
  // the order of arrival: 0.004 came first and stays.
  for (double time : {0.004, 0.001, 0.003, 0.002, 0.005}) {
    pose.time = time;
    sync->addPoseSample(pose);
  }
  imus({0.01, 0.02});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stepAt(0.01).sample.hasBarometer);
  EXPECT_EQ(stepAt(0.01).sample.barometer.pressure, 1004.0);
  std::vector<double> poses;
  for (const auto& sample : stepAt(0.01).poseSamples) poses.push_back(sample.time);
  EXPECT_EQ(poses, std::vector<double>({0.003, 0.004, 0.005}));
}

// Inputs whose time is not finite stay out of the time-ordered buffers, with a warning at the
// first refusal and every 100th.
struct NonFiniteCase {
  const char* name;
  // Pushes one input with the given time. For pose samples and triggers it also adds an IMU sample
  // when the time is finite, so that the three cases end with the same steps.
  void (*push)(SampleSync&, double time);
  const char* stream;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const NonFiniteCase& value, std::ostream* os) { *os << value.name; }

class NonFiniteTimeTest : public SampleSyncTest,
                          public testing::WithParamInterface<NonFiniteCase> {};

TEST_P(NonFiniteTimeTest, IsDroppedWithAThrottledWarning) {
  // Triggers flow from the second step on, so in the trigger case the bad times meet a queue that
  // is in use.
  readyForTriggers = true;
  start();
  imus({1.0, 1.01});
  testing::internal::CaptureStderr();
  for (int i = 0; i < 101; ++i) {
    // Even turns push NaN and odd turns infinity. The warnings come at turns 0 and 100, both even,
    // so both lines say "nan".
    GetParam().push(*sync, i % 2 == 0 ? std::numeric_limits<double>::quiet_NaN() : INFINITY);
  }
  const std::string warnings = testing::internal::GetCapturedStderr();
  const std::string stream = GetParam().stream;
  EXPECT_EQ(lines(warnings), std::vector<std::string>(2, "Quorlis WARN: dropping " + stream +
                                                             " with non-finite time nan"));
  // Nothing else changed: the stream goes on in order.
  GetParam().push(*sync, 1.02);
  imus({1.03, 1.04});
  EXPECT_EQ(stepTimes(), std::vector<double>({1.0, 1.01, 1.02, 1.03}));
}

INSTANTIATE_TEST_SUITE_P(
    OrderedStreams, NonFiniteTimeTest,
    testing::Values(NonFiniteCase{"imu", [](SampleSync& s, double t) { s.addImu(imuAt(t)); },
                                  "IMU sample"},
                    NonFiniteCase{"pose",
                                  [](SampleSync& s, double t) {
                                    slam::PoseSampleMaybeWgs sample;
                                    sample.time = t;
                                    s.addPoseSample(sample);
                                    // An IMU sample at the same time keeps the step list alike.
                                    if (std::isfinite(t)) s.addImu(imuAt(t));
                                  },
                                  "pose sample"},
                    NonFiniteCase{"trigger",
                                  [](SampleSync& s, double t) {
                                    s.addTrigger(t, 0);
                                    if (std::isfinite(t)) s.addImu(imuAt(t));
                                  },
                                  "trigger"}),
    [](const testing::TestParamInfo<NonFiniteCase>& info) { return info.param.name; });

// Bad parameters make creation throw, so start() itself is the call under test and no synchroniser
// is made.
TEST_F(SampleSyncTest, RefusesAFrameQueueLimitOfZeroAndABadCpuList) {
  parameters.odometry.frameQueueLimit = 0;
  EXPECT_EQ(errorOf<std::invalid_argument>([this] { start(); }),
            "Quorlis error: `frameQueueLimit` must be at least 1, got 0.");
  // Made valid again, so that the second start() gets as far as the CPU list.
  parameters.odometry.frameQueueLimit = 1;
  parameters.odometry.vioThread = true;
  parameters.odometry.vioThreadCpuAffinity = "0,x";
  EXPECT_EQ(errorOf<std::invalid_argument>([this] { start(); }),
            "Quorlis error: `vioThreadCpuAffinity` must be a comma-separated list of CPU "
            "numbers, got `0,x`.");
}

// With pacing on, IMU samples wait until the buffer reaches the time of the oldest queued frame,
// so that the frame can still be given to its nearest sample.
TEST_F(SampleSyncTest, FramesPaceTheImuUntilTheImuReachesTheOldestFrame) {
  parameters.odometry.framesPaceImu = true;
  start();
  imus({0.0, 0.01, 0.02});
  EXPECT_TRUE(steps.empty());  // no frame queued
  frame(0.03);
  imu(0.025);  // reordered, still short of the frame
  EXPECT_TRUE(steps.empty());
  imu(0.03);
  // The sample at 0.03 reaches the frame and frees the four before it at once. It stays behind
  // itself as the last one, and the frame waits with it.
  EXPECT_EQ(stepTimes(), std::vector<double>({0.0, 0.01, 0.02, 0.025}));
  EXPECT_EQ(attachedFrames(), std::vector<std::int32_t>());
  imu(0.04);  // the frame goes with 0.03; then the queue is empty again
  EXPECT_EQ(attachedFrames(), std::vector<std::int32_t>({0}));
  EXPECT_EQ(steps.size(), 5u);
}

TEST_F(SampleSyncTest, AFullImuBufferIsReleasedWithoutFramesAndWarned) {
  parameters.odometry.framesPaceImu = true;
  parameters.odometry.sensorQueueLimit = 3;
  start();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) imu(0.01 * i);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Released at 3 buffered: one sample per push from the third push on (7 releases); warned at
  // the 1st and 4th and 7th.
  EXPECT_EQ(steps.size(), 7u);
  EXPECT_EQ(lines(warnings),
            std::vector<std::string>(
                3, "Quorlis WARN: IMU buffer max size exceeded, not waiting for more frames"));
}

TEST_F(SampleSyncTest, ReleaseBeforeTheFirstFrameIgnoresSpanAndPacingUntilAFrameArrives) {
  parameters.odometry.framesPaceImu = true;
  parameters.odometry.minImuSpanSeconds = 0.02f;
  parameters.odometry.releaseImuBeforeFirstFrame = true;
  start();
  imus({0.0, 0.005, 0.01});
  // Neither the 0.02 s span nor a queued frame is there, and still two samples leave; the third
  // remains as the last in the buffer.
  EXPECT_EQ(stepTimes(), std::vector<double>({0.0, 0.005}));
  frame(1.0);
  imus({0.015, 0.02});  // the frame is far ahead: pacing holds the IMU again
  EXPECT_EQ(steps.size(), 2u);
}

// Pacing keeps the IMU back, so frame sets pile up and a limit of 4 is quickly reached.
class FrameAdmissionTest : public SampleSyncTest {
 protected:
  FrameAdmissionTest() {
    parameters.odometry.frameQueueLimit = 4;
    parameters.odometry.framesPaceImu = true;
  }
};

TEST_F(FrameAdmissionTest, AFullQueueKeepsEverySecondFrameSet) {
  start();
  imus({0.0, 0.01});
  testing::internal::CaptureStderr();
  for (double time : {0.01, 0.02, 0.03, 0.04}) frame(time);
  // The fifth frame set finds the queue full. Of numbers 0 to 4 every second one is kept, so 1 and
  // 3 go and the newest stays.
  frame(0.05);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Dropping 2 frames! Likely cause: VIO is running too slow (To check CPU "
            "use, set parameter systemMetricsRecordIntervalSeconds: 10)\n");
  // IMU samples up to 0.11 s pass the last queued frame at 0.05 s, so the three remaining frame
  // sets all come out.
  for (int i = 2; i < 12; ++i) imu(0.01 * i);
  EXPECT_EQ(attachedFrames(), std::vector<std::int32_t>({0, 2, 4}));
}

TEST_F(FrameAdmissionTest, DropCauseNamesMissingImuOrFramesAheadOfIt) {
  start();
  testing::internal::CaptureStderr();
  for (double time : {0.1, 0.2, 0.3, 0.4, 0.5}) frame(time);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Dropping 2 frames! Cause: No IMU input\n");

  // The IMU stopped at 0.3 s: the queued frame sets wait right after it, the arriving one is
  // 0.5 s ahead.
  start();
  // The fresh synchroniser has one IMU sample, so the cause is no longer missing input but the
  // distance from it: 0.8 - 0.3 = 0.5 s.
  imu(0.3);
  testing::internal::CaptureStderr();
  for (double time : {0.31, 0.32, 0.33, 0.34, 0.8}) frame(time);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Dropping 2 frames! Likely cause: Frames are ahead of IMU by 0.5000s\n");
}

TEST_F(FrameAdmissionTest, EqualFrameTimesAreDiscardedAndWarnedAtGrowingCounts) {
  start();
  testing::internal::CaptureStderr();
  frame(1.0);
  std::vector<std::shared_ptr<tracker::FrameSet>> repeated;
  // The hundred repeats are refused one by one, and the running count warns at 1, 10 and 100.
  for (int i = 0; i < 100; ++i) repeated.push_back(frame(1.0));
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      lines(warnings),
      std::vector<std::string>(
          {"Quorlis WARN: Duplicate or unordered frame timestamps, discarded frame count 1",
           "Quorlis WARN: Duplicate or unordered frame timestamps, discarded frame count 10",
           "Quorlis WARN: Duplicate or unordered frame timestamps, discarded frame count 100"}));
  EXPECT_EQ(repeated.back()->sequenceNumber, -1);  // never admitted
}

TEST_F(FrameAdmissionTest, LargeBackwardJumpIsWarnedOnceThenDiscardedUntilTimePasses) {
  start();
  frame(200.0);
  testing::internal::CaptureStderr();
  const auto back = frame(50.0);
  // Still compared with 200, not with the refused 50; otherwise this frame would be admitted and
  // take number 1, which the check below expects for 200.5.
  frame(60.0);
  const auto later = frame(200.5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Frame timestamps should increase monotonically, but 200.000000s was "
            "followed by 50.000000s.\n"
            "Quorlis WARN: Duplicate or unordered frame timestamps, discarded frame count 1\n");
  EXPECT_EQ(back->sequenceNumber, -1);
  EXPECT_EQ(later->sequenceNumber, 1);
}

TEST_F(FrameAdmissionTest, RateLimiterDropsOneFrameInKWhileTheQueueGrows) {
  // Frames arrive at 30 Hz but only one leaves per IMU sample, at 20 Hz: k = ceil(1 /
  // ((1 - 20/30) * 1.1)) = 3.
  parameters.odometry.frameRateLimiter = true;
  // With pacing off the IMU is not held back for frames, and the large limit keeps the full-queue
  // rule out of the way, so a drop can come from the rate limiter alone.
  parameters.odometry.framesPaceImu = false;
  parameters.odometry.frameQueueLimit = 1000;
  start();
  int frameIndex = 0;
  int imuIndex = 0;
  std::vector<int> warnedFrames;
  const std::string warning =
      "Quorlis WARN: Dropping frames! VIO is running too slow or data is being input too fast. "
      "(warning from frame rate limiter)\n";
  while (frameIndex < 120) {
    const double frameTime = frameIndex / 30.0;
    const double imuTime = imuIndex / 20.0;
    // Merges the two streams in time order, the IMU first when times are equal. Each turn pushes
    // one input and advances its own index.
    if (imuTime <= frameTime) {
      imu(imuTime);
      ++imuIndex;
      continue;
    }
    testing::internal::CaptureStderr();
    frame(frameTime);
    if (testing::internal::GetCapturedStderr() == warning) warnedFrames.push_back(frameIndex);
    ++frameIndex;
  }
  // Only frames whose index is a multiple of 3 drop one, and they drop the share that keeps the
  // queue in balance: a third of the input.
  for (int index : warnedFrames) EXPECT_EQ(index % 3, 0) << index;
  // Of 120 frames, 40 have an index that is a multiple of 3. Requiring 30 leaves room for the
  // start, before the queue has grown.
  EXPECT_GE(warnedFrames.size(), 30u);
}

TEST_F(SampleSyncTest, TaskRunsInlineBeforeTheNextStepAndAWaitingCallerReturnsAfterIt) {
  start();
  imu(1.0);
  std::vector<std::string> order;
  // The text records how many steps had run when the task ran. The sample at 1.0 is still
  // buffered, so the count is 0.
  sync->runOnProcessingThread(
      [&order, this] { order.push_back("task " + std::to_string(steps.size())); }, true);
  EXPECT_EQ(order, std::vector<std::string>({"task 0"}));
  imu(1.01);
  sync->runOnProcessingThread(
      [&order, this] { order.push_back("task " + std::to_string(steps.size())); }, false);
  // Inline, the task has also run by the time the call returns when the caller did not ask to
  // wait.
  EXPECT_EQ(order, std::vector<std::string>({"task 0", "task 1"}));
}

// Waits, with a bound that fails the test, until `done` holds.
template <class Condition>
bool waitFor(std::mutex& mutex, Condition done) {
  // The steady clock is not affected by changes to the system time, which could otherwise cut the
  // wait short or stretch it.
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The lock covers just the check, so the callback can take the mutex between polls. `done`
      // runs with it held and must not lock it again.
      std::lock_guard<std::mutex> lock(mutex);
      if (done()) return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST(SampleSyncThreadTest, ProcessingThreadIsNamedVioAndStopsWithTheSynchroniser) {
  Parameters parameters;
  parameters.odometry.vioThread = true;
  parameters.odometry.framesPaceImu = false;
  std::mutex mutex;
  std::vector<double> times;
  std::string threadName;
  bool calledAfterDestruction = false;
  bool destroyed = false;
  auto sync = SampleSync::create(parameters, [&](SyncedSample& sample, const auto&, const auto&) {
    std::lock_guard<std::mutex> lock(mutex);
    // `destroyed` is set after the synchroniser has been reset, so a callback that sees it true
    // has run too late.
    if (destroyed) calledAfterDestruction = true;
    // Linux limits a thread name to 15 characters and the terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    threadName = name;
    times.push_back(sample.imu.time);
    return false;
  });
  for (int i = 0; i < 100; ++i) sync->addImu(imuAt(0.01 * i));
  ASSERT_TRUE(waitFor(mutex, [&] { return times.size() == 99; }));
  EXPECT_EQ(threadName, "vio");
  // A task runs on the processing thread between steps; a waiting caller returns after it.
  std::thread::id taskThread;
  // Waiting for the task is what makes it correct to read `taskThread` on the next line without a
  // lock.
  sync->runOnProcessingThread([&] { taskThread = std::this_thread::get_id(); }, true);
  EXPECT_NE(taskThread, std::this_thread::get_id());
  // A default id would mean that the task never ran.
  EXPECT_NE(taskThread, std::thread::id());
  // More samples are pushed and the synchroniser is destroyed straight away, so it may have to
  // stop with work still queued.
  for (int i = 100; i < 200; ++i) sync->addImu(imuAt(0.01 * i));
  sync.reset();
  {
    std::lock_guard<std::mutex> lock(mutex);
    destroyed = true;
  }
  EXPECT_FALSE(calledAfterDestruction);
}

TEST(SampleSyncThreadTest, ProcessingThreadReportsACallbackErrorAndGoesOn) {
  Parameters parameters;
  parameters.odometry.vioThread = true;
  parameters.odometry.framesPaceImu = false;
  std::mutex mutex;
  int calls = 0;
  auto sync = SampleSync::create(parameters, [&](SyncedSample&, const auto&, const auto&) -> bool {
    std::lock_guard<std::mutex> lock(mutex);
    // The first sample's step fails. Three IMU samples give two steps, so a second call shows that
    // the thread survived the exception.
    if (++calls == 1) throw std::runtime_error("Quorlis error: x:1");
    return false;
  });
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) sync->addImu(imuAt(i));
  ASSERT_TRUE(waitFor(mutex, [&] { return calls == 2; }));
  // Stops the processing thread before the capture is read, so that its error line is complete.
  sync.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: Processing a synchronised sample failed: Quorlis error: x:1\n");
}

class BlockingReplayTest : public testing::Test {
 protected:
  BlockingReplayTest() {
    parameters.odometry.vioThread = true;
    parameters.odometry.blockingReplay = true;
    // One queued frame set already fills the queue, so a second one has to wait or push out the
    // first.
    parameters.odometry.frameQueueLimit = 1;
  }

  // The callback counts the call before it waits, so a test can see that it is being held. Waiting
  // releases the mutex, which lets the test change `holdCallback` meanwhile.
  void start() {
    sync = SampleSync::create(parameters, [this](SyncedSample& sample, const auto&, const auto&) {
      std::unique_lock<std::mutex> lock(mutex);
      if (sample.frameSet) attached.push_back(sample.frameSet->sequenceNumber);
      ++calls;
      released.wait(lock, [this] { return !holdCallback; });
      return false;
    });
  }

  Parameters parameters;
  // Guards the fields that both the callback and the test use: `holdCallback`, `calls` and
  // `attached`.
  std::mutex mutex;
  std::condition_variable released;
  bool holdCallback = false;
  int calls = 0;
  std::vector<std::int32_t> attached;
  // Declared last and so destroyed first, while the mutex and the condition variable its callback
  // uses still exist.
  std::unique_ptr<SampleSync> sync;
};

TEST_F(BlockingReplayTest, DropsInsteadOfBlockingWhenNothingCanBeReleased) {
  start();
  sync->addImu(imuAt(0.0));
  sync->addFrames(makeFrameSet(0.1));
  testing::internal::CaptureStderr();
  const auto second = makeFrameSet(0.2);
  // A lone IMU sample is never released, so the queued frame could not leave and waiting for room
  // would not end. Frame 0 is given up and the new one is admitted as number 1.
  sync->addFrames(second);  // one IMU sample only: the queued frame set is dropped
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: dropping frame instead of blocking to avoid deadlock\n");
  EXPECT_EQ(second->sequenceNumber, 1);
  for (int i = 1; i <= 30; ++i) sync->addImu(imuAt(0.01 * i));
  ASSERT_TRUE(waitFor(mutex, [this] { return !attached.empty(); }));
  EXPECT_EQ(attached, std::vector<std::int32_t>({1}));
}

TEST_F(BlockingReplayTest, WaitsWhileTheProcessingSideCanTakeTheQueuedFrame) {
  // Set before start(), so the first step is already held and cannot slip through.
  holdCallback = true;
  start();
  for (int i = 0; i <= 20; ++i) sync->addImu(imuAt(0.01 * i));
  sync->addFrames(makeFrameSet(0.05));
  ASSERT_TRUE(waitFor(mutex, [this] { return calls == 1; }));  // held inside the first step
  testing::internal::CaptureStderr();
  std::promise<void> admitted;
  // Adding the second frame can block until the callback is let go, and the test thread is the one
  // that does that, so the call needs a thread of its own.
  std::thread producer([&] {
    sync->addFrames(makeFrameSet(0.1));
    admitted.set_value();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Changed under the mutex, so the change cannot fall between the callback's check and its
    // wait, where the notification would be missed.
    holdCallback = false;
  }
  released.notify_all();
  // join() has no time limit, so the promise is what lets a blocked producer be reported as a
  // failure.
  ASSERT_EQ(admitted.get_future().wait_for(kTimeout), std::future_status::ready);
  producer.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // No frame was dropped while the producer waited: both arrive, in the order they were added.
  ASSERT_TRUE(waitFor(mutex, [this] { return attached.size() == 2; }));
  EXPECT_EQ(attached, std::vector<std::int32_t>({0, 1}));
}

}  // namespace
}  // namespace odometry
