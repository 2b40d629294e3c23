// Feeding records to the engine: the frame form chosen for each kind of frames record (seen in
// what a recording-only engine records again), dry runs, the end of a replay, errors in record
// tasks and the rules of close and startReplay.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorlis/replay.h"
#include "replay/run/internal_replay.h"
#include "tests/replay/run/replay_folder.h"
#include "tests/support/temporary_directory.h"

namespace {

using replay_test::ReplayFolder;

// The cast is to a reference, so a Replay of another class throws std::bad_cast here instead of
// handing a null pointer to the tests that set callbacks or read getVio.
replay::InternalReplay& internal(quorlis::Replay& replay) {
  return dynamic_cast<replay::InternalReplay&>(replay);
}

// Replays `folder` into an engine that only records, into `output`; returns the recorded lines
// that are not system metrics.
std::vector<nlohmann::json> rerecord(const ReplayFolder& folder, const std::string& output,
                                     const std::string& yaml = "") {
  {
    // The inner block destroys the replay before data.jsonl is read below. The caller's yaml
    // follows the recordRawFiles line, so it has to be whole settings lines or empty.
    std::unique_ptr<quorlis::Replay> replay =
        quorlis::Replay::builder(folder.path(), quorlis::Vio::builder()
                                                    .setRecordingOnly(true)
                                                    .setRecordingFolder(output)
                                                    .setConfigurationYAML(
                                                        "recordRawFiles: true\n" + yaml))
            .build();
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that has to return one. The engine is expected to be gone once runReplay returns,
    // before the replay itself is destroyed.
    EXPECT_EQ(internal(*replay).getVio(), nullptr);
  }
  std::vector<nlohmann::json> lines;
  for (const std::string& line : replay_test::readLines(output + "/data.jsonl")) {
    nlohmann::json parsed = nlohmann::json::parse(line);
    // Lines with sdkVersion are dropped too. Neither kind stands in the data.jsonl the tests
    // write, and keeping them would shift the counts and indexes that the tests check.
    if (!parsed.contains("systemMetrics") && !parsed.contains("sdkVersion")) {
      lines.push_back(parsed);
    }
  }
  return lines;
}

// Keeps the recorded order, so element f can be compared with the f-th frames line of the input.
std::vector<nlohmann::json> framesLines(const std::vector<nlohmann::json>& lines) {
  std::vector<nlohmann::json> frames;
  for (const nlohmann::json& line : lines) {
    if (line.contains("frames")) frames.push_back(line);
  }
  return frames;
}

// Each case replays three frames lines and tells the form from what is recorded again: the number
// of entries, the colour format of entry 0 and its features. With a stereo camera and a mono
// replay, two entries go in and one comes out.
TEST(ReplayFeeding, EachFramesRecordReachesTheEngineInItsForm) {
  struct Case {
    const char* name;
    // 0 makes no image folder at all, though the calibration still describes one camera.
    int cameras;       // with image folders
    int entries;       // entries of the frames lines
    // JSON text that framesLine puts right before the closing brace of each entry, so it has to
    // start with a comma or be empty.
    std::string entryExtra;
    std::string yaml;
    // What the recorded frames line holds: entries, whether entry 0 has an image, its features.
    std::size_t recordedEntries;
    bool recordedImage;
    // 0 stands both for an empty features list and for an entry without one.
    std::size_t recordedFeatures;
  };
  const std::string twoFeatures =
      R"(,"features":[{"id":1,"point":[10,20]},{"id":2,"point":[30,40]}])";
  const std::vector<Case> cases = {
      {"mono", 1, 1, "", "", 1, true, 0},
      {"stereo", 2, 2, "", "", 2, true, 0},
      {"stereo camera, mono replay", 2, 2, "", "useStereo: false", 1, true, 0},
      {"features only", 0, 1, twoFeatures, "", 1, false, 2},
      {"depth without stereo", 0, 1, twoFeatures + R"(,"depthScale":0.001)", "useStereo: false", 1,
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayFolder folder(c.cameras, 3);
    std::vector<std::string> lines;
    for (int f = 0; f < 3; ++f) {
      std::string line = replay_test::framesLine(f, 0.1 * f, c.entries, c.entryExtra);
      if (c.cameras == 0) {
        // No pixels in the folder: the entries carry no image.
        std::string::size_type at;
        // The trailing comma is erased along with the pair, which keeps the entry valid JSON.
        while ((at = line.find(R"("colorFormat":"gray",)")) != std::string::npos) {
          line.erase(at, std::string(R"("colorFormat":"gray",)").size());
        }
        // 13 is the length of "cameraInd":0 with its quotes, so the camera index is written back
        // with the new format behind it. Only the first match is replaced, which is enough for the
        // single entry of these cases.
        line.replace(line.find("\"cameraInd\":0"), 13, R"("cameraInd":0,"colorFormat":"none")");
      }
      lines.push_back(line);
    }
    folder.writeLines(lines);
    test_support::TemporaryDirectory output;
    const std::vector<nlohmann::json> frames = framesLines(rerecord(folder, output.path(), c.yaml));
    // Fatal, because the loop below indexes frames 0 to 2.
    ASSERT_EQ(frames.size(), 3u);
    for (int f = 0; f < 3; ++f) {
      const nlohmann::json& entries = frames[f].at("frames");
      EXPECT_EQ(frames[f].at("number"), f);
      ASSERT_EQ(entries.size(), c.recordedEntries);
      // An entry without a colorFormat counts as one with "none": both mean that no image was
      // recorded.
      EXPECT_EQ(entries[0].value("colorFormat", "none") != "none", c.recordedImage) << entries[0];
      const std::size_t features = entries[0].contains("features") ? entries[0]["features"].size() : 0;
      EXPECT_EQ(features, c.recordedFeatures);
    }
  }
}

// A frames line of points tracked in both cameras of a stereo pair goes back to the stereo feature
// input, each point of the first camera with its own observation in the second, found by its id
// (a point that the second camera lacks gets the tracker's mark for none); without `useStereo`
// only the first camera's points go on, as mono features.
TEST(ReplayFeeding, StereoFeatureLinesPairThePointsOfBothCamerasById) {
  const nlohmann::json first =
      nlohmann::json::parse(R"([{"id":1,"point":[10,20]},{"id":2,"point":[30,40]},)"
                            R"({"id":3,"point":[50,30]}])");
  // In another order than the first camera's points and without id 2. Pairing by position would
  // give id 1 the point [45,30]; pairing by id gives it [6,20], leaves id 2 with [-1,-1] and gives
  // id 3 [45,30], listed in the first camera's order.
  const nlohmann::json second =
      nlohmann::json::parse(R"([{"id":3,"point":[45,30]},{"id":1,"point":[6,20]}])");
  // The entry states its own width and height, since the folder of this test has a calibration for
  // two cameras but no images to take a size from.
  auto entry = [](int camera, const nlohmann::json& features) {
    return nlohmann::json{{"cameraInd", camera},
                          {"width", replay_test::kWidth},
                          {"height", replay_test::kHeight},
                          {"missingBitmap", true},
                          {"features", features}};
  };
  const nlohmann::json paired =
      nlohmann::json::parse(R"([{"id":1,"point":[6,20]},{"id":2,"point":[-1,-1]},)"
                            R"({"id":3,"point":[45,30]}])");
  struct Case {
    const char* yaml;
    // The length of this list is also the expected number of entries: two with stereo, one
    // without.
    std::vector<nlohmann::json> recordedFeatures;  // per recorded entry
  };
  const std::vector<Case> cases = {{"", {first, paired}}, {"useStereo: false", {first}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    ReplayFolder folder(2, 0);
    std::vector<std::string> lines;
    for (int f = 0; f < 2; ++f) {
      // nlohmann::json makes an object of a brace list whose elements are all pairs starting with
      // a string. The two entries are objects themselves, so their list becomes an array, as a
      // frames line needs.
      const nlohmann::json line{
          {"frames", {entry(0, first), entry(1, second)}}, {"number", f}, {"time", 0.1 * (f + 1)}};
      lines.push_back(line.dump());
    }
    folder.writeLines(lines);
    test_support::TemporaryDirectory output;
    const std::vector<nlohmann::json> frames = framesLines(rerecord(folder, output.path(), c.yaml));
    ASSERT_EQ(frames.size(), 2u);
    for (const nlohmann::json& line : frames) {
      const nlohmann::json& entries = line.at("frames");
      ASSERT_EQ(entries.size(), c.recordedFeatures.size()) << line;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // JSON numbers compare by value, so 10 equals 10.0, but the order of the points counts.
        EXPECT_EQ(entries[i].at("features"), c.recordedFeatures[i]) << line;
        EXPECT_EQ(entries[i].value("colorFormat", "none"), "none") << line;
      }
    }
  }
}

TEST(ReplayFeeding, SensorLinesComeBackAndDryRunsFeedNothing) {
  ReplayFolder folder(1, 2);
  folder.writeLines({replay_test::gyroLine(0.0), replay_test::framesLine(0, 0.01),
                     replay_test::gyroLine(0.02), replay_test::framesLine(1, 0.03)});
  test_support::TemporaryDirectory output;
  const std::vector<nlohmann::json> lines = rerecord(folder, output.path());
  // Two sensor lines and two frames lines, in the order they were written; the indexes below rely
  // on both.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].at("sensor").at("type"), "gyroscope");
  EXPECT_EQ(lines[2].at("time"), 0.02);
  EXPECT_EQ(lines[3].at("number"), 1);

  test_support::TemporaryDirectory dry;
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(folder.path(), quorlis::Vio::builder()
                                                  .setRecordingOnly(true)
                                                  .setRecordingFolder(dry.path())
                                                  .setConfigurationYAML("recordRawFiles: true"))
          .build();
  int seen = 0;
  int done = 0;
  internal(*replay).setInputCallback([&seen](const odometry::InputData&) { ++seen; });
  internal(*replay).setInputDoneCallback([&done](const odometry::InputData&, double) { ++done; });
  // Both callbacks still run for the four records of a dry run. The counts therefore show that the
  // records were read, and the check of data.jsonl below shows that none of them was recorded.
  replay->setDryRun(true);
  replay->setPlaybackSpeed(-1);
  replay->runReplay();
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(done, 4);
  for (const std::string& line : replay_test::readLines(dry.path() + "/data.jsonl")) {
    EXPECT_TRUE(line.find("systemMetrics") != std::string::npos ||
                line.find("sdkVersion") != std::string::npos)
        << line;
  }
  // A replay that has run to its end has no further line to give.
  EXPECT_FALSE(replay->replayOneLine());
}

// The input callback throws for record 1 of three. The queue size decides where that error goes:
// out of runReplay with size 0, to standard error with size 4.
TEST(ReplayFeeding, ErrorsOfRecordTasks) {
  ReplayFolder folder(1, 3);
  folder.writeLines({replay_test::framesLine(0, 0.0), replay_test::framesLine(1, 0.1),
                     replay_test::framesLine(2, 0.2)});
  for (int queueSize : {0, 4}) {
    SCOPED_TRACE(queueSize);
    std::unique_ptr<quorlis::Replay> replay =
        quorlis::Replay::builder(
            folder.path(), quorlis::Vio::builder().setRecordingOnly(true).setConfigurationYAML(
                               "replayQueueSize: " + std::to_string(queueSize)))
            .build();
    int done = 0;
    internal(*replay).setInputCallback([](const odometry::InputData& record) {
      if (record.frameNumber == 1) throw std::runtime_error("Quorlis error: record 1");
    });
    internal(*replay).setInputDoneCallback([&done](const odometry::InputData&, double) { ++done; });
    replay->setPlaybackSpeed(-1);
    if (queueSize == 0) {
      // Without a worker the error reaches the caller.
      EXPECT_THROW(replay->runReplay(), std::runtime_error);
      // Record 0 was finished; record 1 threw before its done callback, and record 2 was never
      // fed.
      EXPECT_EQ(done, 1);
    } else {
      testing::internal::CaptureStderr();
      replay->runReplay();
      EXPECT_NE(testing::internal::GetCapturedStderr().find("Quorlis ERROR: "), std::string::npos);
      // Records 0 and 2: the error costs only the record that raised it, and the replay goes on.
      EXPECT_EQ(done, 2);
    }
  }
}

TEST(ReplayControl, CloseStartAndSpeedRules) {
  ReplayFolder folder(1, 3);
  folder.writeLines({replay_test::framesLine(0, 0.0), replay_test::framesLine(1, 0.1),
                     replay_test::framesLine(2, 0.2)});
  auto build = [&](const std::string& yaml) {
    return quorlis::Replay::builder(
               folder.path(), quorlis::Vio::builder().setRecordingOnly(true).setConfigurationYAML(yaml))
        .build();
  };
  {
    // close on a replay that never started returns at once, twice; the destructor ends it.
    std::unique_ptr<quorlis::Replay> replay = build("");
    replay->close();
    replay->close();
    // The engine outlives close here because the replay never started. In the next block close
    // follows startReplay, and the engine is gone when it returns.
    EXPECT_NE(internal(*replay).getVio(), nullptr);
    // A closed replay's next line ends it.
    EXPECT_FALSE(replay->replayOneLine());
    EXPECT_EQ(internal(*replay).getVio(), nullptr);
  }
  {
    std::unique_ptr<quorlis::Replay> replay = build("");
    // Atomic because the callback runs off this thread once startReplay is used.
    std::atomic<int> fed{0};
    internal(*replay).setInputDoneCallback(
        [&fed](const odometry::InputData&, double) { ++fed; });
    replay->setPlaybackSpeed(-1);
    // The capture starts before both calls to startReplay, and the comparison below is exact: one
    // warning from the second call, and any other message fails the test.
    testing::internal::CaptureStderr();
    replay->startReplay();
    replay->startReplay();
    replay->close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quorlis WARN: Replay thread already exists!\n");
    EXPECT_EQ(internal(*replay).getVio(), nullptr);
    // Only an upper bound: how many of the three records are fed before close takes hold depends
    // on timing.
    EXPECT_LE(fed.load(), 3);
  }
  for (const bool live : {false, true}) {
    std::unique_ptr<quorlis::Replay> replay = build(live ? "liveReplay: true" : "");
    testing::internal::CaptureStderr();
    replay->setPlaybackSpeed(-1);
    replay->setPlaybackSpeed(0);
    // The two calls, with -1 and with 0, are expected to give one warning between them when live
    // and none otherwise.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              live ? "Quorlis WARN: Should use positive playback speed with liveReplay.\n" : "");
  }
}

}  // namespace
