/*
 * Runs the engine on a scripted odometry, so that a test chooses the times and status numbers the
 * engine sees and checks what it makes of them: outputs, rebuilds, warnings and accepted fixes. A
 * test fills the script, builds an engine, feeds samples at rest to move time forward and then
 * drains the output queue. Most engines here run without their own thread, so results are read as
 * soon as feeding returns. The two teardown tests run under a watchdog, because a failure there
 * would be a hang and not a wrong value.
 */
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/vio_fixture.h"
#include "tests/support/recording_visualization_sink.h"

namespace {

using quorlis::TrackingStatus;
using vio_fixture::diagonal;
using vio_fixture::feedRest;
using vio_fixture::yaml;

// Ends the program when the guarded section has not finished within its time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate is checked before waiting and after each wake-up, so a section that
          // finishes early or a spurious wake-up does no harm. The result is false only if the
          // time is up and the flag is still unset.
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "watchdog: the guarded section hung\n");
            // A hung thread cannot be stopped from outside, so the whole program has to end.
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      // Setting the flag under the lock keeps it from changing between the thread's check and its
      // wait, where the notification would be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    // Destroying a `std::thread` that is still joinable ends the program.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Declared last: members are built in this order, and the thread uses the other three at once.
  std::thread thread_;
};

class VioCoreRules : public ::testing::Test {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt"); }

  // Step i gets the position x = i + 1, so a pose in an output can be traced to its step. Steps
  // are appended, so a second script needs the old one cleared first.
  void script(const std::vector<std::pair<double, int>>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      odometry.script->steps.push_back(
          {steps[i].first, steps[i].second, Eigen::Vector3d(static_cast<double>(i + 1), 0, 0)});
    }
  }

  std::vector<std::shared_ptr<const quorlis::VioOutput>> drain(api::InternalAPI& vio) {
    std::vector<std::shared_ptr<const quorlis::VioOutput>> outputs;
    while (vio.hasOutput()) outputs.push_back(vio.getOutput());
    return outputs;
  }

  // As a member of the fixture it is in place before a test body builds an engine and outlives the
  // engines held there.
  test_support::ScriptedOdometryScope odometry;
};

TEST_F(VioCoreRules, LostAfterTrackingGivesOneNotificationWithTheLastPoseAndRebuilds) {
  script({{0.5, 2}, {0.6, 2}, {0.7, 3}});
  auto vio = vio_fixture::buildInternal(yaml("pollVioOutputs: true\n"));
  feedRest(*vio, 0.0, 1.0);
  const auto outputs = drain(*vio);
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0]->status, TrackingStatus::TRACKING);
  EXPECT_EQ(outputs[1]->status, TrackingStatus::TRACKING);
  EXPECT_EQ(outputs[2]->status, TrackingStatus::LOST_TRACKING);
  // The lost output repeats the second step, x = 2 at 0.6 s, and not the third, x = 3 at 0.7 s.
  EXPECT_EQ(outputs[2]->pose.position.x, outputs[1]->pose.position.x);
  EXPECT_EQ(outputs[2]->pose.time, 0.6);
  EXPECT_EQ(odometry.script->rebuilds, std::vector<bool>{true});
}

TEST_F(VioCoreRules, StatusStaysTrackingUntilTheTimeoutThenRebuildsKeepingThePose) {
  // The zero at 3.0 s comes 2.5 s after the last status 2 and must not cause a rebuild; the one at
  // 3.6 s comes 3.1 s after it and must.
  script({{0.5, 2}, {1.0, 0}, {3.0, 0}, {3.6, 0}});
  auto vio = vio_fixture::buildInternal(yaml("pollVioOutputs: true\n"));
  feedRest(*vio, 0.0, 3.2);
  EXPECT_TRUE(odometry.script->rebuilds.empty());
  feedRest(*vio, 3.2, 4.0);
  const auto outputs = drain(*vio);
  ASSERT_EQ(outputs.size(), 4u);
  for (const auto& output : outputs) EXPECT_EQ(output->status, TrackingStatus::TRACKING);
  EXPECT_EQ(odometry.script->rebuilds, std::vector<bool>{true});
}

TEST_F(VioCoreRules, NeverInitialisedRebuildsWithoutThePose) {
  script({{0.5, 0}, {1.0, 1}, {3.6, 0}});
  auto vio = vio_fixture::buildInternal(yaml("pollVioOutputs: true\n"));
  feedRest(*vio, 0.0, 4.0);
  EXPECT_TRUE(drain(*vio).empty());
  // Status 1 counts as non-zero, so the last step finds an odometry that has reported.
  EXPECT_EQ(odometry.script->rebuilds, std::vector<bool>{true});

  odometry.script->steps.clear();
  // The position in the script has to go back too, or the second run would start where the first
  // one stopped.
  odometry.script->next = 0;
  odometry.script->rebuilds.clear();
  script({{0.5, 0}, {3.6, 0}});
  auto second = vio_fixture::buildInternal(yaml("pollVioOutputs: true\n"));
  feedRest(*second, 0.0, 4.0);
  EXPECT_EQ(odometry.script->rebuilds, std::vector<bool>{false});
}

TEST_F(VioCoreRules, AFailingConversionDropsOnlyThatOutput) {
  const double nan = std::nan("");
  odometry.script->steps = {{0.5, 2, Eigen::Vector3d(nan, 0, 0)}, {0.6, 2, Eigen::Vector3d(2, 0, 0)}};
  nlohmann::json calibration = nlohmann::json::parse(vio_fixture::eurocCalibration());
  // The shift of -1 along x is applied inverted, so the good step at x = 2 comes out at 2 + 1 = 3.
  calibration["imuToOutput"] = {{1, 0, 0, -1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  auto vio = quorlis::Vio::builder()
                 .setCalibrationJSON(calibration.dump())
                 .setConfigurationYAML(yaml("pollVioOutputs: true\n"))
                 .build();
  auto* polling = dynamic_cast<api::InternalAPI*>(vio.get());
  testing::internal::CaptureStderr();
  feedRest(*vio, 0.0, 1.0);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("Quorlis ERROR: "), std::string::npos);
  EXPECT_NE(errors.find("x:1907"), std::string::npos) << errors;
  const auto outputs = drain(*polling);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_NEAR(outputs[0]->pose.position.x, 3.0, 1e-12);
}

TEST_F(VioCoreRules, GateDropsUncertainFixesAndWarnsAtPowersOfTen) {
  auto vio = vio_fixture::buildInternal(yaml());
  testing::internal::CaptureStderr();
  // Fixes with a 10 m horizontal deviation, one with each IMU sample, then an accepted one.
  for (int i = 0; i < 120; ++i) {
    // The matrix holds variances: 100 is a deviation of 10 m, above the limit of 6.0, while the
    // later 1.0 is 1 m and passes.
    vio->addGnss(0.01 * i, {60.0, 24.0, 10.0}, diagonal(100.0, 100.0, 100.0));
    feedRest(*vio, 0.01 * i, 0.01 * (i + 1));
  }
  vio->addGnss(1.25, {60.0, 24.0, 10.0}, diagonal(1.0, 1.0, 1.0));
  feedRest(*vio, 1.2, 1.5);
  const std::string warnings = testing::internal::GetCapturedStderr();
  // The closing bracket keeps `count 1)` from matching the lines for 10 and 100. With 120 dropped
  // fixes, 1000 is not reached.
  const char* expected[] = {"count 1)", "count 10)", "count 100)"};
  std::size_t lines = 0;
  for (std::size_t at = warnings.find("Dropping `GNSS`"); at != std::string::npos;
       at = warnings.find("Dropping `GNSS`", at + 1)) {
    // Stops before a fourth warning would read past the end of `expected`.
    ASSERT_LT(lines, 3u) << warnings;
    EXPECT_NE(warnings.find(expected[lines], at), std::string::npos) << warnings;
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << warnings;
  EXPECT_NE(warnings.find("Consider increasing `maxGnssUncertainty` (current value 6.0)."),
            std::string::npos);
  ASSERT_EQ(odometry.script->globalPoses.size(), 1u);
  EXPECT_EQ(odometry.script->globalPoses[0].time, 1.25);
}

TEST_F(VioCoreRules, AnAttachedSinkSeesTriggerPosesAndStaysAttached) {
  auto vio = vio_fixture::buildInternal(yaml("pollVioOutputs: true\n"));
  auto sink = std::make_shared<test_support::RecordingVisualizationSink>();
  vio->setDebugSink(sink);
  // Passing null must not detach the sink: both triggers come later and still have to reach it.
  vio->setDebugSink(nullptr);
  vio->addTrigger(0.5, 1);
  vio->addTrigger(0.6, 2);
  feedRest(*vio, 0.0, 1.0);
  ASSERT_EQ(sink->odometryPoses.size(), 2u);
  EXPECT_EQ(sink->odometryPoses[1].time, 0.6);
}

TEST_F(VioCoreRules, TeardownWithAFullPollingQueueReturns) {
  // Spelled out because this test needs the engine's own thread. Old outputs are not discarded and
  // nobody takes the 40 that the triggers ask for, so that thread can be waiting on the queue at
  // teardown.
  auto vio = vio_fixture::buildInternal(
      "useCameraFrames: false\nvioThread: true\nframesPaceImu: false\npollVioOutputs: true\n"
      "discardOldOutputs: false\n");
  for (int i = 0; i < 40; ++i) vio->addTrigger(0.5 + 0.01 * i, i + 1);
  feedRest(*vio, 0.0, 2.0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (vio->hasOutput()) break;
  }
  ASSERT_TRUE(vio->hasOutput());
  Watchdog watchdog(std::chrono::seconds(10));
  // Reset by hand while the watchdog is alive. At the end of the scope the watchdog, declared
  // later, would be destroyed first and the teardown would run unguarded.
  vio.reset();
}

TEST_F(VioCoreRules, AWaitingPollerGetsAnEmptyPointerAtTeardown) {
  auto vio = vio_fixture::buildInternal(yaml("pollVioOutputs: true\n"));
  std::atomic<bool> returned{false};
  std::shared_ptr<const quorlis::VioOutput> got;
  // The poller uses a plain pointer, since reading `vio` itself would race with the reset below.
  api::InternalAPI* engine = vio.get();
  std::thread poller([&] {
    got = engine->waitForOutput();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  {
    Watchdog watchdog(std::chrono::seconds(10));
    vio.reset();
  }
  // Joined before `got` is read, as it is an ordinary variable written by the other thread.
  poller.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(got, nullptr);
}

}  // namespace
