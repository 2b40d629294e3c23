// The recorder's generated session, recorded through a recording-only engine and replayed into
// another one, comes back as it was recorded: the same data.jsonl lines and the same image bytes.
// The sensor inputs are one session; each frame road is recorded in a session of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.h"
#include "quorlis/replay.h"
#include "tests/api/vio_fixture.h"
#include "tests/recorder/generated_session.h"
#include "tests/replay/run/replay_folder.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"

namespace {

using recorder_test::FrameRoad;

const char kRecording[] = "recordRawFiles: true\n";

// Records what `feed` gives through a recording-only engine with raw image files.
template <class Feed>
void record(const std::string& folder, Feed feed) {
  std::unique_ptr<api::InternalAPI> built = vio_fixture::buildInternal(kRecording, folder, true);
  feed(dynamic_cast<api::InternalAPIImplementation&>(*built));
}

// Three frames on `road`, the two grey images swapped on the second.
void recordRoad(const std::string& folder, FrameRoad road) {
  const recorder_test::SessionFrames frames;
  record(folder, [&](api::InternalAPIImplementation& vio) {
    for (int k = 0; k < 3; ++k) {
      recorder_test::feedFrameRoad(vio, frames, road, 1.0 + 0.05 * k, k % 2 == 1);
    }
  });
}

// Replays `folder` into a recording-only engine that records into `again`.
void replayInto(const std::string& folder, const std::string& again) {
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(folder, quorlis::Vio::builder()
                                           .setRecordingOnly(true)
                                           .setRecordingFolder(again)
                                           .setConfigurationYAML(kRecording))
          .build();
  replay->setPlaybackSpeed(-1);
  replay->runReplay();
}

// The lines of data.jsonl that a replay gives back: not the usage samples, which each recording
// takes of its own process, nor the notes of frames a video writer refused.
std::vector<std::string> replayableLines(const std::string& folder) {
  std::vector<std::string> lines;
  for (const std::string& line : replay_test::readLines(folder + "/data.jsonl")) {
    if (line.find("\"systemMetrics\"") == std::string::npos &&
        line.find("\"droppedFrame\"") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

void expectLines(const std::vector<std::string>& want, const std::string& again) {
  const std::vector<std::string> got = replayableLines(again);
  for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
    EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
  }
  EXPECT_EQ(got.size(), want.size());
}

// The raw image files of both folders hold the same bytes.
void expectSameImages(const std::string& recorded, const std::string& again) {
  for (const std::string file : {"data.bin", "data2.bin", "data3.bin"}) {
    const bool exists = std::filesystem::exists(recorded + "/" + file);
    ASSERT_EQ(std::filesystem::exists(again + "/" + file), exists) << file;
    if (!exists) continue;
    EXPECT_TRUE(replay_test::readText(recorded + "/" + file) ==
                replay_test::readText(again + "/" + file))
        << file;
  }
}

class GeneratedSessionReplay : public testing::Test {
 protected:
  void SetUp() override { QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt"); }
};

// What a replay gives back of a recorded sensor line: a trigger with tag 0 is not fed, and speeds
// pass through the replay's record as floats.
std::optional<std::string> givenBack(const std::string& line) {
  nlohmann::json value = nlohmann::json::parse(line);
  if (value.contains("trigger") && value["trigger"].at("tag") == 0) return std::nullopt;
  if (value.contains("sensor") && value["sensor"].at("type") == "speed") {
    nlohmann::json& sensor = value["sensor"];
    for (nlohmann::json* number : {&sensor["values"][0], &sensor["variance"]}) {
      *number = static_cast<double>(static_cast<float>(number->get<double>()));
    }
    return value.dump();
  }
  return line;
}

TEST_F(GeneratedSessionReplay, SensorInputsComeBackAsRecorded) {
  test_support::TemporaryDirectory recorded;
  record(recorded.path(), [](api::InternalAPIImplementation& vio) {
    recorder_test::feedGeneratedSensors(vio);
    recorder_test::feedOtherInputs(vio);
  });
  test_support::TemporaryDirectory again;
  replayInto(recorded.path(), again.path());

  std::vector<std::string> want;
  int triggersNotFed = 0;
  int speeds = 0;
  for (const std::string& line : replayableLines(recorded.path())) {
    const std::optional<std::string> back = givenBack(line);
    triggersNotFed += !back;
    speeds += back && *back != line;
    if (back) want.push_back(*back);
  }
  // The session holds both exceptions.
  EXPECT_EQ(triggersNotFed, 1);
  EXPECT_GT(speeds, 0);
  EXPECT_GT(want.size(), 100u);
  expectLines(want, again.path());
}

TEST_F(GeneratedSessionReplay, EveryFrameRoadComesBackAsRecorded) {
  enum class Back {
    SAME,
    // An encoded frame set comes back as the decoded stereo pair, without what only a frame set
    // carries (features, descriptors, exposure, gain).
    AS_STEREO_FRAMES,
    // Neither pixels nor a size to replay them with.
    REFUSED,
  };
  struct Case {
    FrameRoad road;
    Back back;
  };
  const std::vector<Case> cases = {
      {FrameRoad::MONO, Back::SAME},
      {FrameRoad::MONO_WITHOUT_PIXELS, Back::REFUSED},
      {FrameRoad::STEREO, Back::SAME},
      {FrameRoad::RGBD_ALIGNED, Back::SAME},
      {FrameRoad::RGBD_UNALIGNED, Back::SAME},
      {FrameRoad::FEATURES, Back::SAME},
      {FrameRoad::MONO_WITH_FEATURES, Back::SAME},
      {FrameRoad::STEREO_FEATURES, Back::SAME},
      {FrameRoad::FEATURES_WITH_DEPTH, Back::SAME},
      {FrameRoad::SIZED_DEPTH, Back::SAME},
      {FrameRoad::FRAME_SET, Back::AS_STEREO_FRAMES},
  };
  ASSERT_EQ(cases.size(), recorder_test::frameRoads().size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(c.road, recorder_test::frameRoads()[i].road);
    SCOPED_TRACE(recorder_test::frameRoads()[i].name);
    test_support::TemporaryDirectory recorded;
    recordRoad(recorded.path(), c.road);
    test_support::TemporaryDirectory again;
    switch (c.back) {
      case Back::SAME:
        replayInto(recorded.path(), again.path());
        expectLines(replayableLines(recorded.path()), again.path());
        expectSameImages(recorded.path(), again.path());
        break;
      case Back::AS_STEREO_FRAMES: {
        replayInto(recorded.path(), again.path());
        test_support::TemporaryDirectory stereo;
        recordRoad(stereo.path(), FrameRoad::STEREO);
        expectLines(replayableLines(stereo.path()), again.path());
        expectSameImages(recorded.path(), again.path());
        break;
      }
      case Back::REFUSED:
        try {
          replayInto(recorded.path(), again.path());
          ADD_FAILURE() << "replayed";
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(),
                       "Quorlis error: Could not determine video resolution for camera #0. Is the "
                       "video file missing?");
        }
        break;
    }
  }
}

}  // namespace
