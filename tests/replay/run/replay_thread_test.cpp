// The replay on its own thread: close while records are queued and run-time filters are switched
// from another thread, and an error of the replay thread ending the replay instead of the process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorlis/replay.h"
#include "replay/run/internal_replay.h"
#include "tests/replay/run/replay_folder.h"
#include "tests/support/temporary_directory.h"

namespace {

using replay_test::ReplayFolder;

constexpr auto kWatchdog = std::chrono::seconds(10);
constexpr int kFrames = 60;

replay::InternalReplay& internal(quorlis::Replay& replay) {
  return dynamic_cast<replay::InternalReplay&>(replay);
}

TEST(ReplayThread, CloseFeedsTheQueuedRecordsWhileFiltersAreSwitched) {
  ReplayFolder folder(2, kFrames);
  std::vector<std::string> lines;
  for (int f = 0; f < kFrames; ++f) {
    lines.push_back(replay_test::gyroLine(0.05 * f));
    lines.push_back(R"({"gps":{"latitude":60.1,"longitude":24.9,"altitude":10,"accuracy":1},"time":)" +
                    std::to_string(0.05 * f + 0.001) + "}");
    lines.push_back(replay_test::framesLine(f, 0.05 * f + 0.002, 2));
  }
  folder.writeLines(lines);
  test_support::TemporaryDirectory output;
  std::atomic<int> framesFed{0};
  {
    std::unique_ptr<quorlis::Replay> replay =
        quorlis::Replay::builder(folder.path(),
                                 quorlis::Vio::builder()
                                     .setRecordingOnly(true)
                                     .setRecordingFolder(output.path())
                                     .setConfigurationYAML("recordRawFiles: true\nreplayQueueSize: 4"))
            .build();
    internal(*replay).setInputDoneCallback([&framesFed](const odometry::InputData& record, double) {
      if (record.frames.present) ++framesFed;
    });
    replay->setPlaybackSpeed(1.0);  // 3 s of data: the close comes early on
    replay->startReplay();
    std::atomic<bool> switching{true};
    std::thread switcher([&] {
      for (int i = 0; switching.load(); ++i) {
        internal(*replay).installRuntimeFilter(i % 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    while (framesFed.load() < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto closed = std::async(std::launch::async, [&] { replay->close(); });
    ASSERT_EQ(closed.wait_for(kWatchdog), std::future_status::ready);
    switching = false;
    switcher.join();
    EXPECT_EQ(internal(*replay).getVio(), nullptr);
    EXPECT_GT(framesFed.load(), 0);
    EXPECT_LT(framesFed.load(), kFrames);
  }
  // Every frame record that was read reached the engine before it was destroyed.
  int recorded = 0;
  for (const std::string& line : replay_test::readLines(output / "data.jsonl")) {
    if (line.find("\"frames\"") != std::string::npos) ++recorded;
  }
  EXPECT_EQ(recorded, framesFed.load());
}

TEST(ReplayThread, AnErrorOnTheReplayThreadEndsTheReplay) {
  ReplayFolder folder(1, 3);
  folder.writeLines({replay_test::framesLine(0, 0.0), replay_test::framesLine(1, 0.1),
                     R"({"frames":[{"cameraInd":7}],"number":2,"time":0.2})"});
  // Without a worker the records are fed on the replay thread, between the reads.
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(folder.path(), quorlis::Vio::builder().setRecordingOnly(true)
                                                  .setConfigurationYAML("replayQueueSize: 0"))
          .build();
  std::atomic<int> fed{0};
  internal(*replay).setInputDoneCallback([&fed](const odometry::InputData&, double) { ++fed; });
  replay->setPlaybackSpeed(-1);
  testing::internal::CaptureStderr();
  replay->startReplay();
  auto closed = std::async(std::launch::async, [&] {
    while (fed.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The next read is the faulty line; give it time to fail before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    replay->close();
  });
  ASSERT_EQ(closed.wait_for(kWatchdog), std::future_status::ready);
  EXPECT_EQ(internal(*replay).getVio(), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Quorlis ERROR: Replay ended by an error: "),
            std::string::npos);
  EXPECT_EQ(fed.load(), 2);
}

}  // namespace
