/*
 * Builds engines through the public builder and checks what a build accepts, refuses, writes to a
 * recording and sets up, followed by a few rules of the finished object. Refusals are compared as
 * whole exception texts through `errorOf`, where an empty text means that nothing was thrown.
 * Tests that record create a capturing scope before they build and then read the calls from its
 * log, so no real recorder is needed.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "api/internal_api.h"
#include "quorlis/vio.h"
#include "tests/api/vio_fixture.h"
#include "tests/support/temporary_directory.h"

namespace {

using vio_fixture::errorOf;
using vio_fixture::eurocCalibration;
using vio_fixture::yaml;

// Counts the calls of `configure` in an integer of the test, because the front end itself is moved
// into the builder and cannot be asked afterwards. Detection and tracking do nothing and leave
// their output vectors as they were.
class CountingFrontend : public quorlis::Frontend {
 public:
  explicit CountingFrontend(int* configureCalls) : configureCalls_(configureCalls) {}
  void configure(const std::string&) override { ++*configureCalls_; }
  void detect(int, int, unsigned char*, std::vector<cv::Point2f>&) override {}
  void track(int, int, unsigned char*, unsigned char*, const std::vector<cv::Point2f>&,
             std::vector<cv::Point2f>&, std::vector<bool>&, bool) override {}

 private:
  // Not owned: the integer has to outlive the builder and every engine that holds this front end.
  int* configureCalls_;
};

// Only the copy receives a calibration, yet `first` builds. With separate data it would fail with
// the missing calibration error that the next test expects. The second build shows that the first
// one does not use the data up.
TEST(VioBuilder, CopiesShareOneDataObjectAndBuildAgain) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  quorlis::Vio::Builder first = quorlis::Vio::builder();
  quorlis::Vio::Builder copy = first;
  copy.setCalibrationJSON(eurocCalibration()).setConfigurationYAML(yaml());
  EXPECT_NE(first.build(), nullptr);
  EXPECT_NE(first.build(), nullptr);
}

TEST(VioBuilder, RefusesConflictingOrMissingInput) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  const std::string calibration = eurocCalibration();
  // An empty JSON object still counts as a given configuration, so the conflict is about both
  // being set and not about their contents.
  EXPECT_EQ(errorOf([&] {
              quorlis::Vio::builder()
                  .setCalibrationJSON(calibration)
                  .setConfigurationYAML(yaml())
                  .setConfigurationJSON("{}")
                  .build();
            }),
            "Quorlis error: Got both a configuration YAML and a configuration JSON: give one of "
            "them.");
  EXPECT_EQ(errorOf([&] { quorlis::Vio::builder().setConfigurationYAML(yaml()).build(); }),
            "Quorlis error: no calibration JSON data");
  // The calibration is valid JSON with a camera list, but the list is empty, which gets a message
  // of its own.
  EXPECT_EQ(errorOf([&] {
              quorlis::Vio::builder().setCalibrationJSON(R"({"cameras": []})").build();
            }),
            "Quorlis error: No cameras defined in calibration file.");
  // A builder made from a null pointer has nowhere to store a setting, so the refusal comes
  // without any call of `build()`.
  EXPECT_EQ(errorOf([] { quorlis::Vio::Builder(nullptr).setRecordingOnly(true); }),
            "Quorlis error: This Vio::Builder holds no builder data: make builders with "
            "Vio::builder().");
}

TEST(VioBuilder, ScaledCalibrationNeedsImageSizes) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  nlohmann::json calibration = nlohmann::json::parse(eurocCalibration());
  EXPECT_NE(quorlis::Vio::builder()
                .setCalibrationJSONScaled(calibration.dump(), 1504, 960)
                .setConfigurationYAML(yaml())
                .build(),
            nullptr);
  // Only the first camera loses its size; one camera without it is enough for the refusal, even if
  // others still have theirs.
  calibration["cameras"][0].erase("imageWidth");
  calibration["cameras"][0].erase("imageHeight");
  const std::string error = errorOf([&] {
    quorlis::Vio::builder()
        .setCalibrationJSONScaled(calibration.dump(), 1280, 720)
        .setConfigurationYAML(yaml())
        .build();
  });
  EXPECT_EQ(error,
            "Quorlis error: setCalibrationJSONScaled() requires image dimensions to be specified "
            "in the calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": "
            "1080, \"imageWidth\": 1920");
  // Without a scaled width the missing size is no error.
  EXPECT_EQ(errorOf([&] {
              quorlis::Vio::builder()
                  .setCalibrationJSONScaled(calibration.dump(), 0, 720)
                  .setConfigurationYAML(yaml())
                  .build();
            }),
            "");
}

TEST(VioBuilder, ConfiguresTheFrontEndOnlyWithYaml) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  int configureCalls = 0;
  // A front end together with a JSON configuration is refused, and `configure` must not have run
  // by then.
  EXPECT_EQ(errorOf([&] {
              quorlis::Vio::builder()
                  .setCalibrationJSON(eurocCalibration())
                  .setConfigurationJSON(R"({"vioThread": "false"})")
                  .setFrontend(std::make_unique<CountingFrontend>(&configureCalls))
                  .build();
            }),
            "Quorlis error: must use YAML config with frontend");
  // With no configuration at all the front end is accepted but not configured. The count of 0
  // below covers this build and the refused one.
  quorlis::Vio::builder()
      .setCalibrationJSON(eurocCalibration())
      .setFrontend(std::make_unique<CountingFrontend>(&configureCalls))
      .build();
  EXPECT_EQ(configureCalls, 0);
  quorlis::Vio::Builder builder = quorlis::Vio::builder()
                                      .setCalibrationJSON(eurocCalibration())
                                      .setConfigurationYAML(yaml())
                                      .setFrontend(std::make_unique<CountingFrontend>(
                                          &configureCalls));
  // Two builds from one builder configure the front end once: the count goes from 0 to 1 and stays
  // there.
  builder.build();
  builder.build();
  EXPECT_EQ(configureCalls, 1);
}

TEST(VioBuilder, RecordingFolderWithoutRecorderFailsBeforeAnyFile) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  test_support::TemporaryDirectory directory;
  // The parent directory exists but `session` does not, so finding it afterwards would mean that
  // something was created before the error.
  const std::string folder = directory.path() + "/session";
  EXPECT_EQ(errorOf([&] { vio_fixture::buildInternal(yaml(), folder); }),
            "Quorlis error: session recording is not available in this build");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(VioBuilder, WritesTheConfigurationFilesThenRecordsTheSession) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  // Has to exist before the build, since the configuration files are written while the engine is
  // being built.
  test_support::CapturingRecorderScope recording;
  const std::string calibration = eurocCalibration();
  {
    // The inner block destroys the engine before the log is read, so a call made during teardown
    // would break the count of 3.
    auto vio = quorlis::Vio::builder()
                   .setCalibrationJSON(calibration)
                   .setConfigurationYAML(yaml())
                   .setRecordingFolder("session")
                   .setRecordingOnly(true)
                   .build();
    vio->recordJsonString("{}");
  }
  const auto calls = recording.log->snapshot();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "writeCalibration");
  EXPECT_EQ(calls[0].values, calibration);
  EXPECT_EQ(calls[1].operation, "writeVioConfig");
  EXPECT_EQ(calls[1].values, yaml());
  EXPECT_EQ(calls[2].operation, "recordJsonString");
  // One short-lived recorder for the files, one for the session.
  EXPECT_EQ(recording.log->folders, (std::vector<std::string>{"session", "session"}));

  // Clears the calls but not the folders, so the second part compares operations only. A YAML
  // configuration is logged as `writeVioConfig`, a JSON one as `writeConfiguration`.
  recording.log->calls.clear();
  quorlis::Vio::builder()
      .setCalibrationJSON(calibration)
      .setConfigurationJSON(R"({"vioThread": "false"})")
      .setRecordingFolder("session")
      .build();
  EXPECT_EQ(recording.log->operations(),
            (std::vector<std::string>{"writeCalibration", "writeConfiguration"}));
}

TEST(VioBuilder, RefusedSettingsNameThemselves) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  // Each entry is appended to the base settings by `yaml()`. The first one sets two refused
  // options and expects the message for `useAhrs`, which fixes the order of the checks. The second
  // sets only the AHRS text and is still reported under `useAhrs`.
  const struct {
    const char* settings;
    const char* message;
  } cases[] = {
      {"useAhrs: true\nuseAerialVioInit: true\n",
       "Quorlis error: `useAhrs` requires build with VPS support."},
      {"ahrsSettingsText: \"x\"\n", "Quorlis error: `useAhrs` requires build with VPS support."},
      {"useAerialVioInit: true\n",
       "Quorlis error: `useAerialVioInit` requires build with VPS support."},
      {"vpsMapPath: map.bin\n", "Quorlis error: `vpsMapPath` requires build with VPS support."},
      {"descriptorType: PYTHON_MODEL_3\n",
       "Quorlis error: Compiled without Python backend support."},
      {"descriptorModelType: 1\n", "Quorlis error: Compiled without Python backend support."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { vio_fixture::buildInternal(yaml(c.settings)); }), c.message)
        << c.settings;
  }
  // The mapper callback turns SLAM on, which the odometry couples through its SLAM bridge.
  EXPECT_NO_THROW(
      quorlis::Vio::builder()
          .setCalibrationJSON(eurocCalibration())
          .setConfigurationYAML(yaml())
          .setMapperCallback([](std::shared_ptr<const quorlis::mapping::MapperOutput>) {})
          .build());
}

TEST(VioObject, RecordingOnlyNeverReachesAnEngine) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  test_support::CapturingRecorderScope recording;
  auto vio = vio_fixture::buildInternal(yaml(), "session", true);
  // A second of samples and a trigger at 0.5 s within it would give an engine something to answer,
  // so the missing output shows that nothing was computed.
  vio_fixture::feedRest(*vio, 0.0, 1.0);
  vio->addTrigger(0.5, 3);
  EXPECT_FALSE(vio->hasOutput());
  // The trigger was added after the samples, so it is the last entry of the log.
  EXPECT_EQ(recording.log->snapshot().back().values,
            nlohmann::json::parse(R"({"time": 0.5, "trigger": {"tag": 3}})"));
}

TEST(VioObject, AutoExposureCallbackWithoutAutoExposureWarns) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  // Capturing starts before the build because the warning is printed during it. The whole text is
  // compared, so any further line on standard error fails the test.
  testing::internal::CaptureStderr();
  int calls = 0;
  auto vio = quorlis::Vio::builder()
                 .setCalibrationJSON(eurocCalibration())
                 .setConfigurationYAML(yaml())
                 .setAutoExposureCallback([&](const quorlis::AutoExposureOutput&) { ++calls; })
                 .build();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Need to set `aeEnabled: true` to enable auto exposure.\n");
  EXPECT_EQ(calls, 0);
}

TEST(VioObject, LimitsTheImageLibraryThreads) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  // The thread count belongs to the whole process. Starting from 4, a limit of 2 lowers it, and a
  // later limit of 8 must leave it at 2, since the setting is an upper bound and not a request.
  cv::setNumThreads(4);
  vio_fixture::buildInternal(yaml("maxOpenCvThreads: 2\n"));
  EXPECT_EQ(cv::getNumThreads(), 2);
  vio_fixture::buildInternal(yaml("maxOpenCvThreads: 8\n"));
  EXPECT_EQ(cv::getNumThreads(), 2);
  // A negative number gives OpenCV its default thread count back, so later tests in this process
  // do not run with 2.
  cv::setNumThreads(-1);
}

TEST(VioObject, VisualizationRequests) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  auto vio = vio_fixture::buildInternal(yaml());
  // The refused type is quoted in the message; as it is empty here, nothing stands between the
  // colon and the full stop.
  EXPECT_EQ(errorOf([&] { vio->requestVisualization(""); }),
            "Quorlis error: Unsupported visualization type: .");
  // Both calls have to give the same helper, not a new one each time.
  EXPECT_EQ(vio->getVisualizationHelper(), vio->getVisualizationHelper());
}

}  // namespace
