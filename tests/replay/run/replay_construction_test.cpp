// Building a replay: the builder's shared state, the construction errors, the configuration merge,
// the forced settings, the camera layout and the auxiliary RGB camera.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/builder_data.h"
#include "parameters/command_line_parameters.h"
#include "quorlis/replay.h"
#include "replay/run/internal_replay.h"
#include "replay/run/replay_layout.h"
#include "tests/replay/run/replay_folder.h"
#include "tests/support/temporary_directory.h"
#include "util/bitmap.h"

namespace {

using replay_test::ReplayFolder;

// The error text of building a replay of `folder`, or "" when it builds.
std::string buildError(quorlis::Replay::Builder builder) {
  // Only the message is kept, so errors of different types are compared alike. A replay that does
  // build is destroyed at once.
  try {
    builder.build();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Gives the tests the parameters and the input callback that the public class does not offer here.
// A replay of another type makes the cast throw std::bad_cast.
replay::InternalReplay& internal(quorlis::Replay& replay) {
  return dynamic_cast<replay::InternalReplay&>(replay);
}

quorlis::Vio::Builder recordingOnly() { return quorlis::Vio::builder().setRecordingOnly(true); }

TEST(ReplayBuilder, SharedStateAndRefusals) {
  // The start time is set as well, so this also shows that the missing folder is what gets
  // reported.
  EXPECT_EQ(buildError(quorlis::Replay::builder("", recordingOnly()).setStartTime(1)),
            "Quorlis error: no dataFolder");
  // A default-constructed builder has no state behind it. Setters and build must both raise an
  // error instead of using it.
  quorlis::Replay::Builder stateless;
  EXPECT_THROW(stateless.setStartTime(1), std::runtime_error);
  EXPECT_THROW(stateless.build(), std::runtime_error);
  try {
    stateless.build();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Quorlis error: This Replay::Builder holds no builder data: make builders with "
              "Replay::builder().");
  }

  ReplayFolder folder(1, 3);
  // Frames up to 8 s: the times set below lie within the recording.
  folder.writeLines({replay_test::framesLine(0, 0.0), replay_test::framesLine(1, 8.0)});
  quorlis::Replay::Builder one = quorlis::Replay::builder(folder.path(), recordingOnly());
  // Copies of a builder share one state: the times are set on the copy, yet the replay built from
  // the original has them.
  quorlis::Replay::Builder copy = one;
  copy.setStartTime(2.5).setStopTime(7.0);
  std::unique_ptr<quorlis::Replay> built = one.build();
  CommandLineParameters& parameters = *internal(*built).getParameters();
  EXPECT_EQ(parameters.parameters.odometry.skipUntilSeconds, 2.5);
  EXPECT_EQ(parameters.options.general.runUntilSeconds, 7.0);
  // Without the setters the record keeps its values.
  std::unique_ptr<quorlis::Replay> plain =
      quorlis::Replay::builder(folder.path(), recordingOnly()).build();
  EXPECT_EQ(internal(*plain).getParameters()->parameters.odometry.skipUntilSeconds, 0.0);
  EXPECT_EQ(internal(*plain).getParameters()->options.general.runUntilSeconds, -1.0);
}

// Goes through the refusals one at a time, putting right each fault before the next, so that each
// message has a single possible cause.
TEST(ReplayConstruction, ErrorsOfTheFolderAndTheSettings) {
  ReplayFolder folder(1, 1);
  folder.writeLines({replay_test::framesLine(0, 0.0)});
  const std::string path = folder.path();
  for (const auto& [calibration, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", "Quorlis error: No calibration found. Place `calibration.json` in the data folder."},
           {"{not json", "Quorlis error: The calibration is not valid JSON."}}) {
    folder.dir.write("calibration.json", calibration);
    EXPECT_EQ(buildError(quorlis::Replay::builder(path, recordingOnly())), expected);
  }
  // A valid calibration from here on, or the cases below could be refused for the calibration
  // instead.
  folder.dir.write("calibration.json", replay_test::calibrationJson(1));

  for (const auto& [option, expected] : std::vector<std::pair<std::string, std::string>>{
           {"-openvx=true", "Quorlis error: Compiled without OpenVX support."},
           {"-openCvFrontend=true", "Quorlis error: Compiled without OpenCV frontend support."},
           {"-calibrationPath=" + path + "/missing.json",
            "Quorlis error: Custom calibration not found at " + path + "/missing.json."},
       }) {
    // The command line is part of the builder's shared state, which is reached through its data
    // and wrapped in a builder again for the build.
    auto state = std::dynamic_pointer_cast<replay::ReplayBuilderData>(
        quorlis::Replay::builder(path, recordingOnly()).data());
    const char* argv[] = {"replay", option.c_str()};
    state->argc = 2;
    // Only the pointer is stored, so the array and the option's text must live until the build,
    // which happens in the same pass of the loop.
    state->argv = argv;
    EXPECT_EQ(buildError(quorlis::Replay::Builder(state)), expected);
  }
  auto custom = std::dynamic_pointer_cast<replay::ReplayBuilderData>(
      quorlis::Replay::builder(path, recordingOnly()).data());
  custom->customParametersPath = path + "/none.yaml";
  EXPECT_EQ(buildError(quorlis::Replay::Builder(custom)),
            "Quorlis error: Custom parameters not found at " + path + "/none.yaml.");

  // A folder with a calibration but no data file gets past the calibration check and is refused
  // for the data.
  test_support::TemporaryDirectory empty;
  empty.write("calibration.json", replay_test::calibrationJson(1));
  EXPECT_EQ(buildError(quorlis::Replay::builder(empty.path(), recordingOnly())),
            "Quorlis error: Could not open " + empty.path() + "/data.jsonl.");
}

TEST(ReplayConstruction, RefusesAMissingFolderAndTimesBetweenWhichNoFrameLies) {
  test_support::TemporaryDirectory parent;
  // A calibration beside the missing folder is not what it is refused for.
  parent.write("calibration.json", replay_test::calibrationJson(1));
  const std::string plainFile = parent.write("file", "");
  // An existing path is not enough: a plain file is refused with the same message as a missing
  // folder.
  for (const std::string& path : {parent / "missing", plainFile}) {
    EXPECT_EQ(buildError(quorlis::Replay::builder(path, recordingOnly())),
              "Quorlis error: Recording folder not found at " + path + ".");
  }

  // Frames at 1.0, 1.25 ... 2.25 s: 1.25 s from the first to the last, from which both times count.
  ReplayFolder folder(1, 6);
  // A sample before the first frame, so the recording does not begin with the frame from which the
  // times count.
  std::vector<std::string> lines = {replay_test::gyroLine(0.9)};
  for (int f = 0; f < 6; ++f) lines.push_back(replay_test::framesLine(f, 1.0 + 0.25 * f));
  folder.writeLines(lines);
  const std::string kPast =
      "Quorlis error: The start time 1.5 s is past the recording's last frame, 1.250 s after its "
      "first: the replay would feed nothing.";
  // A time without a value means that its setter is not called, which leaves the configuration's
  // setting in force.
  struct Case {
    std::optional<double> start, stop;
    std::string configuration;
    std::string error;  // empty: it builds and feeds `frames` frame records
    int frames;
  };
  // The start is inclusive and the stop exclusive. Start 0.5 and stop 1.0 mean 1.5 s to 2.0 s in
  // the recording, so the frames at 1.5 and 1.75 are fed and the one at 2.0 is not. With the input
  // repeated, the first pass ends at 1.25 s, before the start of 1.5 s, so all five frames come
  // from the second pass.
  const std::vector<Case> cases = {
      {3.0, 3.0, "", "Quorlis error: The start time 3 s is not before the stop time 3 s: the "
                     "replay would feed nothing.", 0},
      {0.3, 0.2, "", "Quorlis error: The start time 0.3 s is not before the stop time 0.2 s: the "
                     "replay would feed nothing.", 0},
      {1.5, std::nullopt, "", kPast, 0},
      // The start set in the configuration is refused alike.
      {std::nullopt, std::nullopt, "skipUntilSeconds: 1.5", kPast, 0},
      // The last frame itself lies at the start: it is fed.
      {1.25, std::nullopt, "", "", 1},
      {0.5, 1.0, "", "", 2},
      // A stop past the end, and a start or stop of 0, change nothing.
      {std::nullopt, 9.0, "", "", 6},
      {0.0, 0.0, "", "", 6},
      // A repeated input runs on past the recording's end.
      {1.5, std::nullopt, "inputRepeatCount: 2", "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configuration + " " + std::to_string(c.start.value_or(-1)) + " " +
                 std::to_string(c.stop.value_or(-1)));
    quorlis::Replay::Builder builder = quorlis::Replay::builder(
        folder.path(), recordingOnly().setConfigurationYAML(c.configuration));
    if (c.start) builder.setStartTime(*c.start);
    if (c.stop) builder.setStopTime(*c.stop);
    if (!c.error.empty()) {
      EXPECT_EQ(buildError(builder), c.error);
      continue;
    }
    std::unique_ptr<quorlis::Replay> replay = builder.build();
    int frames = 0;
    // Counts the frame records that are fed. The callback has to be set before the run and refers
    // to the local counter, which outlives it.
    internal(*replay).setInputCallback([&frames](const odometry::InputData& record) {
      if (record.frames.present) ++frames;
    });
    // With a negative speed the records are fed without waiting between them.
    replay->setPlaybackSpeed(-1);
    testing::internal::CaptureStderr();  // the repeated input's frame-number warnings
    replay->runReplay();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(frames, c.frames);
  }

  // Without a frame the start has nothing to count from.
  folder.writeLines({replay_test::gyroLine(0.9), replay_test::gyroLine(1.0)});
  EXPECT_EQ(buildError(quorlis::Replay::builder(folder.path(), recordingOnly()).setStartTime(0.1)),
            "Quorlis error: The start time 0.1 s counts from the first frame, and " +
                folder.path() + "/data.jsonl has none: the replay would feed nothing.");
}

TEST(ReplayConstruction, CalibrationSetOnTheVioBuilderWins) {
  ReplayFolder folder(1, 1);
  folder.writeLines({replay_test::framesLine(0, 0.0)});
  // An empty calibration file is refused when it is the one used, as the test of the errors above
  // shows. The build can therefore only succeed if the file is passed over for the builder's
  // calibration.
  folder.dir.write("calibration.json", "");
  quorlis::Vio::Builder vio = recordingOnly().setCalibrationJSON(replay_test::calibrationJson(1));
  EXPECT_EQ(buildError(quorlis::Replay::builder(folder.path(), vio)), "");
}

// Settings come from the folder's file, then from the user's YAML, and last from the values a
// replay forces. The test tells the layers apart by giving the same key different values in them.
TEST(ReplayConstruction, ConfigurationMergeAndForcedSettings) {
  test_support::TemporaryDirectory top;
  ReplayFolder folder(1, 1);
  folder.writeLines({replay_test::framesLine(0, 0.0)});
  // The folder's file sits in its parent; one two levels up is not looked for.
  const std::string nested = folder.path() + "/a/b";
  folder.dir.write("a/b/calibration.json", replay_test::calibrationJson(1));
  folder.dir.write("a/b/data.jsonl", replay_test::framesLine(0, 0.0) + "\n");
  // One key of each sort: imuSubsampling is taken over, vioThread is overridden by the replay, and
  // mapSavePath is dropped because a recording may not name files to write.
  folder.dir.write("a/vio_config.yaml",
                   "imuSubsampling: 3\nvioThread: true\nmapSavePath: /tmp/x.map\n");
  // Two levels above the replayed folder. If this file were read, frameSubsampling would be 7
  // below instead of -1.
  folder.dir.write("vio_config.yaml", "frameSubsampling: 7\n");

  testing::internal::CaptureStderr();
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(nested, recordingOnly().setConfigurationYAML("inputRepeatCount: 1"))
          .build();
  // The message names just the dropped key, so the other two settings of the file pass without a
  // warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Ignoring settings of the recording's vio_config.yaml that name files or "
            "reach ffmpeg: mapSavePath.\n");
  const odometry::Parameters& p = internal(*replay).getParameters()->parameters;
  EXPECT_EQ(p.tracker.imuSubsampling, 3);
  EXPECT_EQ(p.tracker.frameSubsampling, -1);
  EXPECT_EQ(p.slam.mapSavePath, "");
  // The folder's file asks for this thread, but a replay that is not live turns it off, together
  // with the three settings below.
  EXPECT_FALSE(p.odometry.vioThread);
  EXPECT_FALSE(p.odometry.discardOldOutputs);
  EXPECT_FALSE(p.odometry.pollVioOutputs);
  EXPECT_FALSE(p.slam.nonBlockingSlamResults);

  // The user's YAML comes after the folder's file and wins.
  std::unique_ptr<quorlis::Replay> later = quorlis::Replay::builder(
      nested, recordingOnly().setConfigurationYAML("imuSubsampling: 2")).build();
  EXPECT_EQ(internal(*later).getParameters()->parameters.tracker.imuSubsampling, 2);
  // Ignoring the folder's file keeps the user's YAML; liveReplay keeps the engine's thread.
  std::unique_ptr<quorlis::Replay> live =
      quorlis::Replay::builder(nested, recordingOnly().setConfigurationYAML(
                                           "imuSubsampling: 2\nliveReplay: true\nvioThread: false"))
          .setIgnoreFolderConfiguration(true)
          .build();
  const odometry::Parameters& q = internal(*live).getParameters()->parameters;
  EXPECT_EQ(q.tracker.imuSubsampling, 2);
  // The user's YAML says false here, so the live replay forces the thread on as firmly as an
  // ordinary one forces it off.
  EXPECT_TRUE(q.odometry.vioThread);
  EXPECT_TRUE(q.odometry.discardOldOutputs);
  EXPECT_TRUE(q.slam.nonBlockingSlamResults);
  // The caller may set the paths the folder may not.
  std::unique_ptr<quorlis::Replay> paths =
      quorlis::Replay::builder(nested, recordingOnly().setConfigurationYAML("mapSavePath: m.map"))
          .setIgnoreFolderConfiguration(true)
          .build();
  // The key that was dropped from the folder's file is kept when it comes from the caller.
  EXPECT_EQ(internal(*paths).getParameters()->parameters.slam.mapSavePath, "m.map");
}

TEST(ReplayConstruction, OnlyOneReplayAtATimeHoldsTheTimingRecords) {
  ReplayFolder folder(1, 1);
  folder.writeLines({replay_test::framesLine(0, 0.0)});
  // Makes a new builder on each call, so the refusal below cannot come from state shared with the
  // first one.
  auto timed = [&] {
    return quorlis::Replay::builder(folder.path(),
                                    recordingOnly().setConfigurationYAML("timingStatistics: true"));
  };
  std::unique_ptr<quorlis::Replay> first = timed().build();
  // The first replay is still alive and holds the timing records; the message has to name the
  // setting that caused the refusal.
  EXPECT_NE(buildError(timed()).find("timingStatistics"), std::string::npos);
  // Destroying the replay gives the records up, after which the same build succeeds.
  first.reset();
  EXPECT_EQ(buildError(timed()), "");
}

// Frames are dropped only if the data is faster than the target. At 30 fps a target of 10 keeps
// every third frame, 12 / 3 = 4; a target of 100 or a negative one keeps all 12.
TEST(ReplayLayout, FrameSubsamplingFromTheDataRate) {
  struct Case {
    double targetRate;
    bool expectSubsampling;
    int kept;  // frame records that reach the engine out of 12 at 30 fps
  };
  for (const Case& c : std::vector<Case>{{10.0, true, 4}, {100.0, false, 12}, {-1.0, false, 12}}) {
    SCOPED_TRACE(c.targetRate);
    ReplayFolder folder(1, 12);
    std::vector<std::string> lines;
    // The times define the data rate, since the spacing of 1/30 s is what the target is compared
    // with.
    for (int f = 0; f < 12; ++f) lines.push_back(replay_test::framesLine(f, f / 30.0));
    folder.writeLines(lines);
    auto state = std::dynamic_pointer_cast<replay::ReplayBuilderData>(
        quorlis::Replay::builder(folder.path(), recordingOnly()).data());
    // Has to be set on the shared state before the build, which works out the subsampling.
    state->targetFrameRate = c.targetRate;
    std::unique_ptr<quorlis::Replay> replay = quorlis::Replay::Builder(state).build();
    int frames = 0;
    internal(*replay).setInputCallback([&frames](const odometry::InputData& record) {
      if (record.frames.present) ++frames;
    });
    replay->setPlaybackSpeed(-1);
    replay->runReplay();
    EXPECT_EQ(frames, c.kept);
  }
}

// The source images are 64 pixels wide. The plain width option only shrinks, so 128 leaves them at
// 64 and 32 halves them; the upsampling option enlarges them to 128 and warns.
TEST(ReplayLayout, ImageScalingAndTheUpsamplingWarning) {
  ReplayFolder folder(1, 2);
  folder.writeLines({replay_test::framesLine(0, 0.0), replay_test::framesLine(1, 0.1)});
  struct Case {
    std::string option;
    int width;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{{"-targetFrameWidthUpsample=128", 128, true},
                                         {"-targetFrameWidth=128", 64, false},
                                         {"-targetFrameWidth=32", 32, false}}) {
    SCOPED_TRACE(c.option);
    auto state = std::dynamic_pointer_cast<replay::ReplayBuilderData>(
        quorlis::Replay::builder(folder.path(), recordingOnly()).data());
    // The array and the option's text are read during the build and stay alive through the whole
    // pass.
    const char* argv[] = {"replay", c.option.c_str()};
    state->argc = 2;
    state->argv = argv;
    testing::internal::CaptureStderr();
    std::unique_ptr<quorlis::Replay> replay = quorlis::Replay::Builder(state).build();
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Searches for the one line instead of comparing all output, so other warnings do not disturb
    // the case.
    EXPECT_EQ(warnings.find("Quorlis WARN: Upsampling algorithm frame input.\n") !=
                  std::string::npos,
              c.warns);
    // Stays 0 if no bitmap arrives, which then fails against each expected width.
    int width = 0;
    internal(*replay).setInputCallback([&width](const odometry::InputData& record) {
      if (record.bitmaps.present) width = record.bitmaps.value.at(0)->getWidth();
    });
    replay->runReplay();
    EXPECT_EQ(width, c.width);
    // The build records the image width per camera in the state of the Vio builder, and this must
    // be the scaled width that the frames really have, not the one in the recording.
    auto& vio = dynamic_cast<api::BuilderData&>(*state->vioBuilder.data());
    ASSERT_EQ(vio.cameraImageWidths.size(), 1u);
    EXPECT_EQ(vio.cameraImageWidths[0], c.width);
  }
}

// The matrix may be 3x3, a rotation without translation, or a full 4x4; other shapes are refused.
TEST(ReplayLayout, AuxiliaryCameraTransform) {
  // The members shared by the cameras below, pasted in after the matrix to complete each JSON
  // object.
  const std::string camera =
      R"("imageWidth":64,"imageHeight":48,"focalLengthX":50,"focalLengthY":50,)"
      R"("principalPointX":32,"principalPointY":24)";
  std::shared_ptr<const quorlis::Camera> rgb;
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  // The 3x3 form fills the upper left block: -1 in row 0, column 1 stays there, the translation is
  // zero and the corner is 1.
  replay::readAuxiliaryCamera(nlohmann::json::parse(
                                  R"({"auxiliary":[{"rgbToPrimary":[[0,-1,0],[1,0,0],[0,0,1]],)" +
                                  camera + "}]}"),
                              rgb, transform);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(transform(0, 1), -1.0);
  EXPECT_EQ(transform(0, 3), 0.0);
  EXPECT_EQ(transform(3, 3), 1.0);
  // Reads into the same variables as before. The translation is the last column, so row 2 gives
  // 0.3, and the -1 left by the first matrix must be gone.
  replay::readAuxiliaryCamera(
      nlohmann::json::parse(R"({"auxiliary":[{"rgbToPrimary":[[1,0,0,0.1],[0,1,0,0.2],)"
                            R"([0,0,1,0.3],[0,0,0,1]],)" +
                            camera + "}]}"),
      rgb, transform);
  EXPECT_EQ(transform(2, 3), 0.3);
  EXPECT_EQ(transform(0, 1), 0.0);
  // Three rows of four columns match neither form, even though they hold a rotation and a
  // translation.
  EXPECT_THROW(replay::readAuxiliaryCamera(
                   nlohmann::json::parse(
                       R"({"auxiliary":[{"rgbToPrimary":[[1,0,0,0],[0,1,0,0],[0,0,1,0]],)" +
                       camera + "}]}"),
                   rgb, transform),
               std::runtime_error);
  // An empty list counts as none.
  std::shared_ptr<const quorlis::Camera> none;
  // Uses a fresh pointer, because rgb still holds the camera of the earlier calls and could not
  // show that none was read.
  replay::readAuxiliaryCamera(nlohmann::json::parse(R"({"auxiliary":[]})"), none, transform);
  EXPECT_FALSE(none);
}

}  // namespace
