/*
 * Feeds JSONL text to the reader through a temporary folder and checks the records, the warnings
 * on stderr and the exceptions that follow. The helper readAll writes the files, creates the input
 * and reads it to the end, and readOne does so for a single line. Large tables pair a line with
 * its expected outcome, and presentCount shows that no further part was filled in. One line of
 * text gives one record even when it cannot be parsed, so records can be indexed by line. Broken
 * syntax and malformed poses only warn, while wrong kinds and out-of-range values throw.
 */
#include "replay/input/input_jsonl.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temporary_directory.h"

namespace {

using odometry::InputData;
using odometry::InputJSONL;
using test_support::TemporaryDirectory;

// The records of every line of `lines` written as data.jsonl, and what was printed while reading.
struct ReadBack {
  // Holds one entry per line, including blank records for lines that were unreadable or had
  // nothing to deliver.
  std::vector<InputData> records;
  std::string warnings;
};

// The folder gets an (empty) video file for each camera a frames line may name, as a recording
// of images has them, unless `withVideos` is false.
ReadBack readAll(const TemporaryDirectory& folder, const std::string& lines,
                 const InputJSONL::Settings& settings = {}, bool withVideos = true) {
  // The files must be written before create is called, because create throws when it cannot open
  // data.jsonl.
  folder.write("data.jsonl", lines);
  if (withVideos) {
    // The names stand for cameras 0 to 4: camera 0 has no digit, and the others use their index
    // plus one.
    for (const char* video : {"data.mkv", "data2.mkv", "data3.mkv", "data4.mkv", "data5.mkv"}) {
      folder.write(video, "");
    }
  }
  std::unique_ptr<odometry::InputI> input = InputJSONL::create(folder.path(), settings);
  ReadBack back;
  // Capturing starts after create, so `warnings` holds only what was printed while reading.
  testing::internal::CaptureStderr();
  InputData data;
  try {
    while (input->read(data)) back.records.push_back(data);
  } catch (...) {
    // GoogleTest allows one stderr capture at a time. If this one were left open when the
    // exception passes on, the next CaptureStderr would abort the whole run.
    testing::internal::GetCapturedStderr();
    throw;
  }
  back.warnings = testing::internal::GetCapturedStderr();
  return back;
}

// Reads a single line with its own folder. `warnings`, if given, receives the captured stderr
// text.
InputData readOne(const std::string& line, const InputJSONL::Settings& settings = {},
                  std::string* warnings = nullptr) {
  TemporaryDirectory folder;
  ReadBack back = readAll(folder, line + "\n", settings);
  EXPECT_EQ(back.records.size(), 1u);
  if (warnings) *warnings = back.warnings;
  // ASSERT macros need a function that returns void, so a wrong count is reported with EXPECT and
  // a default record is returned instead of indexing an empty vector.
  return back.records.empty() ? InputData() : back.records[0];
}

// Adds up the flags so that a test notices parts that were set without being asked for. Time,
// frame number and trigger tag have no flag and do not count, which is why a trigger line is
// expected to give 0.
int presentCount(const InputData& d) {
  return d.accelerometer.present + d.gyroscope.present + d.barometer.present +
         d.magnetometer.present + d.worldMagneticField.present + d.altitude.present +
         d.heading.present + d.speed.present + d.vpsPoints.present + d.vpsLatLonAlt.present +
         d.frames.present + d.bitmaps.present + d.geoPose.present + d.lidar.present +
         d.externalVelocity.present + d.pose.present + d.jsonLine.present +
         d.frontendOutput.present + d.globalPose.present;
}

// Takes the three diagonal values and requires 0 everywhere else.
void expectMatrix(const quorlis::Matrix3d& m, double d0, double d1, double d2) {
  const double diagonal[] = {d0, d1, d2};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(m[r][c], r == c ? diagonal[r] : 0.0) << r << c;
  }
}

// One row of the rule table: a line, an optional change to the settings, a check of the values and
// the number of parts the line may fill.
struct RuleCase {
  const char* name;
  std::string line;
  // May be left empty, in which case the default settings are used; the loop tests for this before
  // calling it.
  std::function<void(InputJSONL::Settings&)> configure;
  std::function<void(const InputData&)> check;
  int present;  // number of parts present
};

// To cover a new kind of line, add a row here. `present` is as important as the check: it is what
// proves that an ignored line gave nothing and that a line with two kinds of content filled only
// one part.
TEST(InputJSONL, ReadsEveryLineKindByItsRules) {
  // Coordinates shared by the rows that need a geographic position; they are spliced into the JSON
  // text, so the text begins and ends without a comma.
  const std::string gps = R"("latitude":60.5,"longitude":24.25,"altitude":12.0)";
  const RuleCase cases[] = {
      {"gyroscope", R"({"sensor":{"type":"gyroscope","values":[0.1,-0.2,0.3,9]},"time":1.5})", {},
       [](const InputData& d) {
         // The line holds a fourth value, 9, which is ignored: extra numbers are allowed, whereas
         // too few raise an error.
         EXPECT_EQ(d.time, 1.5);
         EXPECT_EQ(d.gyroscope.value.x, 0.1);
         EXPECT_EQ(d.gyroscope.value.z, 0.3);
       }, 1},
      {"accelerometer", R"({"sensor":{"type":"accelerometer","values":[1,2,3]},"time":1})", {},
       [](const InputData& d) { EXPECT_EQ(d.accelerometer.value.y, 2.0); }, 1},
      {"magnetometer", R"({"sensor":{"type":"magnetometer","values":[1,2,3]},"time":1})", {},
       [](const InputData& d) { EXPECT_EQ(d.magnetometer.value.z, 3.0); }, 1},
      {"altitude", R"({"sensor":{"type":"altitude","values":[10.1]},"time":1})", {},
       [](const InputData& d) { EXPECT_EQ(d.altitude.value, 10.1f); }, 1},
      {"heading", R"({"sensor":{"type":"heading","values":[0.5]},"time":1})", {},
       [](const InputData& d) { EXPECT_EQ(d.heading.value, 0.5f); }, 1},
      {"speed with variance", R"({"sensor":{"type":"speed","values":[1.5],"variance":0.01},"time":1})",
       {}, [](const InputData& d) {
         EXPECT_EQ(d.speed.value.speed, 1.5f);
         // The field is a float, so the literal needs its suffix; compared with the double 0.01
         // the check would fail.
         EXPECT_EQ(d.speed.value.variance, 0.01f);
       }, 1},
      {"speed without variance", R"({"sensor":{"type":"speed","values":[2]},"time":1})", {},
       [](const InputData& d) { EXPECT_EQ(d.speed.value.variance, -1.0f); }, 1},
      {"unknown sensor", R"({"sensor":{"type":"thermometer","values":[2]},"time":1})", {},
       [](const InputData& d) { EXPECT_EQ(d.time, 1.0); }, 0},
      {"sensor wins over frames",
       R"({"sensor":{"type":"gyroscope","values":[1,2,3]},"frames":[],"number":1,"time":1})", {},
       [](const InputData& d) { EXPECT_EQ(d.frameNumber, -1); }, 1},
      {"barometer", R"({"barometer":{"pressureHectopascals":1000.25,"temperatureKelvins":288.15},"time":1})",
       {}, [](const InputData& d) {
         EXPECT_EQ(d.barometer.value.pressureHectopascals, 1000.25);
         EXPECT_TRUE(d.barometer.value.temperatureKelvins.present);
         EXPECT_EQ(d.barometer.value.temperatureKelvins.value, 288.15);
       }, 1},
      {"barometer without temperature", R"({"barometer":{"pressureHectopascals":990},"time":1})",
       {}, [](const InputData& d) { EXPECT_FALSE(d.barometer.value.temperatureKelvins.present); },
       1},
      {"worldMagneticField", R"({"time":2.45,"worldMagneticField":{"vector":[20.5,-1.25,44.0]}})",
       {}, [](const InputData& d) { EXPECT_EQ(d.worldMagneticField.value.y, -1.25); }, 1},
      {"trigger", R"({"time":1.5,"trigger":{"tag":7}})", {},
       [](const InputData& d) { EXPECT_EQ(d.triggerTag, 7); }, 0},
      {"trigger without tag", R"({"time":1.5,"trigger":7})", {},
       [](const InputData& d) { EXPECT_EQ(d.triggerTag, -1); }, 0},
      {"externalVelocity", R"({"externalVelocity":{"velocity":{"x":1e-05,"y":5.0,"z":-1.0},"velocityCovariance":[[0.5,0,0],[0,0.5,0],[0,0,2]]},"time":5})",
       {}, [](const InputData& d) {
         EXPECT_EQ(d.externalVelocity.value.velocity.x, 1e-05);
         expectMatrix(d.externalVelocity.value.velocityCovariance, 0.5, 0.5, 2.0);
       }, 1},
      {"externalVelocity without covariance", R"({"externalVelocity":{"velocity":{"x":1,"y":2,"z":3}},"time":5})",
       {}, [](const InputData& d) {
         // A missing covariance becomes the identity matrix, not zeros.
         expectMatrix(d.externalVelocity.value.velocityCovariance, 1, 1, 1);
       }, 1},
      {"gps with accuracies", R"({"gps":{)" + gps + R"(,"accuracy":2,"verticalAccuracy":3},"time":4})",
       {}, [](const InputData& d) {
         const InputData::GeoPose& p = d.geoPose.value;
         EXPECT_EQ(p.time, 4.0);
         EXPECT_EQ(p.latitude, 60.5);
         EXPECT_EQ(p.longitude, 24.25);
         EXPECT_EQ(p.altitude, 12.0);
         // Accuracies are standard deviations and are squared into variances: 2 gives 4 for both
         // horizontal axes and the vertical 3 gives 9. The next row has no vertical accuracy, so
         // its 2 serves all three axes.
         expectMatrix(p.enuPositionCovariance, 4, 4, 9);
         // A GPS line has no orientation, which shows as an all-zero quaternion with variance -1.
         EXPECT_EQ(p.enuOrientation.w, 0.0);
         EXPECT_EQ(p.enuOrientationVariance, -1.0);
         EXPECT_EQ(p.kind, InputData::PoseKind::GPS);
       }, 1},
      {"rtkgps with one accuracy", R"({"rtkgps":{)" + gps + R"(,"accuracy":2},"time":4})", {},
       [](const InputData& d) { expectMatrix(d.geoPose.value.enuPositionCovariance, 4, 4, 4); },
       1},
      {"gps without accuracy", R"({"gps":{)" + gps + R"(},"time":4})", {},
       [](const InputData& d) { expectMatrix(d.geoPose.value.enuPositionCovariance, 1, 1, 1); },
       1},
      {"ground truth pose with coordinates", R"({"pose":{"name":"groundTruth",)" + gps +
       R"(,"enuOrientation":{"x":0,"y":0,"z":0.5,"w":0.75},"enuOrientationVariance":0.01},"time":3})",
       {}, [](const InputData& d) {
         // Coordinates turn a named pose into a geoPose, and its name decides the kind.
         EXPECT_EQ(d.geoPose.value.kind, InputData::PoseKind::GROUND_TRUTH);
         // The quaternion is stored as written: z 0.5 and w 0.75 do not give unit length, and w is
         // not rescaled.
         EXPECT_EQ(d.geoPose.value.enuOrientation.w, 0.75);
         EXPECT_EQ(d.geoPose.value.enuOrientationVariance, 0.01);
         expectMatrix(d.geoPose.value.enuPositionCovariance, 1, 1, 1);
       }, 1},
      {"external pose with coordinates", R"({"pose":{"name":"external",)" + gps + R"(},"time":3})",
       {}, [](const InputData& d) {
         // The names `external` and `externalPose` both give the kind EXTERNAL, and a name such as
         // `phone` gives nothing. An `externalPose` object with coordinates, a few rows below, is
         // stored as GPS instead.
         EXPECT_EQ(d.geoPose.value.kind, InputData::PoseKind::EXTERNAL);
       }, 1},
      {"externalPose name with coordinates", R"({"pose":{"name":"externalPose",)" + gps + R"(},"time":3})",
       {}, [](const InputData& d) {
         EXPECT_EQ(d.geoPose.value.kind, InputData::PoseKind::EXTERNAL);
       }, 1},
      {"pose with coordinates of another name", R"({"pose":{"name":"phone",)" + gps + R"(},"time":3})",
       {}, [](const InputData&) {}, 0},
      {"externalPose object",
       R"({"externalPose":{"orientation":{"w":1.0,"x":0.5,"y":0.0,"z":0.0},"orientationVariance":0.1,"position":{"x":1.0,"y":2.0,"z":3.0},"positionCovariance":[[0.5,0,0],[0,0.5,0],[0,0,2]]},"time":2.4})",
       {}, [](const InputData& d) {
         const InputData::Pose& p = d.pose.value;
         EXPECT_EQ(p.time, 2.4);
         EXPECT_EQ(p.position.z, 3.0);
         EXPECT_EQ(p.orientation.x, 0.5);
         EXPECT_EQ(p.orientationVariance, 0.1);
         expectMatrix(p.positionCovariance, 0.5, 0.5, 2.0);
       }, 1},
      {"externalPose object without orientation or variances",
       R"({"externalPose":{"position":{"x":1.0,"y":2.0,"z":3.0}},"time":2.4})", {},
       [](const InputData& d) {
         // A local pose without orientation has a zero quaternion too, but its variance falls back
         // to 1.0, not to the -1 that a geoPose uses.
         EXPECT_EQ(d.pose.value.orientation.w, 0.0);
         EXPECT_EQ(d.pose.value.orientationVariance, 1.0);
         expectMatrix(d.pose.value.positionCovariance, 1, 1, 1);
       }, 1},
      {"externalPose object with coordinates", R"({"externalPose":{)" + gps + R"(},"time":3})", {},
       [](const InputData& d) { EXPECT_EQ(d.geoPose.value.kind, InputData::PoseKind::GPS); }, 1},
      {"externalPose object under another configured name",
       R"({"externalPose":{"position":{"x":1.0,"y":2.0,"z":3.0}},"time":2.4})",
       [](InputJSONL::Settings& s) { s.externalPoseName = "tracker"; }, [](const InputData&) {},
       0},
      {"named pose of the configured name",
       R"({"pose":{"name":"tracker","position":{"x":0.5,"y":0.25,"z":0.0}},"time":2.9})",
       [](InputJSONL::Settings& s) { s.externalPoseName = "tracker"; },
       [](const InputData& d) { EXPECT_EQ(d.pose.value.position.y, 0.25); }, 1},
      {"named pose of another name",
       R"({"pose":{"name":"tracker","position":{"x":0.5,"y":0.25,"z":0.0}},"time":2.9})", {},
       [](const InputData&) {}, 0},
      {"vps points", R"({"time":2.0,"vps":{"cameraInd":1,"points":[[1,2,3],[4,5,6],[7,8,9]],"rays":[[0,0,1],[0,0.6,0.8]]}})",
       {}, [](const InputData& d) {
         EXPECT_EQ(d.vpsCameraInd, 1);
         // The rays set the count: with 2 rays and 3 points, the third point is left out. Fewer
         // entries than rays are an error instead.
         ASSERT_EQ(d.vpsPoints.value.size(), 2u);
         EXPECT_EQ(d.vpsPoints.value[1].ray.y, 0.6);
         EXPECT_EQ(d.vpsPoints.value[1].point.z, 6.0);
         EXPECT_EQ(d.vpsPoints.value[1].variance, -1.0);
       }, 1},
      {"vps latLonAlt with variances and the default camera",
       R"({"time":2.3,"vps":{"latLonAlt":[[60.17,24.94,15.0]],"rays":[[1,0,0]],"variances":[2.5]}})",
       [](InputJSONL::Settings& s) { s.defaultVpsCameraIndex = 2; }, [](const InputData& d) {
         // The line names no camera, so the index comes from the settings.
         EXPECT_EQ(d.vpsCameraInd, 2);
         ASSERT_EQ(d.vpsLatLonAlt.value.size(), 1u);
         // For latLonAlt entries the point holds latitude in x, so x, y and z are not metres here.
         EXPECT_EQ(d.vpsLatLonAlt.value[0].point.x, 60.17);
         EXPECT_EQ(d.vpsLatLonAlt.value[0].variance, 2.5);
       }, 1},
      {"vps pose with both switches",
       R"({"time":2.0,"vps":{"rays":[],"points":[],"pose":{"position":{"x":1,"y":2,"z":3},"orientationVariance":0.2}}})",
       [](InputJSONL::Settings& s) { s.useVpsPose = s.useVpsPoseAsExternalPose = true; },
       [](const InputData& d) {
         // Two parts are expected: the point list, present although it is empty, and the pose.
         // With only one of the two switches, as in the next row, the pose is left out and the
         // count is 1.
         EXPECT_EQ(d.pose.value.position.z, 3.0);
         EXPECT_EQ(d.pose.value.orientationVariance, 0.2);
         EXPECT_EQ(d.pose.value.time, 2.0);
       }, 2},
      {"vps pose with one switch",
       R"({"time":2.0,"vps":{"rays":[],"points":[],"pose":{"position":{"x":1,"y":2,"z":3}}}})",
       [](InputJSONL::Settings& s) { s.useVpsPose = true; }, [](const InputData&) {}, 1},
      {"globalPose switched on",
       R"({"globalPose":{"coordinates":{"latitude":60.1,"longitude":24.9,"altitude":3},"orientation":{"x":0,"y":0,"z":0,"w":1},"velocity":{"x":1,"y":2,"z":3},"enuPositionCovariance":[[2,0,0],[0,2,0],[0,0,2]]},"sensor":{"type":"gyroscope","values":[1,2,3]},"time":7})",
       [](InputJSONL::Settings& s) { s.readGlobalPose = true; }, [](const InputData& d) {
         // The line also has a gyroscope sample, yet only one part is expected: once global poses
         // are switched on, the pose takes the line and the sensor is not read.
         const InputData::GlobalPose& g = d.globalPose.value;
         EXPECT_EQ(g.time, 7.0);
         EXPECT_EQ(g.longitude, 24.9);
         EXPECT_TRUE(g.orientation.present && g.velocity.present);
         EXPECT_EQ(g.velocity.value.z, 3.0);
         expectMatrix(g.enuPositionCovariance, 2, 2, 2);
         expectMatrix(g.velocityCovariance, 1, 1, 1);
       }, 1},
      {"globalPose switched off",
       R"({"globalPose":{"coordinates":{"latitude":60.1,"longitude":24.9,"altitude":3}},"time":7})",
       {}, [](const InputData& d) { EXPECT_EQ(d.time, 7.0); }, 0},
      {"lidar with a missing file", R"({"lidar":{"model":"Livox MID-70","dataFile":"l/1.bin"},"time":1})",
       {}, [](const InputData&) {}, 0},
      {"depth", R"({"depth":{"x":1},"gps":{"latitude":1},"time":1})", {},
       [](const InputData&) {}, 0},
      {"ground truth pass-through", R"({"groundTruth":{"position":[1,2,3]},"time":1})", {},
       [](const InputData& d) {
         EXPECT_EQ(d.jsonLine.value, R"({"groundTruth":{"position":[1,2,3]},"time":1})");
       }, 1},
      {"ARKit pass-through", R"({"ARKit":{},"time":1})", {},
       [](const InputData& d) { EXPECT_EQ(d.jsonLine.value, R"({"ARKit":{},"time":1})"); }, 1},
      {"output pass-through", R"({"time":1, "x":"output", "output":{}})", {},
       [](const InputData& d) {
         // The raw text is kept, spaces included, and only its first "output" is changed. Here
         // that is the value of `x`, so the key after it stays as it is.
         EXPECT_EQ(d.jsonLine.value, R"({"time":1, "x":"outputPrevious", "output":{}})");
       }, 1},
      {"free line with time", R"({"droppedFrame":true,"time":1.2})", {},
       [](const InputData& d) { EXPECT_EQ(d.time, 1.2); }, 0},
      {"version line", R"({"version":"1.0.0","time":3})", {},
       [](const InputData& d) { EXPECT_EQ(d.time, 0.0); }, 0},
      {"line without time", R"({"sensor":{"type":"gyroscope","values":[1,2,3]}})", {},
       [](const InputData& d) { EXPECT_EQ(d.time, 0.0); }, 0},
      {"not an object", R"([1,2,3])", {}, [](const InputData&) {}, 0},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    InputJSONL::Settings settings;
    if (c.configure) c.configure(settings);
    // A version line and a line without `time` also yield a record, left blank with time 0.0, so
    // readOne still finds its one record.
    const InputData data = readOne(c.line, settings);
    EXPECT_EQ(presentCount(data), c.present);
    c.check(data);
  }
}

TEST(InputJSONL, ReadsFramesLines) {
  // The entries come as camera 2, then camera 0, with camera 1 left out, to show that the result
  // is ordered by camera index and not by place in the line.
  const InputData d = readOne(
      R"({"frames":[{"cameraInd":2,"colorFormat":"gray16","width":640,"height":480,"time":1.01,)"
      R"("depthScale":0.001,"aligned":false,"features":[{"id":3,"point":[1.5,2.25]}],)"
      R"("exposureTimeSeconds":0.01,"gain":2.5,"descriptorPath":"freak3/00000009.bin",)"
      R"("cameraParameters":{"focalLength":500,"principalPointX":null}},)"
      R"({"cameraInd":0,"missingBitmap":true,"hasDepth":true,"cameraParameters":)"
      R"({"focalLengthX":458.0,"focalLengthY":457.5,"principalPointX":367,"principalPointY":248}}],)"
      R"("number":9,"shouldSkip":true,"time":1.0})");
  EXPECT_EQ(d.frameNumber, 9);
  EXPECT_TRUE(d.shouldSkip);
  ASSERT_EQ(d.frames.value.size(), 3u);
  const InputData::Frame& c0 = d.frames.value[0];
  EXPECT_EQ(c0.focalLengthX, 458.0);
  EXPECT_EQ(c0.focalLengthY, 457.5);
  EXPECT_EQ(c0.principalPointY, 248.0);
  EXPECT_TRUE(c0.missingBitmap);
  EXPECT_FALSE(c0.hasDepth);  // "hasDepth" without "depthScale"
  EXPECT_EQ(c0.colorFormat, 5);
  // A camera without a time of its own takes the time of the line, 1.0; camera 2 below keeps its
  // own 1.01.
  EXPECT_EQ(c0.time, 1.0);
  const InputData::Frame& c1 = d.frames.value[1];  // not in the line: the defaults
  EXPECT_EQ(c1.focalLengthX, -1.0);
  EXPECT_EQ(c1.width, -1);
  EXPECT_EQ(c1.colorFormat, 5);
  EXPECT_EQ(c1.time, 1.0);
  const InputData::Frame& c2 = d.frames.value[2];
  EXPECT_EQ(c2.time, 1.01);
  EXPECT_EQ(c2.focalLengthX, 500.0);
  // The single `focalLength` of 500 fills both axes.
  EXPECT_EQ(c2.focalLengthY, 500.0);
  // A null parameter counts as not given and leaves the default -1.
  EXPECT_EQ(c2.principalPointX, -1.0);
  EXPECT_EQ(c2.colorFormat, static_cast<int>(quorlis::ColorFormat::GRAY16));
  EXPECT_EQ(c2.width, 640);
  // With no depth size in the line, the depth image is taken to be as large as the colour image.
  EXPECT_EQ(c2.depthWidth, 640);
  EXPECT_EQ(c2.depthHeight, 480);
  EXPECT_TRUE(c2.hasDepth);
  // The sense is inverted: `aligned` false in the line sets depthNotAligned.
  EXPECT_TRUE(c2.depthNotAligned);
  EXPECT_EQ(c2.depthScale, 0.001);
  ASSERT_EQ(c2.features.size(), 1u);
  EXPECT_EQ(c2.features[0].id, 3);
  EXPECT_EQ(c2.features[0].y, 2.25f);
  EXPECT_EQ(c2.exposureTimeSeconds.value, 0.01f);
  EXPECT_EQ(c2.gain.value, 2.5f);
  EXPECT_EQ(c2.descriptorPath, "freak3/00000009.bin");

  // Depth needs a scale other than zero, and an explicit `hasDepth` of false overrides even a
  // valid scale. A scale of 1 with no `hasDepth` is enough.
  const struct {
    const char* line;
    bool hasDepth;
  } depthCases[] = {
      {R"({"frames":[{"cameraInd":0,"depthScale":0}],"number":1,"time":1})", false},
      {R"({"frames":[{"cameraInd":0,"depthScale":1,"hasDepth":false}],"number":1,"time":1})",
       false},
      {R"({"frames":[{"cameraInd":0,"depthScale":1}],"number":1,"time":1})", true},
  };
  for (const auto& c : depthCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(readOne(c.line).frames.value.at(0).hasDepth, c.hasDepth);
  }
  const InputData empty = readOne(R"({"frames":[],"number":3,"shouldSkip":false,"time":1})");
  // An empty list still sets the flag, so a frames line without cameras can be told from a line of
  // another kind.
  EXPECT_TRUE(empty.frames.present);
  EXPECT_TRUE(empty.frames.value.empty());
  EXPECT_FALSE(empty.shouldSkip);
  // A later entry of the same camera replaces the earlier one.
  const InputData twice =
      readOne(R"({"frames":[{"cameraInd":0,"width":4},{"cameraInd":0,"width":8}],"number":3,"time":1})");
  ASSERT_EQ(twice.frames.value.size(), 1u);
  EXPECT_EQ(twice.frames.value[0].width, 8);
}

// The reader remembers across lines that it has used a VPS pose. Both external poses before the
// VPS line come through, and the same two lines after it give nothing. All five lines must
// therefore go through one reader.
TEST(InputJSONL, VpsPoseHidesLaterExternalPoses) {
  TemporaryDirectory folder;
  InputJSONL::Settings settings;
  settings.useVpsPose = settings.useVpsPoseAsExternalPose = true;
  const std::string externalPose =
      R"({"externalPose":{"position":{"x":1.0,"y":2.0,"z":3.0}},"time":1})" "\n";
  const std::string namedPose =
      R"({"pose":{"name":"externalPose","position":{"x":1.0,"y":2.0,"z":3.0}},"time":1})" "\n";
  const ReadBack back = readAll(
      folder,
      externalPose + namedPose +
          R"({"time":2.0,"vps":{"rays":[],"points":[],"pose":{"position":{"x":1,"y":2,"z":3}}}})"
          "\n" + externalPose + namedPose,
      settings);
  ASSERT_EQ(back.records.size(), 5u);
  EXPECT_TRUE(back.records[0].pose.present);
  EXPECT_TRUE(back.records[1].pose.present);
  EXPECT_TRUE(back.records[2].pose.present);
  EXPECT_FALSE(back.records[3].pose.present);
  EXPECT_FALSE(back.records[4].pose.present);
}

// A malformed position or orientation costs the whole pose and prints one warning. A pose that has
// an orientation but no position is dropped without a warning.
TEST(InputJSONL, WarnsAboutBadPosesAndVpsWithBothPointKinds) {
  const struct {
    const char* line;
    const char* warning;
    int present;
  } cases[] = {
      {R"({"externalPose":{"position":{"y":1}},"time":1})",
       "Quorlis WARN: Invalid position in `externalPose` pose.\n", 0},
      {R"({"externalPose":{"position":[1,2,3]},"time":1})",
       "Quorlis WARN: Invalid position in `externalPose` pose.\n", 0},
      {R"({"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"x":null}},"time":1})",
       "Quorlis WARN: Invalid orientation in `externalPose` pose.\n", 0},
      {R"({"externalPose":{"orientation":{"x":0,"y":0,"z":0,"w":1}},"time":1})", "", 0},
      {R"({"time":1,"vps":{"rays":[[1,0,0]],"points":[[1,2,3]],"latLonAlt":[[1,2,3]]}})",
       "Quorlis WARN: vps entry may not simulatenously contain \"points\" and \"latLonAlt\", this "
       "entry is skipped\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string warnings;
    const InputData data = readOne(c.line, {}, &warnings);
    EXPECT_EQ(warnings, c.warning);
    EXPECT_EQ(presentCount(data), c.present);
  }
  std::string warnings;
  const InputData vpsPose = readOne(
      R"({"time":1,"vps":{"rays":[],"points":[],"pose":{"position":{"x":1,"y":2,"z":3},"orientation":5}}})",
      [] {
        InputJSONL::Settings settings;
        settings.useVpsPose = settings.useVpsPoseAsExternalPose = true;
        return settings;
      }(),
      &warnings);
  EXPECT_EQ(warnings, "Quorlis WARN: Invalid orientation in `pose` pose.\n");
  // The bad orientation drops the pose as a whole, although its position was valid. The warning
  // names the key `pose` inside the VPS entry.
  EXPECT_FALSE(vpsPose.pose.present);
}

TEST(InputJSONL, BadLinesWarnTwiceAndReadingGoesOn) {
  TemporaryDirectory folder;
  // The five lines are a version line, one cut off in the middle, a valid one ended by a carriage
  // return and line feed, an empty one, and a last one without a line feed.
  const ReadBack back = readAll(folder,
                                "{\"version\":\"1.0.0\"}\n"
                                "{\"time\":1,\"sensor\":\n"
                                "{\"time\":2.5,\"sensor\":{\"type\":\"gyroscope\",\"values\":[1,2,3]}}\r\n"
                                "\n"
                                "{\"time\":3,\"trigger\":{\"tag\":1}}");  // no final line feed
  ASSERT_EQ(back.records.size(), 5u);
  EXPECT_EQ(presentCount(back.records[1]), 0);
  // The broken text does contain a time of 1, but nothing is taken from a line that fails to
  // parse.
  EXPECT_EQ(back.records[1].time, 0.0);
  EXPECT_TRUE(back.records[2].gyroscope.present);
  EXPECT_EQ(back.records[2].time, 2.5);
  EXPECT_EQ(back.records[4].triggerTag, 1);
  // Position 0 means that the output begins with this text. The second warning is matched only up
  // to `exception `, since the rest of it is not fixed here.
  EXPECT_EQ(back.warnings.find("Quorlis WARN: Failed to parse JSONL input: `{\"time\":1,\"sensor\":`\n"
                               "Quorlis WARN: exception "),
            0u)
      << back.warnings;
  // The empty line is the second bad line.
  EXPECT_NE(back.warnings.find("Quorlis WARN: Failed to parse JSONL input: ``\n"), std::string::npos);
}

TEST(InputJSONL, RaisesOnWrongKindsShortArraysAndBadValues) {
  const struct {
    const char* line;
    const char* message;  // nullptr: the JSON library's error
  } cases[] = {
      {R"({"time":"1"})", nullptr},
      {R"({"sensor":{"type":"gyroscope","values":[1,2]},"time":1})", nullptr},
      {R"({"sensor":{"type":"gyroscope","values":[1,true,3]},"time":1})", nullptr},
      {R"({"sensor":{"type":"altitude","values":[]},"time":1})", nullptr},
      {R"({"sensor":{"type":"gyroscope","values":{"x":1}},"time":1})", nullptr},
      {R"({"sensor":{"values":[1,2,3]},"time":1})", nullptr},
      {R"({"barometer":{},"time":1})", nullptr},
      {R"({"barometer":5,"time":1})", nullptr},
      {R"({"externalVelocity":{"velocity":{"x":1,"y":2,"z":3},"velocityCovariance":[[1,0,0],[0,1]]},"time":1})",
       nullptr},
      {R"({"externalVelocity":{"velocity":{"x":1,"y":2}},"time":1})", nullptr},
      {R"({"gps":{"latitude":1,"longitude":2},"time":1})", nullptr},
      {R"({"pose":{"position":{"x":1}},"time":1})", nullptr},
      {R"({"vps":{"points":[[1,2,3]],"rays":[[1,2,3]],"variances":[]},"time":1})", nullptr},
      {R"({"vps":{"points":[[1,2,3]],"rays":[[1,2]]},"time":1})", nullptr},
      {R"({"vps":{"points":[[1,2,3]]},"time":1})", nullptr},
      {R"({"vps":{"points":5,"rays":[]},"time":1})", nullptr},
      {R"({"lidar":{"model":"Livox MID-70"},"time":1})", nullptr},
      {R"({"frames":[{"cameraInd":0}],"time":1})",
       "Quorlis error: `frames` line does not contain field `number`."},
      {R"({"frames":{"cameraInd":0},"number":1,"time":1})", nullptr},
      {R"({"frames":[{"width":4}],"number":1,"time":1})", nullptr},
      {R"({"frames":[{"cameraInd":5}],"number":1,"time":1})", "Quorlis error: x:5101"},
      {R"({"frames":[{"cameraInd":-1}],"number":1,"time":1})", "Quorlis error: x:5101"},
      {R"({"frames":[{"cameraInd":0,"colorFormat":"bgr"}],"number":1,"time":1})",
       "Quorlis error: Unsupported recorder color format bgr"},
      {R"({"frames":[{"cameraInd":0,"missingBitmap":1}],"number":1,"time":1})", nullptr},
      {R"({"frames":[{"cameraInd":0,"features":[{"id":1,"point":[1]}]}],"number":1,"time":1})",
       nullptr},
      {R"({"frames":[],"number":1e12,"time":1})",
       "Quorlis error: Value 1000000000000.0 of `number` is outside the integer range."},
      {R"({"frames":[{"cameraInd":4294967296}],"number":1,"time":1})",
       "Quorlis error: Value 4294967296 of `cameraInd` is outside the integer range."},
      {R"({"frames":[{"cameraInd":0,"width":40000}],"number":1,"time":1})",
       "Quorlis error: Image width 40000 on line 1 of {folder}/data.jsonl is outside 1 to 32768."},
      {R"({"frames":[{"cameraInd":0,"height":0}],"number":1,"time":1})",
       "Quorlis error: Image height 0 on line 1 of {folder}/data.jsonl is outside 1 to 32768."},
      {R"({"frames":[{"cameraInd":0,"width":4,"height":-7}],"number":1,"time":1})",
       "Quorlis error: Image height -7 on line 1 of {folder}/data.jsonl is outside 1 to 32768."},
      {R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","width":32768,"height":32768}],"number":1,"time":1})",
       "Quorlis error: Image of 32768x32768 pixels on line 1 of {folder}/data.jsonl is larger than "
       "2^30 bytes."},
      {R"({"frames":[{"cameraInd":0,"depthScale":1,"depthWidth":32768,"depthHeight":16384}],"number":1,"time":1})",
       "Quorlis error: Image of 32768x16384 pixels on line 1 of {folder}/data.jsonl is larger than "
       "2^30 bytes."},
      {R"({"trigger":{"tag":3e9},"time":1})",
       "Quorlis error: Value 3000000000.0 of `tag` is outside the integer range."},
      {R"({"lidar":{"model":"Livox MID-70","dataFile":"../../etc/passwd"},"time":1})",
       "Quorlis error: Lidar data file `../../etc/passwd` on line 1 of data.jsonl is not a "
       "relative path inside the recording folder."},
      {R"({"frames":[{"cameraInd":0,"colorFormat":"none","descriptorPath":"../x.bin"}],"number":1,"time":1})",
       "Quorlis error: Descriptor path `../x.bin` on line 1 of {folder}/data.jsonl leaves the "
       "recording folder."},
      {R"({"frames":[{"cameraInd":0,"colorFormat":"none","descriptorPath":"/etc/passwd"}],"number":1,"time":1})",
       "Quorlis error: Descriptor path `/etc/passwd` on line 1 of {folder}/data.jsonl leaves the "
       "recording folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new folder for each case keeps the files of one row from affecting the next.
    TemporaryDirectory folder;
    try {
      readAll(folder, std::string(c.line) + "\n");
      ADD_FAILURE() << "no error";
    } catch (const nlohmann::json::exception& error) {
      // nlohmann's exceptions derive from std::exception and not from std::runtime_error, so the
      // two handlers cannot take each other's errors. A row that expects a message fails here if
      // the library threw instead.
      EXPECT_EQ(c.message, nullptr) << error.what();
    } catch (const std::runtime_error& error) {
      // Has to be an ASSERT, because the next line builds a string from the pointer and must not
      // get null.
      ASSERT_NE(c.message, nullptr) << error.what();
      std::string expected = c.message;
      const std::size_t at = expected.find("{folder}");
      // The folder is known only at run time, so it replaces the 8 characters of the placeholder.
      // Some messages, such as the one for lidar files, name no folder and are compared as they
      // stand.
      if (at != std::string::npos) expected.replace(at, 8, folder.path());
      EXPECT_EQ(error.what(), expected);
    }
  }
  // The largest accepted grey image.
  const InputData big =
      readOne(R"({"frames":[{"cameraInd":0,"colorFormat":"gray","width":32768,"height":32768}],"number":1,"time":1})");
  // 32768 x 32768 pixels at one byte each are exactly 2^30 bytes, so the limit itself is accepted;
  // the rgb row above with the same size needs three times as much and is refused.
  EXPECT_EQ(big.frames.value.at(0).width, 32768);
}

// A frames entry with an image for a camera whose pixels the folder does not hold is refused at
// once, naming what was looked for; entries without an image need nothing.
TEST(InputJSONL, RefusesImagesOfCamerasWithoutVideo) {
  TemporaryDirectory folder;
  // Folder names count from 1, so frames2 belongs to camera 1. The file is empty: reading the
  // lines needs it to exist, not to hold an image.
  folder.write("frames2/00000000.png", "");
  const std::string withoutImages =
      R"({"frames":[{"cameraInd":0,"colorFormat":"none"},{"cameraInd":1},)"
      R"({"cameraInd":2,"missingBitmap":true}],"number":0,"time":0})" "\n";
  // The last argument keeps readAll from adding its video files, which would give each camera a
  // source and hide the error checked below.
  EXPECT_EQ(readAll(folder, withoutImages, {}, false).records.size(), 1u);
  // Camera 1 has an image folder, although camera 0 has nothing.
  const std::string secondCamera =
      R"({"frames":[{"cameraInd":0,"colorFormat":"none"},{"cameraInd":1,"colorFormat":"gray"}],"number":0,"time":0})" "\n";
  EXPECT_EQ(readAll(folder, secondCamera, {}, false).records.size(), 1u);
  try {
    readAll(folder, R"({"frames":[{"cameraInd":0,"colorFormat":"gray"}],"number":0,"time":0})" "\n",
            {}, false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    // The message lists the names that were looked for, so a file type added to the search changes
    // this text too.
    EXPECT_EQ(error.what(), "Quorlis error: Camera 0 on line 1 of " + (folder / "data.jsonl") +
                                " has an image, but the recording has none of data.ts data.mov "
                                "data.avi data.mp4 data.mkv data.bin frames1/00000000.png.");
  }
}

TEST(InputJSONL, CreationCountsCamerasAndRewindStartsAgain) {
  TemporaryDirectory folder;
  try {
    // A missing data.jsonl is reported by create itself, not by the first read.
    InputJSONL::create(folder.path(), {});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "Quorlis error: Could not open " + (folder / "data.jsonl") + ".");
  }
  folder.write("data.jsonl",
               R"({"frames":[],"number":0,"time":0})" "\n" R"({"frames":[],"number":10,"time":0.5})"
               "\n" R"({"frames":[],"number":30,"time":1.5})" "\n");
  folder.write("data.mkv", "");
  // An image folder counts as a camera just as a video does, so data.mkv and frames2 together make
  // 2 cameras.
  folder.write("frames2/00000000.png", "");
  folder.write("data4.bin", "");  // after the gap at camera 2: not counted
  std::unique_ptr<odometry::InputI> input = InputJSONL::create(folder.path(), {});
  EXPECT_EQ(input->cameraCount(), 2);
  EXPECT_EQ(input->dataFilePath(), folder / "data.jsonl");
  bool isImageFolder = false;
  // For an image folder the path of the folder is returned, not that of its first image, and the
  // flag tells the caller which of the two it got.
  EXPECT_EQ(input->findVideoFile(1, isImageFolder), folder / "frames2");
  EXPECT_TRUE(isImageFolder);
  InputData data;
  ASSERT_TRUE(input->read(data));
  ASSERT_TRUE(input->read(data));
  EXPECT_EQ(data.frameNumber, 10);
  double fps = 0.0;
  EXPECT_TRUE(input->estimateFrameRate(fps));
  // The rate comes from the frame numbers, not from the number of lines: 10 frames in 0.5 s, or 30
  // in 1.5 s, give 20. Three lines in 1.5 s would give a far lower figure.
  EXPECT_EQ(fps, 20.0);
  ASSERT_TRUE(input->read(data));
  EXPECT_EQ(data.frameNumber, 30);  // the estimate did not move the reader
  EXPECT_FALSE(input->read(data));
  // Read twice to show that an ended input stays ended until it is rewound.
  EXPECT_FALSE(input->read(data));
  // Rewinding works after the end has been reached, and the next read gives frame 0 again.
  input->rewind();
  ASSERT_TRUE(input->read(data));
  EXPECT_EQ(data.frameNumber, 0);

  TemporaryDirectory noVideo;
  noVideo.write("data.jsonl", "");
  noVideo.write("data2.mkv", "");
  // Counting starts at camera 0 and stops at the first gap, so a lone data2.mkv gives 0. The empty
  // data.jsonl is accepted by create.
  EXPECT_EQ(InputJSONL::create(noVideo.path(), {})->cameraCount(), 0);
}

}  // namespace
