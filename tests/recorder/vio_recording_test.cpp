// Recordings made through a real Vio: a generated session with every input kind and frame road
// compared byte for byte with a committed data.jsonl, the refusals of values a recording could not
// hold, and many threads feeding a Vio that is destroyed at once.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.h"
#include "api/session_recorder.h"
#include "tests/api/vio_fixture.h"
#include "tests/recorder/generated_session.h"
#include "tests/recorder/recording_folder.h"
#include "tests/support/sensor_session.h"
#include "tests/support/temporary_directory.h"

namespace {

using nlohmann::json;
using quorlis::ColorFormat;
using recorder_test::readBytes;
using recorder_test::readLines;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string kGoldenPath = std::string(QUORLIS_SOURCE_DIR) + "/tests/recorder/data/session.jsonl";

// Keeps the installed recorder factory and notes the last recorder it made, so that a test can
// drive the session's recorder directly where no API operation reaches it.
class RecorderTap {
 public:
  RecorderTap() {
    auto state = state_;
    previous_ = recorder::Recorder::setFactory(nullptr);
    recorder::Recorder::Factory real = previous_;
    recorder::Recorder::setFactory([state, real](const std::string& folder,
                                                 const odometry::Parameters& parameters,
                                                 const std::string& fileName) {
      std::unique_ptr<recorder::Recorder> made = real(folder, parameters, fileName);
      std::lock_guard<std::mutex> lock(state->mutex);
      state->last = made.get();
      return made;
    });
  }
  ~RecorderTap() { recorder::Recorder::setFactory(previous_); }
  bool installed() const { return static_cast<bool>(previous_); }
  recorder::Recorder& last() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return *state_->last;
  }

 private:
  struct State {
    std::mutex mutex;
    recorder::Recorder* last = nullptr;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  recorder::Recorder::Factory previous_;
};

// Every frame road of the API, with images of the calibrated size; between them frames without
// images at the generated frame times, so that the frame set's line is number 42.
void feedFrames(api::InternalAPIImplementation& vio, const std::vector<double>& frameTimes) {
  using recorder_test::FrameRoad;
  const recorder_test::SessionFrames frames;
  auto feed = [&](FrameRoad road, double time, bool swapped = false) {
    recorder_test::feedFrameRoad(vio, frames, road, time, swapped);
  };
  feed(FrameRoad::MONO, 1.00);
  feed(FrameRoad::MONO_WITHOUT_PIXELS, 1.05);
  feed(FrameRoad::STEREO, 1.10);
  feed(FrameRoad::STEREO, 1.15, true);
  feed(FrameRoad::RGBD_ALIGNED, 1.20);
  feed(FrameRoad::RGBD_UNALIGNED, 1.25);
  feed(FrameRoad::FEATURES, 1.30);
  feed(FrameRoad::MONO_WITH_FEATURES, 1.35);
  feed(FrameRoad::STEREO_FEATURES, 1.40);
  feed(FrameRoad::FEATURES_WITH_DEPTH, 1.45);
  feed(FrameRoad::SIZED_DEPTH, 1.50);
  const api::CameraParameters unknown;
  for (std::size_t i = 0; i < 31; ++i) {
    vio.recordFrames(&unknown, nullptr, nullptr, nullptr, ColorFormat::GRAY, frameTimes.at(i));
  }
  feed(FrameRoad::FRAME_SET, 1.55);
}

// VPS, external pose and velocity, free JSON, and what only the recorder itself takes.
void feedTheRest(api::InternalAPIImplementation& vio, recorder::Recorder& recorder) {
  recorder_test::feedOtherInputs(vio);
  vio.recordJsonString("{\"zebra\": 1, \"apple\": [1, 2.5]}");
  vio.recordJsonString("{\n  \"zebra\": 2,\n  \"apple\": \"x\"\n}\n");
  vio.recordJson({{"value", kNaN}, {"b", 1}, {"a", {{"y", 2}, {"x", 1}}}});
  // A NaN variance cannot come through the API: the recorder takes it directly.
  recorder.recordGlobalPose(
      {2.6, {60.0, 25.0, 1.0}, recorder_test::sessionCovariance(), {0, 0, 0, 1}, kNaN,
       quorlis::GlobalPoseKind::GNSS});
  const std::vector<api::MonoFeature> features = {{11, 1.0f, 2.0f}};
  recorder.recordMonoFeatures(recorder_test::kSessionWidth, recorder_test::kSessionHeight,
                              features.data(), features.size(), 2.7);
  recorder.recordDualDepthStereoFrames(8, 6, features.data(), 1, nullptr, 0, nullptr, nullptr,
                                       2.8, 1.0, 30, ColorFormat::GRAY16, nullptr, nullptr,
                                       nullptr, nullptr, ColorFormat::NONE);
  struct Text : recorder::JsonObject {
    std::string asJson() const override { return R"({"custom": true})"; }
  };
  recorder.recordObjectJson(std::make_shared<Text>());
  recorder.recordPose("tracker", {2.9, {0.5, 0.25, 0.0}, {0.0, 0.0, 0.0, 1.0}});
  recorder.recordGpsPose("phone", 3.0, {60.1, 24.9, 30.0}, {0.0, 0.0, 0.0, 1.0});
  recorder.writeCalibrationJson(vio_fixture::eurocCalibration());
}

TEST(VioRecording, GeneratedSessionMatchesTheCommittedRecording) {
  RecorderTap tap;
  ASSERT_TRUE(tap.installed()) << "the program links the session recorder";
  test_support::TemporaryDirectory folder;
  const std::string configuration = "recordRawFiles: true\n";
  {
    std::unique_ptr<api::InternalAPI> built =
        vio_fixture::buildInternal(configuration, folder.path(), true);
    auto& vio = dynamic_cast<api::InternalAPIImplementation&>(*built);
    const std::vector<double> frameTimes = recorder_test::feedGeneratedSensors(vio);
    feedFrames(vio, frameTimes);
    feedTheRest(vio, tap.last());
  }
  const std::string recorded = readBytes(folder / "data.jsonl");
  if (std::getenv("QUORLIS_UPDATE_GOLDEN")) std::ofstream(kGoldenPath, std::ios::binary) << recorded;
  const std::string golden = readBytes(kGoldenPath);
  ASSERT_FALSE(golden.empty()) << kGoldenPath;
  // Line by line first, for a readable failure; then byte for byte.
  const std::vector<std::string> got = readLines(folder / "data.jsonl");
  const std::vector<std::string> want = readLines(kGoldenPath);
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    ASSERT_EQ(got[i], want[i]) << "line " << i + 1;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(recorded, golden);

  // The examples the format pins.
  for (const char* pinned :
       {R"({"sdkVersion":"1.53.1","version":"1.0.0"})", R"({"time":1.5,"trigger":{"tag":7}})",
        R"("values":[0.10000000149011612])", R"("exposureTimeSeconds":0.009999999776482582)",
        R"("velocity":{"x":1e-05,"y":5.0,"z":-1.0},"velocityCovariance")", R"(,"time":5.0})",
        R"("barometer":{"pressureHectopascals":1000.0},)",
        R"("barometer":{"pressureHectopascals":1000.25,"temperatureKelvins":288.15},)",
        R"("descriptorPath":"freak1/00000042.bin")", R"({"custom": true})",
        R"("number":0,"width":752},{"cameraInd":1,"colorFormat":"gray","height":480,"number":0)",
        R"("number":1,"width":752},{"cameraInd":1,"colorFormat":"gray","height":480,"number":1)",
        R"({"cameraInd":1,"colorFormat":"gray","height":480,"number":2,"width":752})",
        R"("value":null)"}) {
    EXPECT_NE(recorded.find(pinned), std::string::npos) << pinned;
  }
  EXPECT_EQ(readBytes(folder / "calibration.json"), vio_fixture::eurocCalibration() + "\n");
  EXPECT_EQ(readBytes(folder / "vio_config.yaml"), configuration + "\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "configuration.json"));
  EXPECT_EQ(readBytes(folder / "freak1/00000042.bin").size(), 2u * 78);
  // Raw streams: stream 0 holds the mono, stereo-left and frame-set images among others.
  EXPECT_TRUE(std::filesystem::exists(folder / "data.bin.json"));
}

// Only the texts given to the builder are stored: without configuration texts only the
// calibration; an earlier session's data.jsonl is replaced by one that starts with its one
// version line.
TEST(VioRecording, FolderHoldsTheBuilderTextsGiven) {
  test_support::TemporaryDirectory folder;
  const std::string recording = folder / "new/session";
  folder.write("new/session/data.jsonl", "{\"old\":1}\n{\"old\":2}\n");
  quorlis::Vio::builder()
      .setCalibrationJSON(vio_fixture::eurocCalibration())
      .setRecordingFolder(recording)
      .setRecordingOnly(true)
      .build()
      ->addTrigger(0.5, 3);
  EXPECT_EQ(readBytes(recording + "/calibration.json"), vio_fixture::eurocCalibration() + "\n");
  EXPECT_FALSE(std::filesystem::exists(recording + "/vio_config.yaml"));
  EXPECT_FALSE(std::filesystem::exists(recording + "/configuration.json"));
  EXPECT_EQ(readBytes(recording + "/data.jsonl"),
            "{\"sdkVersion\":\"1.53.1\",\"version\":\"1.0.0\"}\n"
            "{\"time\":0.5,\"trigger\":{\"tag\":3}}\n");
}

// A recording folder that cannot be made, or in which the event file cannot be written, is refused
// by build, naming the folder, before anything else is written or reported: a recording that
// keeps nothing must not pass for one.
TEST(VioRecording, AFolderThatCannotBeWrittenIsRefusedByBuild) {
  test_support::TemporaryDirectory scratch;
  const std::string file = scratch.write("file", "kept\n");
  std::filesystem::create_directories(scratch / "blocked/data.jsonl");
  const std::string notAFolder = "`: it is not a folder and none can be made there.";
  const struct {
    std::string folder;
    std::string error;
  } cases[] = {
      {"/dev/null", notAFolder},
      {file, notAFolder},
      {file + "/session", notAFolder},
      {"/proc/quorlis-session", notAFolder},
      {scratch / "blocked", "`: data.jsonl cannot be written there."},
  };
  for (const auto& c : cases) {
    for (const bool recordingOnly : {false, true}) {
      testing::internal::CaptureStderr();
      const std::string error = vio_fixture::errorOf([&] {
        quorlis::Vio::builder()
            .setCalibrationJSON(vio_fixture::eurocCalibration())
            .setConfigurationYAML(vio_fixture::yaml())
            .setRecordingFolder(c.folder)
            .setRecordingOnly(recordingOnly)
            .build();
      });
      EXPECT_EQ(error, "Quorlis error: Cannot record into `" + c.folder + c.error) << recordingOnly;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.folder;
    }
  }
  EXPECT_EQ(readBytes(file), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(scratch / "blocked/calibration.json"));
}

// Values a recording could not hold are refused, naming the value and the operation, and leave
// no line.
TEST(VioRecording, NonFiniteValuesRefusedBeforeRecording) {
  test_support::TemporaryDirectory folder;
  std::unique_ptr<api::InternalAPI> built =
      vio_fixture::buildInternal("recordRawFiles: true\n", folder.path(), true);
  auto& vio = dynamic_cast<api::InternalAPIImplementation&>(*built);
  api::InputFrame frame;
  frame.width = 4;
  frame.height = 4;
  struct Case {
    const char* expected;
    std::function<void()> call;
  };
  auto frameSetWith = [&](void (*change)(api::InputFrame&)) {
    return [&vio, frame, change]() mutable {
      change(frame);
      const api::InputFrameSet set{&frame, 1, 1.0, 0};
      vio.addFrameSetEncoded(&set);
    };
  };
  const std::vector<Case> cases = {
      {"(addFrameCameraRaysTo3D)",
       [&] { vio.addFrameCameraRaysTo3D({{{0, 0, 1}, {1, 2, 3}, kNaN}}, 0, 1.0); }},
      {"(addFrameCameraRaysTo3D)",
       [&] { vio.addFrameCameraRaysTo3D({{{0, 0, 1}, {1, 2, 3}, 1.0}}, 0, kNaN); }},
      {"(addFrameCameraRaysToWgs)",
       [&] { vio.addFrameCameraRaysToWgs({{{0, 0, 1}, {60, 25, 3}, INFINITY}}, 0, 1.0); }},
      {"(addFrameCameraRaysToWgs)",
       [&] { vio.addFrameCameraRaysToWgs({{{0, 0, 1}, {60, 25, 3}, 1.0}}, 0, -INFINITY); }},
      {"(addFrameSetEncoded depthScale)",
       frameSetWith([](api::InputFrame& f) { f.depthScale = NAN; })},
      {"(addFrameSetEncoded exposureTime)",
       frameSetWith([](api::InputFrame& f) { f.exposureTime = INFINITY; })},
      {"(addFrameSetEncoded gain)", frameSetWith([](api::InputFrame& f) { f.gain = NAN; })},
  };
  for (const Case& c : cases) {
    const std::string error = vio_fixture::errorOf(c.call);
    EXPECT_EQ(error.rfind("Quorlis error: Got non-finite floating point input", 0), 0u) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  built.reset();
  EXPECT_EQ(readLines(folder / "data.jsonl").size(), 1u);
}

// Frames from two threads, IMU from a third, everything else from a fourth, each as fast as it
// can; destroying the Vio at once still leaves every line, complete.
TEST(VioRecording, NothingLostFromManyThreads) {
  test_support::TemporaryDirectory folder;
  constexpr int kFrames = 2000;
  constexpr int kImu = 100000;
  constexpr int kOther = 48000;
  const std::vector<std::uint8_t> image(8 * 6, 1);
  {
    std::unique_ptr<api::InternalAPI> built =
        vio_fixture::buildInternal("recordRawFiles: true\n", folder.path(), true);
    auto& vio = dynamic_cast<api::InternalAPIImplementation&>(*built);
    std::vector<std::thread> threads;
    for (int camera = 0; camera < 2; ++camera) {
      threads.emplace_back([&, camera] {
        const api::CameraParameters none;
        for (int i = 0; i < kFrames; ++i) {
          const double t = i * 0.01;
          if (camera == 0) {
            vio.recordFrames(&none, nullptr, nullptr, nullptr, ColorFormat::GRAY, t);
          } else {
            vio.addFrameStereoFeatures(t, 8, 6, nullptr, 0, 0);
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kImu / 2; ++i) {
        vio.addGyro(i * 0.001, {0.1, 0.2, 0.3});
        vio.addAcc(i * 0.001, {0.0, 0.0, 9.81});
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kOther; ++i) vio.addMagnetometer(i * 0.001, {1, 2, 3});
    });
    for (std::thread& thread : threads) thread.join();
  }
  const std::vector<std::string> lines = readLines(folder / "data.jsonl");
  std::map<std::string, int> kinds;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const json line = json::parse(lines[i]);
    kinds[line.contains("sensor") ? line["sensor"]["type"].get<std::string>()
                                  : line.begin().key()]++;
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"accelerometer", kImu / 2},
                                               {"frames", 2 * kFrames},
                                               {"gyroscope", kImu / 2},
                                               {"magnetometer", kOther}}));
}

}  // namespace
