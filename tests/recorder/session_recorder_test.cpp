// The session recorder driven directly: the lines of data.jsonl and their key rules, frames lines
// and their numbering, frame sets with descriptor files, encoded streams, usage pacing, failing
// jobs and the files beside data.jsonl.

#include "recorder/internal/session_recorder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.h"
#include "recorder/internal/video_writers.h"
#include "recorder/session_recorder.h"
#include "tests/recorder/recording_folder.h"
#include "tests/recorder/video_files.h"
#include "tests/support/temporary_directory.h"
#include "util/process.h"

namespace {

using nlohmann::json;
using quorlis::ColorFormat;
using recorder::SessionRecorder;
using recorder_test::readBytes;
using recorder_test::readEventLines;
using recorder_test::readLines;

// JSON has no NaN, so nlohmann::json dumps it as null. The tests use this value to tell "not a
// number" apart from zero and from the negative values that stand for "not given".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The three diagonal values differ, so a value written to the wrong diagonal place shows up in the
// expected text.
const quorlis::Matrix3d kCovariance{{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}};

// The default for RecorderRun. A test that injects its own encoding writer starts from plain
// odometry::Parameters instead.
odometry::Parameters rawFileParameters() {
  odometry::Parameters p;
  p.odometry.recordRawFiles = true;
  return p;
}

// A recorder into a fresh folder that writes raw video files; `lines()` ends it and reads back.
struct RecorderRun {
  // The recorder is built from folder.path(), so the folder member has to be initialised first.
  // Services is taken by value and moved on because it holds the unique_ptrs of an injected
  // monitor or video writer.
  explicit RecorderRun(const odometry::Parameters& p = rawFileParameters(),
                       SessionRecorder::Services services = {})
      : recorder(std::make_unique<SessionRecorder>(folder.path(), p, "data.jsonl",
                                                   std::move(services))) {}

  // Lines are written by a worker, so the file is complete only once the recorder is destroyed;
  // reading earlier could miss the last ones. Afterwards `recorder` is null, and a
  // `SessionRecorder&` taken from it earlier must not be used again.
  std::vector<std::string> text() {
    recorder.reset();
    return readLines(folder / "data.jsonl");
  }
  // Leaves out the version line, so index 0 is the first recorded event here, while in text() the
  // first event has index 1.
  std::vector<json> lines() {
    recorder.reset();
    return readEventLines(folder.path());
  }

  // Declared before `recorder` on purpose: members are destroyed in reverse order, so the recorder
  // finishes its files while the folder still exists.
  test_support::TemporaryDirectory folder;
  std::unique_ptr<SessionRecorder> recorder;
};

TEST(SessionRecorderLines, VersionLineAloneAndFolderMadeWithParents) {
  test_support::TemporaryDirectory folder;
  const std::string nested = folder / "a/b/rec";
  folder.write("a/b/rec/data.jsonl", "old line\nold line\n");
  // The recorder is destroyed in the same statement, so the version line is on disk before the
  // file is read.
  recorder::createSessionRecorder(nested, odometry::Parameters(), "data.jsonl").reset();
  EXPECT_EQ(readBytes(nested + "/data.jsonl"),
            "{\"sdkVersion\":\"1.53.1\",\"version\":\"1.0.0\"}\n");
}

// Compares complete lines as text, because key order and number format are part of what is
// checked. nlohmann::json keeps object keys sorted, so "sensor" comes before "time" whatever order
// they were set in.
TEST(SessionRecorderLines, SensorLinesWithTheirKeysAndNumbers) {
  RecorderRun run;
  SessionRecorder& r = *run.recorder;
  // Covers a small, a large negative and a large round number, which come out as 1e-05, -2.5e+20
  // and 1e+15. The next sample has an earlier time (0.5 after 5.0), so the expected order is that
  // of the calls and not of the timestamps.
  r.recordGyro(5.0, {0.00001, -2.5e20, 1e15});
  r.recordAcc(0.5, {1, 2, 3});
  r.recordMagnetometer(1, {4, 5, 6});
  r.recordWorldMagneticField(2, {7, 8, 9});
  r.recordAltitude(3, 12.5f);
  // A float is widened to double before it is written, so 0.1f reads 0.10000000149011612, while
  // 12.5f above is exact in both types and stays 12.5.
  r.recordHeading(4, 0.1f);
  // A speed variance of -1 is written as it is, unlike the negative variance of a global pose,
  // whose key is left out.
  r.recordSpeed(5, 1.5, -1);
  // The flag decides whether the temperature key exists. The sample without one after the 290.5 K
  // sample checks that no temperature is carried over from the line before.
  r.recordBarometer(6, 1013.25, false, 0);
  r.recordBarometer(7, 1000, true, 290.5);
  r.recordBarometer(8, 990, false, 0);
  r.recordExternalVelocity(9, {1, 2, 3}, kCovariance);
  r.recordExternalPose({10, {1, 2, 3}, {0, 0, 0, 1}}, kCovariance, 0.25);
  r.recordJson({{"time", 1.5}, {"trigger", {{"tag", 7}}}});
  // Keys are given in reverse order at both levels and must come out sorted; the NaN must become
  // null instead of making the line invalid JSON.
  r.recordJson({{"zeta", kNaN}, {"alpha", {{"b", 1}, {"a", 2}}}});
  r.recordDroppedFrame(11);
  const std::vector<std::string> expected = {
      R"({"sdkVersion":"1.53.1","version":"1.0.0"})",
      R"({"sensor":{"type":"gyroscope","values":[1e-05,-2.5e+20,1e+15]},"time":5.0})",
      R"({"sensor":{"type":"accelerometer","values":[1.0,2.0,3.0]},"time":0.5})",
      R"({"sensor":{"type":"magnetometer","values":[4.0,5.0,6.0]},"time":1.0})",
      R"({"time":2.0,"worldMagneticField":{"vector":[7.0,8.0,9.0]}})",
      R"({"sensor":{"type":"altitude","values":[12.5]},"time":3.0})",
      R"({"sensor":{"type":"heading","values":[0.10000000149011612]},"time":4.0})",
      R"({"sensor":{"type":"speed","values":[1.5],"variance":-1.0},"time":5.0})",
      R"({"barometer":{"pressureHectopascals":1013.25},"time":6.0})",
      R"({"barometer":{"pressureHectopascals":1000.0,"temperatureKelvins":290.5},"time":7.0})",
      R"({"barometer":{"pressureHectopascals":990.0},"time":8.0})",
      R"({"externalVelocity":{"velocity":{"x":1.0,"y":2.0,"z":3.0},"velocityCovariance":)"
      R"([[1.0,0.0,0.0],[0.0,2.0,0.0],[0.0,0.0,3.0]]},"time":9.0})",
      R"({"externalPose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
      R"("orientationVariance":0.25,"position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":)"
      R"([[1.0,0.0,0.0],[0.0,2.0,0.0],[0.0,0.0,3.0]]},"time":10.0})",
      R"({"time":1.5,"trigger":{"tag":7}})",
      R"({"alpha":{"a":2,"b":1},"zeta":null})",
      R"({"droppedFrame":true,"time":11.0})",
  };
  EXPECT_EQ(run.text(), expected);
}

// A global pose carries its orientation unless all four components are zero, and its variance only
// when that is above 0. Of the variances 0.0, NaN, 0.5 and -1.0, just 0.5 produces the key, as a
// comparison of NaN with 0 is false.
TEST(SessionRecorderLines, GlobalPoseOptionalKeysAndNamedPoses) {
  RecorderRun run;
  SessionRecorder& r = *run.recorder;
  struct Case {
    quorlis::Quaternion orientation;
    double variance;
    quorlis::GlobalPoseKind kind;
    bool hasOrientation;
    bool hasVariance;
    const char* name;
  };
  // The third case has NaN as its single non-zero component: that still counts as an orientation,
  // so the key must be present. The second shows that an orientation can be written without its
  // variance.
  const Case cases[] = {
      {{0, 0, 0, 0}, 0.0, quorlis::GlobalPoseKind::GNSS, false, false, "gps"},
      {{0, 0, 0, 1}, kNaN, quorlis::GlobalPoseKind::EXTERNAL, true, false, "external"},
      {{kNaN, 0, 0, 0}, 0.5, quorlis::GlobalPoseKind::GROUND_TRUTH, true, true, "groundTruth"},
      {{0, 0, 0, 0}, -1.0, quorlis::GlobalPoseKind::GNSS, false, false, "gps"},
  };
  for (const Case& c : cases) {
    r.recordGlobalPose({1.0, {60.1, 24.9, 12.0}, kCovariance, c.orientation, c.variance, c.kind});
  }
  // The two named forms differ in their keys: this one gives "position" and "orientation", the GPS
  // form gives latitude, longitude, altitude and "enuOrientation". Quaternions are listed as x, y,
  // z, w, so 0.9 is the w.
  r.recordPose("ours", {2.0, {1, 2, 3}, {0.1, 0.2, 0.3, 0.9}});
  r.recordGpsPose("phone", 3.0, {60.0, 25.0, 5.0}, {0, 0, 0, 1});
  // The reference `r` is dangling from here on, since lines() destroys the recorder.
  const std::vector<json> lines = run.lines();
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json& pose = lines[i]["pose"];
    EXPECT_EQ(pose["name"], cases[i].name);
    // Presence is asked with contains(), because operator[] on a const json must not be given a
    // key that is absent.
    EXPECT_EQ(pose.contains("enuOrientation"), cases[i].hasOrientation);
    EXPECT_EQ(pose.contains("enuOrientationVariance"), cases[i].hasVariance);
    // nlohmann::json compares integers and floating point numbers by value, so the plain 0 in this
    // text equals a recorded 0.0.
    EXPECT_EQ(pose["enuPositionCovariance"], json::parse("[[1.0,0,0],[0,2.0,0],[0,0,3.0]]"));
    EXPECT_EQ(pose["latitude"], 60.1);
  }
  EXPECT_EQ(lines[2]["pose"]["enuOrientation"]["x"], nullptr);  // NaN is not 0
  EXPECT_EQ(lines[4].dump(),
            R"({"pose":{"name":"ours","orientation":{"w":0.9,"x":0.1,"y":0.2,"z":0.3},)"
            R"("position":{"x":1.0,"y":2.0,"z":3.0}},"time":2.0})");
  EXPECT_EQ(lines[5].dump(),
            R"({"pose":{"altitude":5.0,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
            R"("latitude":60.0,"longitude":25.0,"name":"phone"},"time":3.0})");
}

// One ray with a variance is enough for the whole "variances" array to be written, with -1.0 kept
// for the ray that has none, so that the array stays parallel to "rays". With -1.0 alone the key
// is left out, but NaN counts as given and becomes null. Negative camera indices, -1 and -3 here,
// are recorded as camera 0.
TEST(SessionRecorderLines, VpsVariancesAndDefaultCamera) {
  RecorderRun run;
  SessionRecorder& r = *run.recorder;
  r.recordFrameCameraRaysTo3D({{{0, 0, 1}, {1, 2, 3}, -1.0}, {{0, 1, 0}, {4, 5, 6}, 0.5}}, 2, 1.0);
  r.recordFrameCameraRaysTo3D({{{0, 0, 1}, {1, 2, 3}, -1.0}}, -1, 2.0);
  r.recordFrameCameraRaysToWgs({{{1, 0, 0}, {60, 25, 10}, kNaN}}, 1, 3.0);
  r.recordFrameCameraRaysToWgs({{{1, 0, 0}, {60, 25, 10}, -1.0}}, -3, 4.0);
  const std::vector<std::string> lines = run.text();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1],
            R"({"time":1.0,"vps":{"cameraInd":2,"points":[[1.0,2.0,3.0],[4.0,5.0,6.0]],"rays":)"
            R"([[0.0,0.0,1.0],[0.0,1.0,0.0]],"variances":[-1.0,0.5]}})");
  EXPECT_EQ(lines[2],
            R"({"time":2.0,"vps":{"cameraInd":0,"points":[[1.0,2.0,3.0]],"rays":[[0.0,0.0,1.0]]}})");
  EXPECT_EQ(lines[3],
            R"({"time":3.0,"vps":{"cameraInd":1,"latLonAlt":[[60.0,25.0,10.0]],"rays":)"
            R"([[1.0,0.0,0.0]],"variances":[null]}})");
  EXPECT_EQ(lines[4],
            R"({"time":4.0,"vps":{"cameraInd":0,"latLonAlt":[[60.0,25.0,10.0]],"rays":)"
            R"([[1.0,0.0,0.0]]}})");
}

// A text without newlines, or with just one at its end, is kept character for character and ends
// up as one line. A text with newlines inside would break the one-value-per-line format, so it is
// parsed and dumped again, which also sorts its keys. Text after the first value is an error and
// leaves no line, while a bare array is accepted.
TEST(SessionRecorderLines, JsonStringsByTheirNewlines) {
  RecorderRun run;
  SessionRecorder& r = *run.recorder;
  testing::internal::CaptureStderr();
  r.recordJsonString(R"({"b": 1, "a": 2})");
  r.recordJsonString("{\"b\":1,\"a\":2}\n");
  r.recordJsonString("{\n  \"b\": 1,\n  \"a\": [1, 2]\n}\n");
  r.recordJsonString("{\"a\": 1} trailing");
  r.recordJsonString("[1, 2]");
  const std::vector<std::string> lines = run.text();
  // Fetched after text(), because the worker may still be reporting errors until the recorder has
  // ended.
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::vector<std::string> expected = {
      R"({"sdkVersion":"1.53.1","version":"1.0.0"})",
      R"({"b": 1, "a": 2})",
      R"({"b":1,"a":2})",
      R"({"a":[1,2],"b":1})",
      "[1, 2]",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_NE(errors.find("Quorlis ERROR: free JSON line not recorded: "), std::string::npos)
      << errors;
}

// Jobs that fail on the worker write nothing, say so once each, and the recording goes on.
TEST(SessionRecorderLines, FailingJobsReportAndRecordingGoesOn) {
  // Five jobs fail here, each for its own reason: an unknown pose kind, a name that isn't UTF-8,
  // text that isn't JSON, an unnamed color format and a throwing monitor. Two ordinary sensor
  // samples follow.
  odometry::Parameters p = rawFileParameters();
  // An interval above 0 is needed for the monitor to be called at all; the first gyroscope sample
  // then triggers it.
  p.odometry.systemMetricsRecordIntervalSeconds = 1.0;
  SessionRecorder::Services services;
  services.monitor = std::make_unique<recorder_test::CountingMonitor>(true);
  RecorderRun run(p, std::move(services));
  SessionRecorder& r = *run.recorder;
  testing::internal::CaptureStderr();
  // Kind 5 has no name to record. The cast gets it past the compiler, so the error arises when the
  // line is made.
  quorlis::GlobalPoseInput pose{1.0, {60, 25, 0}, kCovariance, {0, 0, 0, 1}, 1.0,
                                static_cast<quorlis::GlobalPoseKind>(5)};
  r.recordGlobalPose(pose);
  // These bytes are not valid UTF-8. The json value can still be built, and it is dump() that
  // throws type_error.316, so the failure comes while the text is being made.
  r.recordPose("\xff\xfe", {1, {0, 0, 0}, {0, 0, 0, 1}});
  r.recordJsonString("not json");
  // No images, so the writer takes nothing; the entry's format has no name.
  r.recordRgbdFrame(4, 4, 4, 4, nullptr, 1.0, 1.0, 30, nullptr, static_cast<ColorFormat>(8),
                    ColorFormat::GRAY16, true);
  // This line must be written although the usage sample it sets off throws.
  r.recordGyro(2.0, {0, 0, 0});
  // Comes after every failing job, so its line shows that the worker outlived them all.
  r.recordAcc(3.0, {0, 0, 0});
  const std::vector<json> lines = run.lines();
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["sensor"]["type"], "gyroscope");
  EXPECT_EQ(lines[1]["sensor"]["type"], "accelerometer");
  // Searched for as substrings, since the messages from the JSON library go on with wording of
  // their own after the exception number.
  for (const char* expected :
       {"Quorlis ERROR: pose line not recorded: Quorlis error: Unknown pose type 5 in recording\n",
        "Quorlis ERROR: pose line not recorded: [json.exception.type_error.316]",
        "Quorlis ERROR: free JSON line not recorded: [json.exception.parse_error.101]",
        "Quorlis ERROR: frames line not recorded: Quorlis error: Unsupported recorder color "
        "format 8\n",
        "Quorlis ERROR: systemMetrics line not recorded: proc files unreadable\n"}) {
    EXPECT_NE(errors.find(expected), std::string::npos) << expected << "\nin:\n" << errors;
  }
}

// The odd spacing and the unsorted order of the keys would both be lost if the text were parsed
// and dumped again, so an exact match shows that asJson() is copied through.
TEST(SessionRecorderLines, ObjectAndOutputTextsUnchanged) {
  struct Text : recorder::JsonObject {
    std::string asJson() const override { return R"({"z": 1,  "a": [2]})"; }
  };
  RecorderRun run;
  run.recorder->recordObjectJson(std::make_shared<Text>());
  const std::vector<std::string> lines = run.text();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"z": 1,  "a": [2]})");
}

// The newline is added whether or not the text already ends in one, hence the two after "a: 1".
// The files are read while the recorder is still alive, so each one has to be complete when its
// call returns.
TEST(SessionRecorderFiles, TextFilesHoldTheTextAndANewline) {
  RecorderRun run;
  run.recorder->writeCalibration("{\"cameras\": []}");
  run.recorder->writeVioConfig("a: 1\n");
  run.recorder->writeConfiguration("{}");
  EXPECT_EQ(readBytes(run.folder / "calibration.json"), "{\"cameras\": []}\n");
  EXPECT_EQ(readBytes(run.folder / "vio_config.yaml"), "a: 1\n\n");
  EXPECT_EQ(readBytes(run.folder / "configuration.json"), "{}\n");
  // Goes to the same calibration.json as writeCalibration and replaces its content.
  run.recorder->writeCalibrationJson("{\"other\": 1}");
  EXPECT_EQ(readBytes(run.folder / "calibration.json"), "{\"other\": 1}\n");
}

TEST(SessionRecorderFiles, UnwritableFilesReportedOnceAndLinesGoOn) {
  RecorderRun run;
  // A directory where the files should be: nothing can be written there.
  std::filesystem::create_directories(run.folder / "calibration.json");
  // The file name is the number of the frames line, padded to eight digits. The first frame set
  // gets number 0, so this directory stands exactly where its descriptor file would go.
  std::filesystem::create_directories(run.folder / "freak1/00000000.bin");
  testing::internal::CaptureStderr();
  run.recorder->writeCalibration("{}");
  // A second failure on the same path. The exact comparison below allows one message for
  // calibration.json, so this one must stay silent.
  run.recorder->writeCalibrationJson("{}");
  api::InputFreakKeypoint keypoint{};
  api::InputExtraData extra{&keypoint, 1};
  api::InputFrame frame;
  frame.width = 4;
  frame.height = 4;
  frame.extraData = &extra;
  frame.extraDataType = api::kExtraDataFreakKeypoints;
  api::InputFrameSet set{&frame, 1, 2.0, 0};
  run.recorder->recordEncodedFrames(&set, 30);
  const std::vector<json> lines = run.lines();
  const std::string errors = testing::internal::GetCapturedStderr();
  // Compared for equality and not searched, so that a repeated or additional message fails the
  // test as well.
  EXPECT_EQ(errors, "Quorlis ERROR: Couldn't write " + (run.folder / "calibration.json") +
                        "\nQuorlis ERROR: Couldn't write " +
                        (run.folder / "freak1/00000000.bin") + "\n");
  ASSERT_EQ(lines.size(), 1u);
  // The line is still written and still names the descriptor file, although that file could not be
  // created; a reader of the recording can meet a path with no file behind it.
  EXPECT_EQ(lines[0]["frames"][0]["descriptorPath"], "freak1/00000000.bin");
}

// The constructor doesn't create the folder. Without its event file the recorder must still take
// samples and end normally, with one message that names the folder and nothing more for the lost
// line.
TEST(SessionRecorderFiles, UnopenableEventFileReportedWithTheFolder) {
  test_support::TemporaryDirectory folder;
  const std::string missing = folder / "not/there";
  testing::internal::CaptureStderr();
  {
    // The inner scope ends the recorder before the captured errors are fetched, so messages from
    // its destructor would be seen too.
    SessionRecorder r(missing, rawFileParameters(), "data.jsonl");
    r.recordGyro(1, {0, 0, 0});
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: Couldn't open file in " + missing + "\n");
}

// Frames lines.

const std::vector<std::uint8_t> kPixels(64 * 48 * 4, 9);
// Points into the vector above, which is initialised first because it comes first in the same
// file. Its 64 * 48 * 4 = 12288 bytes are more than the largest image given below needs: 8 * 6 * 4
// = 192 for RGBA.
const std::uint8_t* const kImage = kPixels.data();

// Takes every image it is given, so that any mix of streams can be recorded.
class AcceptingWriter : public recorder::VideoWriter {
 public:
  // The result tells the recorder whether the image was stored, and so whether the entry gets a
  // color format or "missingBitmap". Refusing null is what makes the frames without pixels come
  // out as missing.
  bool writeFrame(int, int, const std::uint8_t* data, ColorFormat, bool, double, int,
                  int) override {
    return data != nullptr;
  }
  bool writeMonoFrame(int, int, const std::uint8_t* data, ColorFormat, double) override {
    return data != nullptr;
  }
  // One result per image, in the order of the arguments, so one camera of a pair can be missing on
  // its own.
  std::array<bool, 2> writeStereoFrames(int, int, const std::uint8_t* data0,
                                        const std::uint8_t* data1, ColorFormat,
                                        double) override {
    return {data0 != nullptr, data1 != nullptr};
  }
  // Accepts without looking at the pointers, unlike the mono and stereo calls above, so a null
  // image passed here is not refused.
  std::array<bool, 3> writeDepthStereoFrames(int, int, int, int, const std::uint8_t*, double,
                                             ColorFormat, const std::uint8_t*,
                                             const std::uint8_t*, ColorFormat) override {
    return {true, true, true};
  }
  std::array<bool, 2> writeRgbdFrames(int, int, int, int, const std::uint8_t*, double,
                                      const std::uint8_t*, ColorFormat, ColorFormat) override {
    return {true, true};
  }
  bool writeDepthFrame(int, int, const std::uint8_t*, ColorFormat, int, double) override {
    return true;
  }
  std::array<bool, 6> writeDualDepthStereoFrames(int, int, int, int, const std::uint8_t*, double,
                                                 const std::uint8_t*, ColorFormat,
                                                 const std::uint8_t*, const std::uint8_t*,
                                                 const std::uint8_t*, const std::uint8_t*,
                                                 ColorFormat) override {
    return {true, true, true, true, true, true};
  }
};

TEST(SessionRecorderFrames, EntriesOfEveryVariant) {
  SessionRecorder::Services services;
  services.videoWriter = std::make_unique<AcceptingWriter>();
  RecorderRun run(rawFileParameters(), std::move(services));
  SessionRecorder& r = *run.recorder;
  // Camera parameters are written when at least one of them is set. `principalOnly` therefore
  // appears with focal lengths of 0.0, while `none` and the all-zero `zero` both leave the key
  // out.
  const api::CameraParameters none;
  const api::CameraParameters principalOnly{0, 0, 320, 240};
  const api::CameraParameters zero{0, 0, 0, 0};
  const std::vector<api::MonoFeature> features = {{3, 0.1f, 2.5f}, {4, 5, 6}};
  const std::vector<api::StereoFeature> stereo = {{8, 1, 2, 3, 4}};
  r.recordMonoFrame(8, 6, nullptr, none, ColorFormat::GRAY, 1.0, 30);           // 0
  r.recordMonoFrame(8, 6, kImage, principalOnly, ColorFormat::GRAY, 1.1, 30);   // 1
  r.recordMonoFrame(8, 6, kImage, zero, ColorFormat::GRAY, 1.2, 30);            // 2
  r.recordFeatureFrame(8, 6, nullptr, 0, nullptr, 1.3, 30, nullptr, ColorFormat::NONE);  // 3
  // The GRAY given here doesn't reach the line: without an image the entry is marked missing and
  // has no color format.
  r.recordFeatureFrame(8, 6, features.data(), 2, nullptr, 1.4, 30, nullptr, ColorFormat::GRAY);
  r.recordMonoFeatures(8, 6, features.data(), 1, 1.5);                          // 5
  // One stereo feature is split over two entries under the same id: {8, 1, 2, 3, 4} gives point
  // [1, 2] to camera 0 and [3, 4] to camera 1.
  r.recordStereoFeatureFrame(8, 6, stereo.data(), 1, 1.6);                      // 6
  // RGBA is recorded under the name "rgb". The parameters belong to each camera separately, so
  // camera 0 has them and camera 1 does not.
  r.recordStereoFrame(8, 6, kImage, kImage, principalOnly, none, ColorFormat::RGBA, 1.7, 30);
  r.recordStereoFrame(8, 6, kImage, kImage, none, none, ColorFormat::RGBA, 1.8, 30);  // 8
  r.recordFeatureDepthFrame(8, 6, features.data(), 1, kImage, 1.9, 0.001, 30, ColorFormat::GRAY16,
                            kImage, kImage, ColorFormat::RGBA);                 // 9
  // The depth size is split up in the argument list: 4 is its width, then come time 2.0, scale 0.5
  // and rate 30, and 3 is its height. With no depth image the entry keeps its size and scale but
  // says "hasDepth":false and color format "none".
  r.recordFeatureDepthFrameSized(8, 6, nullptr, 0, 4, 2.0, 0.5, 30, 3, nullptr,
                                 ColorFormat::GRAY16, kImage, ColorFormat::GRAY);  // 10
  // The depth image is camera 1 here and has its own 4 x 3 as width and height, where the sized
  // feature frame before it uses depthWidth and depthHeight in camera 0's entry. The last argument
  // becomes "aligned".
  r.recordRgbdFrame(8, 6, 4, 3, kImage, 2.1, 0.25, 30, kImage, ColorFormat::RGB,
                    ColorFormat::GRAY16, false);                                // 11
  r.recordDualDepthStereoFrames(8, 6, features.data(), 1, nullptr, 0, kImage, kImage, 2.2, 1.0,
                                30, ColorFormat::GRAY16, kImage, kImage, kImage, kImage,
                                ColorFormat::GRAY);                             // 12, 13
  const std::vector<std::string> lines = run.text();
  const std::vector<std::string> expected = {
      R"({"sdkVersion":"1.53.1","version":"1.0.0"})",
      R"({"frames":[{"cameraInd":0,"height":6,"missingBitmap":true,"width":8}],"number":0,"time":1.0})",
      R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":0.0,"focalLengthY":0.0,)"
      R"("principalPointX":320.0,"principalPointY":240.0},"colorFormat":"gray","height":6,)"
      R"("width":8}],"number":1,"time":1.1})",
      R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":6,"width":8}],"number":2,"time":1.2})",
      R"({"frames":[{"cameraInd":0,"features":[],"height":6,"missingBitmap":true,"width":8}],)"
      R"("number":3,"time":1.3})",
      R"({"frames":[{"cameraInd":0,"features":[{"id":3,"point":[0.10000000149011612,2.5]},)"
      R"({"id":4,"point":[5.0,6.0]}],"height":6,"missingBitmap":true,"width":8}],"number":4,)"
      R"("time":1.4})",
      R"({"frames":[{"cameraInd":0,"features":[{"id":3,"point":[0.10000000149011612,2.5]}],)"
      R"("height":6,"missingBitmap":true,"width":8}],"number":5,"time":1.5})",
      R"({"frames":[{"cameraInd":0,"features":[{"id":8,"point":[1.0,2.0]}],"height":6,)"
      R"("missingBitmap":true,"width":8},{"cameraInd":1,"features":[{"id":8,"point":[3.0,4.0]}],)"
      R"("height":6,"missingBitmap":true,"width":8}],"number":6,"time":1.6})",
      R"({"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":0.0,"focalLengthY":0.0,)"
      R"("principalPointX":320.0,"principalPointY":240.0},"colorFormat":"rgb","height":6,)"
      R"("number":0,"width":8},{"cameraInd":1,"colorFormat":"rgb","height":6,"number":0,)"
      R"("width":8}],"number":7,"time":1.7})",
      R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":6,"number":1,"width":8},)"
      R"({"cameraInd":1,"colorFormat":"rgb","height":6,"number":1,"width":8}],"number":8,)"
      R"("time":1.8})",
      R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":0.001,)"
      R"("features":[{"id":3,"point":[0.10000000149011612,2.5]}],"hasDepth":true,"height":6,)"
      R"("number":9,"type":"depth","width":8},{"cameraInd":1,"colorFormat":"rgb","height":6,)"
      R"("number":2,"width":8},{"cameraInd":2,"colorFormat":"rgb","height":6,"number":0,)"
      R"("width":8}],"number":9,"time":1.9})",
      R"({"frames":[{"aligned":false,"cameraInd":0,"colorFormat":"none","depthHeight":3,)"
      R"("depthScale":0.5,"depthWidth":4,"features":[],"hasDepth":false,"height":6,"number":10,)"
      R"("type":"depth","width":8},{"cameraInd":1,"colorFormat":"gray","height":6,"number":3,)"
      R"("width":8}],"number":10,"time":2.0})",
      R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":6,"type":"depth","width":8},)"
      R"({"aligned":false,"cameraInd":1,"colorFormat":"gray16","depthScale":0.25,"features":[],)"
      R"("hasDepth":true,"height":3,"number":11,"type":"depth","width":4}],"number":11,)"
      R"("time":2.1})",
      R"({"frames":[{"aligned":true,"cameraInd":0,"colorFormat":"gray16","depthScale":1.0,)"
      R"("features":[{"id":3,"point":[0.10000000149011612,2.5]}],"hasDepth":true,"height":6,)"
      R"("number":12,"type":"depth","width":8},{"cameraInd":1,"colorFormat":"gray","height":6,)"
      R"("number":4,"width":8},{"cameraInd":2,"colorFormat":"gray","height":6,"number":1,)"
      R"("width":8}],"number":12,"time":2.2})",
      R"({"frames":[{"aligned":true,"cameraInd":3,"colorFormat":"gray16","depthScale":1.0,)"
      R"("features":[],"hasDepth":true,"height":6,"number":13,"type":"depth","width":8},)"
      R"({"cameraInd":4,"colorFormat":"gray","height":6,"number":0,"width":8},{"cameraInd":5,)"
      R"("colorFormat":"gray","height":6,"number":0,"width":8}],"number":13,"time":2.2})",
  };
  // Stops the test on a different count, as the loop below indexes both vectors with the same i.
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;
}

// The encoding writer refuses frames while its write buffer is fuller than allowed: the first
// image of a stereo pair fills it, the second is refused.
TEST(SessionRecorderFrames, RefusedImageGivesDroppedLineBeforeItsFramesLine) {
  struct FillingPipe : recorder::FfmpegRecordingPipe {
    explicit FillingPipe(std::shared_ptr<double> fill) : fill_(std::move(fill)) {}
    void writeFrame(const std::uint8_t*) override { *fill_ = 1.0; }
    void writeData(const std::uint8_t*, std::uint64_t) override {}
    double bufferFillRatio() const override { return *fill_; }
    std::shared_ptr<double> fill_;
  };
  // Starts empty, so the first image is accepted; the value must outlive the writer's pipes, hence
  // the shared_ptr.
  auto fill = std::make_shared<double>(0.0);
  odometry::Parameters p;
  SessionRecorder::Services services;
  services.videoWriter = std::make_unique<recorder::BufferedVideoWriter>(
      "/unused", recorder::videoSettings(p), false,
      [fill](const recorder::FfmpegRecordingPipe::Options&) {
        return std::make_unique<FillingPipe>(fill);
      });
  RecorderRun run(p, std::move(services));
  const api::CameraParameters none;
  testing::internal::CaptureStderr();
  // The refused image leaves a droppedFrame line first, then a frames line in which camera 0 is
  // recorded and camera 1 is marked missing. Both entries still carry image number 0.
  run.recorder->recordStereoFrame(8, 6, kImage, kImage, none, none, ColorFormat::GRAY, 3.0, 30);
  const std::vector<std::string> lines = run.text();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ffmpegWriteBuffer is full"),
            std::string::npos);
  const std::vector<std::string> expected = {
      R"({"sdkVersion":"1.53.1","version":"1.0.0"})",
      R"({"droppedFrame":true,"time":3.0})",
      R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":6,"number":0,"width":8},)"
      R"({"cameraInd":1,"height":6,"missingBitmap":true,"number":0,"width":8}],"number":0,)"
      R"("time":3.0})",
  };
  EXPECT_EQ(lines, expected);
}

// A frame set: gain and exposure only when above 0, the missing marks only when a frame was not
// recorded, descriptor files of 78-byte records named by the line number.
TEST(SessionRecorderFrames, FrameSetEntriesAndDescriptorFiles) {
  RecorderRun run;
  SessionRecorder& r = *run.recorder;
  std::vector<std::uint8_t> gray(8 * 6, 5);
  api::InputFrame frames[2];
  frames[0].data = gray.data();
  frames[0].width = 8;
  frames[0].height = 6;
  frames[0].colorFormat = ColorFormat::GRAY;
  frames[0].exposureTime = 0.01f;
  frames[0].gain = 0.0f;
  // Copies the size, format and exposure of frame 0, so the lines below set just what differs. The
  // gain of 0 in frame 0 must leave its key out, while the 2.0 here is written.
  frames[1] = frames[0];
  frames[1].data = nullptr;
  frames[1].isDepth = true;
  frames[1].depthScale = 0.1f;
  frames[1].gain = 2.0f;
  // Since frame 1 has no data, both entries of this line get the mark: false for frame 0 and true
  // for frame 1. In a set where every frame is recorded, neither has it.
  const api::InputFrameSet withMissing{frames, 2, 1.0, 0};
  r.recordEncodedFrames(&withMissing, 30);
  // Lines 1 to 41 without descriptors, so that the descriptor line gets number 42.
  frames[1].data = gray.data();
  frames[1].isDepth = false;
  frames[1].depthScale = 1.0f;
  // Points at `frames` and doesn't copy it, so the descriptors and features put into frames[0]
  // further down are part of this set when it is recorded for the last time.
  const api::InputFrameSet complete{frames, 2, 2.0, 0};
  // The set with the missing frame took number 0 and these 41 calls take 1 to 41. A two-digit
  // number shows the zero padding of the file name better than 0 would.
  for (int i = 1; i < 42; ++i) r.recordEncodedFrames(&complete, 30);
  std::vector<api::InputFreakKeypoint> keypoints(3);
  for (std::size_t k = 0; k < keypoints.size(); ++k) {
    for (int b = 0; b < 64; ++b) keypoints[k].descriptor[b] = static_cast<std::uint8_t>(b + k);
    keypoints[k].x = 1.5f + k;
    keypoints[k].y = -2.0f;
    keypoints[k].value = 0.25f;
    // The record has room for a single byte of this value, so its low byte is what must arrive:
    // 0x34, 0x35 and 0x36 for the three keypoints. The size of -1 is cut down in the same way, to
    // 0xff.
    keypoints[k].unused = 0x1234 + static_cast<int>(k);
    keypoints[k].size = -1;
  }
  const api::InputExtraData extra{keypoints.data(), keypoints.size()};
  const std::vector<api::MonoFeature> features = {{9, 1.0f, 2.0f}};
  frames[0].extraData = &extra;
  frames[0].extraDataType = api::kExtraDataFreakKeypoints;
  frames[0].features = features.data();
  frames[0].featureCount = 1;
  r.recordEncodedFrames(&complete, 30);
  const std::vector<json> lines = run.lines();
  // 1 + 41 + 1 frames lines; the version line is not among them.
  ASSERT_EQ(lines.size(), 43u);
  EXPECT_EQ(lines[0].dump(),
            R"({"frames":[{"cameraInd":0,"exposureTimeSeconds":0.009999999776482582,"height":6,)"
            R"("missingBitmap":false,"width":8},{"cameraInd":1,"depthScale":0.10000000149011612,)"
            R"("exposureTimeSeconds":0.009999999776482582,"gain":2.0,"hasDepth":true,"height":6,)"
            R"("missingBitmap":true,"width":8}],"number":0,"time":1.0})");
  EXPECT_FALSE(lines[1]["frames"][1].contains("missingBitmap"));
  EXPECT_EQ(lines[42].dump(),
            R"({"frames":[{"cameraInd":0,"descriptorPath":"freak1/00000042.bin",)"
            R"("exposureTimeSeconds":0.009999999776482582,"features":[{"id":9,"point":[1.0,2.0]}],)"
            R"("height":6,"width":8},{"cameraInd":1,"exposureTimeSeconds":0.009999999776482582,)"
            R"("gain":2.0,"height":6,"width":8}],"number":42,"time":2.0})");
  const std::string file = readBytes(run.folder / "freak1/00000042.bin");
  // A record has 64 descriptor bytes, three 4-byte floats for x, y and value, and one byte each
  // for `unused` and `size`: 64 + 12 + 2 = 78.
  ASSERT_EQ(file.size(), 3u * 78);
  for (std::size_t k = 0; k < 3; ++k) {
    const char* record = file.data() + 78 * k;
    // Descriptor byte b was set to b + k, so byte 10 also tells the records apart and would show a
    // wrong stride.
    EXPECT_EQ(static_cast<std::uint8_t>(record[10]), 10 + k);
    float x, y, value;
    // Copied out because the floats are not aligned: in the second record x starts at byte 78 + 64
    // = 142, which is not a multiple of 4.
    std::memcpy(&x, record + 64, 4);
    std::memcpy(&y, record + 68, 4);
    std::memcpy(&value, record + 72, 4);
    EXPECT_EQ(x, 1.5f + k);
    EXPECT_EQ(y, -2.0f);
    EXPECT_EQ(value, 0.25f);
    EXPECT_EQ(static_cast<std::uint8_t>(record[76]), 0x34 + k);
    EXPECT_EQ(static_cast<std::uint8_t>(record[77]), 0xff);
  }
  // Folder names count cameras from 1. Camera 1 had no descriptors, so its folder must not have
  // been created.
  EXPECT_FALSE(std::filesystem::exists(run.folder / "freak2"));
}

// Encoded H.264 frames of cameras 0 and 2, with and without ffmpeg.

// A short H.264 stream made by ffmpeg as a camera sends one (without B-frames, as camera encoders
// do), split at its access unit delimiters.
std::vector<std::string> h264AccessUnits(const std::string& folder, int frames) {
  const std::string path = folder + "/input.h264";
  // At 10 frames a second the duration is frames / 10, so 12 frames make a stream of 1.2 s. The
  // h264_metadata filter inserts an access unit delimiter before each picture, which is what the
  // splitting below looks for.
  util::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc=size=64x48:rate=10:duration=" + std::to_string(frames / 10.0),
                    "-c:v", "libx264", "-bf", "0", "-bsf:v", "h264_metadata=aud=insert", "-pix_fmt",
                    "yuv420p", "-y", path});
  const std::string stream = readBytes(path);
  // The length has to be given: the text starts with a zero byte, and without a length the string
  // would end there and be empty.
  const std::string delimiter("\x00\x00\x00\x01\x09", 5);
  std::vector<std::string> units;
  std::size_t start = stream.find(delimiter);
  while (start != std::string::npos) {
    // Searching from start + 1 keeps find() from returning the delimiter it is already at.
    const std::size_t next = stream.find(delimiter, start + 1);
    // The last unit has no delimiter after it, and npos as the length makes substr() take the
    // rest. Each unit begins with its own delimiter, so joining the units gives the stream back.
    // If no delimiter is found the result is empty, which the callers' count or content checks
    // would show.
    units.push_back(stream.substr(start, next == std::string::npos ? next : next - start));
    start = next;
  }
  return units;
}

// Gives the same stream to cameras 0 and 2 and leaves camera 1 at its defaults, so the tests can
// see that a gap in the middle neither shifts the file names nor creates a file.
void recordEncoded(SessionRecorder& r, const std::vector<std::string>& units) {
  for (std::size_t n = 0; n < units.size(); ++n) {
    api::InputFrame frames[3];
    for (int camera : {0, 2}) {
      frames[camera].data = reinterpret_cast<const std::uint8_t*>(units[n].data());
      frames[camera].dataSize = units[n].size();
      frames[camera].width = 64;
      frames[camera].height = 48;
      frames[camera].colorFormat = ColorFormat::ENCODED;
    }
    // The frames array lives for one turn of the loop, so the recorder can't keep a pointer to it
    // after the call. Times step by 0.1 s to match the rate of 10 passed below.
    const api::InputFrameSet set{frames, 3, 0.1 * n, 0};
    r.recordEncodedFrames(&set, 10);
  }
}

TEST(SessionRecorderEncoded, StreamsGoToTransportStreamFilesThroughFfmpeg) {
  if (!util::isCommandAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  RecorderRun run;
  const std::vector<std::string> units = h264AccessUnits(run.folder.path(), 12);
  ASSERT_EQ(units.size(), 12u);
  recordEncoded(*run.recorder, units);
  // Ending the recorder comes before probing, because the transport stream files must be finished
  // by then.
  const std::vector<json> lines = run.lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0]["frames"][0]["width"], 64);
  EXPECT_TRUE(lines[0]["frames"][1]["missingBitmap"]);  // camera 1 had no data
  // The probe gives width, height and frame count. File names count cameras from 1 and leave the
  // number out for the first: camera 0 writes data.ts and camera 2 writes data3.ts.
  EXPECT_EQ(recorder_test::probeVideo(run.folder / "data.ts"), "64,48,12");
  EXPECT_EQ(recorder_test::probeVideo(run.folder / "data3.ts"), "64,48,12");
  EXPECT_FALSE(std::filesystem::exists(run.folder / "data2.ts"));
}

// Sets PATH for its lifetime.
class PathVariable {
 public:
  explicit PathVariable(const std::string& value) : previous_(std::getenv("PATH")) {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathVariable() { setenv("PATH", previous_.c_str(), 1); }

 private:
  // A copy and not the pointer from getenv(), since setenv() may change or invalidate what that
  // points to. It is filled in the initialiser list, before the constructor's body replaces PATH.
  std::string previous_;
};

TEST(SessionRecorderEncoded, WithoutFfmpegStreamsAreCopiedUnchangedIntoTruncatedFiles) {
  if (!util::isCommandAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg makes the input stream";
  RecorderRun run;
  // Must come before PATH is changed, because making the input needs ffmpeg itself.
  const std::vector<std::string> units = h264AccessUnits(run.folder.path(), 5);
  run.folder.write("data.h264", "left over from an earlier session");
  {
    // Names a folder that the test doesn't create, so no program can be found through PATH.
    PathVariable noPrograms(run.folder / "empty");
    recordEncoded(*run.recorder, units);
    // Reset inside the scope, so the recorder also finishes its work while ffmpeg can't be found;
    // PATH comes back at the closing brace.
    run.recorder.reset();
  }
  std::string given;
  for (const std::string& unit : units) given += unit;
  // Equality with the joined units also shows that the leftover text was cut away and not written
  // after.
  EXPECT_EQ(readBytes(run.folder / "data.h264"), given);
  EXPECT_EQ(readBytes(run.folder / "data3.h264"), given);
  EXPECT_FALSE(std::filesystem::exists(run.folder / "data.ts"));
}

// The data pointer is valid here, so it is the size of 0 alone that makes the recorder refuse the
// image. The time is still accounted for, by a droppedFrame line and a frames line with the
// missing mark.
TEST(SessionRecorderEncoded, ZeroDataSizeWarnsAndDrops) {
  RecorderRun run;
  const std::uint8_t byte = 0;
  api::InputFrame frame;
  frame.data = &byte;
  frame.width = 4;
  frame.height = 4;
  frame.colorFormat = ColorFormat::ENCODED;
  const api::InputFrameSet set{&frame, 1, 4.0, 0};
  testing::internal::CaptureStderr();
  run.recorder->recordEncodedFrames(&set, 30);
  const std::vector<std::string> lines = run.text();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Data is encoded video, yet dataSize is zero, cannot record video!\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"droppedFrame":true,"time":4.0})");
  EXPECT_EQ(lines[2],
            R"({"frames":[{"cameraInd":0,"height":4,"missingBitmap":true,"width":4}],)"
            R"("number":0,"time":4.0})");
}

// Usage samples: at the first gyroscope sample, then at the first one more than the interval
// after the last sample's gyroscope time; none without an interval above 0 or without gyroscope.
TEST(SessionRecorderUsage, SamplesPacedByGyroscopeTime) {
  struct Case {
    double interval;
    std::vector<double> gyroscopeTimes;
    std::vector<double> sampleTimes;
  };
  std::vector<double> every10ms;
  // Gives 251 samples, from 0.00 to 2.50. Dividing whole numbers by 100.0 yields the same doubles
  // as the literals 1.01 and 2.02, which is why the times can be compared exactly at the end.
  for (int i = 0; i <= 250; ++i) every10ms.push_back(i / 100.0);
  // In the first case 1.00 is exactly one interval after 0.0 and so not enough, and 1.01 is
  // sampled. In the second, 1.0 is skipped for the same reason, 1.5 is taken, and 2.1 is just 0.6
  // after it. In the third, 3.0 and 4.0 lie before the first sample at 5.0 and must not reset the
  // pacing, so 6.5 is next.
  const Case cases[] = {
      {1.0, every10ms, {0.0, 1.01, 2.02}},
      {1.0, {0.0, 1.0, 1.5, 0.5, 2.0, 2.1}, {0.0, 1.5}},
      {1.0, {5.0, 3.0, 4.0, 6.5}, {5.0, 6.5}},
      {0.0, every10ms, {}},
      {-1.0, every10ms, {}},
      {1.0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    odometry::Parameters p = rawFileParameters();
    p.odometry.systemMetricsRecordIntervalSeconds = c.interval;
    SessionRecorder::Services services;
    services.monitor = std::make_unique<recorder_test::CountingMonitor>();
    RecorderRun run(p, std::move(services));
    for (double t : c.gyroscopeTimes) run.recorder->recordGyro(t, {0, 0, 0});
    // At 99 s this would be far past every interval, so a sample would appear if accelerometer
    // times counted.
    run.recorder->recordAcc(99, {0, 0, 0});  // not a pacing sample
    std::vector<double> sampled;
    const std::vector<json> lines = run.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!lines[i].contains("systemMetrics")) continue;
      sampled.push_back(lines[i]["time"]);
      // Right after the gyroscope line that triggered it.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(lines[i - 1]["time"], lines[i]["time"]);
    }
    EXPECT_EQ(sampled, c.sampleTimes);
  }
}

// Destroying the recorder at once after a burst from four threads still writes every line.
TEST(SessionRecorderThreads, NothingLostWhenDestroyedAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 50000;
  RecorderRun run;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs; `run`
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // Each thread has its own range of 50000 times, so no two calls share a timestamp.
        const double time = t * kLinesPerThread + i;
        switch (i % 4) {
          case 0:
            run.recorder->recordGyro(time, {1, 2, 3});
            break;
          case 1:
            run.recorder->recordAcc(time, {1, 2, 3});
            break;
          case 2:
            run.recorder->recordJson({{"thread", t}, {"i", i}});
            break;
          default:
            run.recorder->recordMonoFrame(8, 6, nullptr, {}, ColorFormat::GRAY, time, 30);
        }
      }
    });
  }
  // All threads must be done before text(), which destroys the recorder they call.
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> text = run.text();
  ASSERT_EQ(text.size(), 1u + kThreads * kLinesPerThread);
  std::map<std::string, int> kinds;
  // One flag for each expected frames line, 200000 / 4 = 50000. Numbers are handed out across
  // threads, so they needn't follow the times, but they must cover 0 to 49999.
  std::vector<bool> framesNumbers(kThreads * kLinesPerThread / 4, false);
  for (std::size_t i = 1; i < text.size(); ++i) {
    const json line = json::parse(text[i]);  // complete, or this throws
    if (line.contains("sensor")) {
      ++kinds[line["sensor"]["type"].get<std::string>()];
    } else if (line.contains("frames")) {
      ++kinds["frames"];
      // at() throws on a number beyond the expected range, where operator[] would write outside
      // the vector.
      framesNumbers.at(line["number"].get<std::size_t>()) = true;
    } else {
      ++kinds["free"];
    }
  }
  const int quarter = kThreads * kLinesPerThread / 4;
  // Comparing whole maps also fails on a kind of line that isn't expected.
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"accelerometer", quarter}, {"frames", quarter}, {"free", quarter},
                       {"gyroscope", quarter}}));
  // With exactly 50000 frames lines and 50000 different numbers seen, no number was given twice
  // and none was left out.
  EXPECT_EQ(std::count(framesNumbers.begin(), framesNumbers.end(), true), quarter);
}

}  // namespace
