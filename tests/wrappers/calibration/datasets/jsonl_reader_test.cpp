/*
 * Feeds lines of JSON text to the recording reader and checks which callbacks it calls, with what
 * values and in what order. Most tests go through Recorder, which turns each call into a string
 * and adds a thrown error as the last one, so a whole read is compared as one list of strings.
 * Tables of cases cover camera parameters and broken lines. The last two tests use a bare reader,
 * for exceptions thrown by a callback and for reading from a path.
 */
#include "wrappers/calibration/datasets/jsonl_reader.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

namespace {

using quorlis::calibration::JsonlReader;
using test_support::errorOf;

// Every callback call of one read, as text.
struct Recorder {
  std::vector<std::string> calls;
  JsonlReader reader;

  // The callbacks capture this, so a Recorder must stay where it was built: a copy's callbacks
  // would still write into the original's calls. Passing false leaves that callback unset, which
  // the reader must cope with.
  explicit Recorder(bool frames = true, bool poses = true) {
    reader.onGyroscope = [this](double t, double x, double y, double z) {
      calls.push_back(testing::PrintToString(std::vector<double>{t, x, y, z}) + " gyroscope");
    };
    reader.onAccelerometer = [this](double t, double x, double y, double z) {
      calls.push_back(testing::PrintToString(std::vector<double>{t, x, y, z}) + " accelerometer");
    };
    if (frames) {
      reader.onFrames = [this](std::vector<JsonlReader::FrameParameters> frames) {
        std::ostringstream text;
        text << "frames";
        for (const auto& f : frames) {
          // Prints fields as they arrive, so the -1 in the expected texts is the reader's value
          // for an absent number or parameter. "missing" is added only for an entry without a
          // bitmap.
          text << " [" << f.cameraInd << " t" << f.time << " n" << f.number << " fx"
               << f.focalLengthX << " fy" << f.focalLengthY << " cx" << f.principalPointX
               << " cy" << f.principalPointY << (f.hasBitmap ? "" : " missing") << "]";
        }
        calls.push_back(text.str());
      };
    }
    if (poses) {
      reader.onPose = [this](const JsonlReader::Pose& pose) {
        std::ostringstream text;
        // The orientation is in the order w, x, y, z, unlike Eigen's own quaternion coefficients.
        // Eigen pads the columns of a row to equal width, so the expected texts have single spaces
        // only because their values are single digits.
        text << "pose t" << pose.time << " q" << pose.orientation.transpose() << " p"
             << pose.position.transpose();
        calls.push_back(text.str());
      };
    }
  }

  // The calls of reading `text`, or the error.
  std::vector<std::string> read(const std::string& text, const std::string& poseName = "") {
    calls.clear();
    std::istringstream stream(text);
    // The error joins the calls made before it instead of replacing them, which lets a test see
    // what was delivered before a failure. Clearing the list first makes one Recorder usable for
    // many reads.
    const std::string error = errorOf([&] { reader.read(stream, poseName); });
    if (error != "(no error)") calls.push_back(error);
    return calls;
  }
};

using Calls = std::vector<std::string>;

TEST(JsonlReader, SensorLines) {
  Recorder r;
  EXPECT_EQ(r.read(R"({"time": 1.5, "sensor": {"type": "gyroscope", "values": [0.1, 0.2, 0.3]}})"),
            Calls{"{ 1.5, 0.1, 0.2, 0.3 } gyroscope"});
  // The order of the keys does not matter, and a fourth value is ignored; too few values are an
  // error, as FailuresNameTheLine shows.
  EXPECT_EQ(r.read(R"({"sensor":{"type":"accelerometer","values":[1,2,3,4]},"time":2})"),
            Calls{"{ 2, 1, 2, 3 } accelerometer"});
  // An unknown sensor type is skipped without a look at its values, so a single value raises no
  // error here.
  EXPECT_EQ(r.read(R"({"time": 1.5, "sensor": {"type": "magnetometer", "values": [1]}})"),
            Calls{});
  // Without "type" the line is a candidate for frames, without "time" nothing at all.
  EXPECT_EQ(r.read(R"({"time": 3, "sensor": {"values": [1, 2, 3]}, "frames": [{"cameraInd": 0}]})"),
            Calls{"frames [0 t3 n-1 fx-1 fy-1 cx-1 cy-1]"});
  EXPECT_EQ(r.read(R"({"sensor": {"type": "gyroscope", "values": [1, 2, 3]}})"), Calls{});
  // Valid JSON that is not an object is passed over silently, unlike text that does not parse.
  EXPECT_EQ(r.read("[1, 2]\n7\n\"text\"\nnull"), Calls{});
}

// Entries are delivered sorted by camera index, whatever their order in the line, and each one
// gets the time and number of its line.
TEST(JsonlReader, FramesLines) {
  Recorder r;
  EXPECT_EQ(r.read(R"({"time": 1, "number": 4, "frames": [{"cameraInd": 1}, {"cameraInd": 0}]})"),
            Calls{"frames [0 t1 n4 fx-1 fy-1 cx-1 cy-1] [1 t1 n4 fx-1 fy-1 cx-1 cy-1]"});
  // Two entries for camera 0: the first stays; "number" null counts as absent; a fractional
  // camera index is truncated.
  EXPECT_EQ(
      r.read(
          R"({"time": 1, "number": null, "frames": [{"cameraInd": 0, "missingBitmap": true},)"
          R"( {"cameraInd": 0}, {"cameraInd": 1.9, "missingBitmap": false}]})"),
      Calls{"frames [0 t1 n-1 fx-1 fy-1 cx-1 cy-1 missing] [1 t1 n-1 fx-1 fy-1 cx-1 cy-1]"});
  // Booleans pass as camera indices 0 and 1, although a boolean "time" is an error.
  EXPECT_EQ(r.read(R"({"time": 1, "frames": [{"cameraInd": false}, {"cameraInd": true}]})"),
            Calls{"frames [0 t1 n-1 fx-1 fy-1 cx-1 cy-1] [1 t1 n-1 fx-1 fy-1 cx-1 cy-1]"});
  // No entries, or null: no call.
  EXPECT_EQ(r.read(R"({"time": 1, "frames": []})" "\n" R"({"time": 1, "frames": null})"),
            Calls{});
}

// "focalLength" is a fallback for both axes together. With focalLengthX 0 and focalLengthY 300 it
// replaces both by 400, even though the second was usable; with 300 and 300 it is ignored. Without
// the fallback a given 0 stays 0, while an absent or null value becomes -1.
TEST(JsonlReader, CameraParameters) {
  struct Case {
    const char* parameters;
    const char* frames;
  };
  const Case cases[] = {
      {R"({"focalLengthX": 450, "focalLengthY": 451, "principalPointX": 320.5,)"
       R"( "principalPointY": 240})",
       "frames [0 t1 n-1 fx450 fy451 cx320.5 cy240]"},
      {R"({"focalLength": 500})", "frames [0 t1 n-1 fx500 fy500 cx-1 cy-1]"},
      {R"({"focalLengthX": 0, "focalLengthY": 300, "focalLength": 400})",
       "frames [0 t1 n-1 fx400 fy400 cx-1 cy-1]"},
      {R"({"focalLengthX": 0, "focalLengthY": 300})", "frames [0 t1 n-1 fx0 fy300 cx-1 cy-1]"},
      {R"({"focalLengthX": 300, "focalLengthY": 300, "focalLength": 400})",
       "frames [0 t1 n-1 fx300 fy300 cx-1 cy-1]"},
      {R"({"focalLengthX": null, "focalLength": null})", "frames [0 t1 n-1 fx-1 fy-1 cx-1 cy-1]"},
      {"null", "frames [0 t1 n-1 fx-1 fy-1 cx-1 cy-1]"},
  };
  Recorder r;
  for (const Case& c : cases) {
    EXPECT_EQ(r.read(std::string(R"({"time": 1, "frames": [{"cameraInd": 0, "cameraParameters": )") +
                     c.parameters + "}]}"),
              Calls{c.frames})
        << c.parameters;
  }
}

TEST(JsonlReader, Poses) {
  const std::string named =
      R"({"time": 2, "pose": {"name": "vicon", "position": {"x": 1, "y": 2, "z": 3},)"
      R"( "orientation": {"w": 2, "x": 0, "y": 0, "z": 0}}})";
  const std::string unnamed =
      R"({"time": 3, "pose": {"position": {"x": 1, "y": 2, "z": 3},)"
      R"( "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}})";
  const std::string both =
      R"({"time": 4, "pose": {"name": "vicon", "position": {"x": 0, "y": 0, "z": 1},)"
      R"( "orientation": {"w": 0, "x": 1, "y": 0, "z": 0}},)"
      R"( "groundTruth": {"name": "other", "position": {"x": 5, "y": 6, "z": 7},)"
      R"( "orientation": {"w": 0, "x": 0, "y": 0, "z": 1}}})";
  const std::string text = named + "\n" + unnamed + "\n" + both + "\n";
  // On the line at time 4 "groundTruth" is delivered before "pose", although it is written after
  // it. A pose name filters the "pose" entries and drops unnamed ones, but with "vicon" the ground
  // truth named "other" still comes through.
  Recorder r;
  // The quaternion is passed on unnormalised.
  EXPECT_EQ(r.read(text), (Calls{"pose t2 q2 0 0 0 p1 2 3", "pose t3 q1 0 0 0 p1 2 3",
                                 "pose t4 q0 0 0 1 p5 6 7", "pose t4 q0 1 0 0 p0 0 1"}));
  EXPECT_EQ(r.read(text, "vicon"), (Calls{"pose t2 q2 0 0 0 p1 2 3", "pose t4 q0 0 0 1 p5 6 7",
                                          "pose t4 q0 1 0 0 p0 0 1"}));
  EXPECT_EQ(r.read(text, "other"), Calls{"pose t4 q0 0 0 1 p5 6 7"});
  // Without both "position" and "orientation", or not an object: no pose.
  EXPECT_EQ(r.read(R"({"time": 1, "pose": {"position": {"x": 1, "y": 2, "z": 3}}})" "\n"
                   R"({"time": 1, "groundTruth": [1, 2]})"),
            Calls{});
  // A pose on a sensor line counts; a frames line skipped for want of onFrames takes its pose
  // along.
  EXPECT_EQ(r.read(R"({"time": 1, "sensor": {"type": "gyroscope", "values": [1, 2, 3]},)"
                   R"( "groundTruth": {"position": {"x": 0, "y": 0, "z": 0},)"
                   R"( "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}})"),
            (Calls{"{ 1, 1, 2, 3 } gyroscope", "pose t1 q1 0 0 0 p0 0 0"}));
  // Only onFrames is unset, so the empty result shows that the pose was dropped with its line and
  // not for want of onPose.
  Recorder withoutFrames(false, true);
  EXPECT_EQ(withoutFrames.read(R"({"time": 1, "frames": [{"cameraInd": 0}],)"
                               R"( "groundTruth": {"position": {"x": 0, "y": 0, "z": 0},)"
                               R"( "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}})"),
            Calls{});
}

TEST(JsonlReader, EmptyInputAndLineEnds) {
  Recorder r;
  // Empty input has no lines and is no error, whereas an empty line within the input is one.
  EXPECT_EQ(r.read(""), Calls{});
  // A last line without a newline is read.
  EXPECT_EQ(r.read(R"({"time": 1, "sensor": {"type": "gyroscope", "values": [1, 2, 3]}})"),
            Calls{"{ 1, 1, 2, 3 } gyroscope"});
}

TEST(JsonlReader, FailuresNameTheLine) {
  const std::string good = R"({"time": 1, "sensor": {"type": "gyroscope", "values": [1, 2, 3]}})";
  struct Case {
    std::string line;
    std::string error;
  };
  // The texts after the line number are those of the JSON library and the standard library;
  // "map::at" and the vector range message are libstdc++ wording and change with the library.
  // "map::at" stands for camera indices that do not run from 0 without a gap: indices 0 and 2 make
  // two entries, and the lookup of 1 fails.
  const Case cases[] = {
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
           "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"time": 1, "sensor": {"type": "gyro)",
       "[json.exception.parse_error.101] parse error at line 1, column 37: syntax error while "
       "parsing value - invalid string: missing closing quote; last read: '\"gyro'"},
      {"{} {}", "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error "
                "while parsing value - unexpected '{'; expected end of input"},
      {R"({"time": "1", "sensor": {"type": "gyroscope", "values": [1, 2, 3]}})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"time": true, "sensor": {"type": "gyroscope", "values": [1, 2, 3]}})",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {R"({"time": 1, "sensor": {"type": 5, "values": [1, 2, 3]}})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"time": 1, "sensor": {"type": "gyroscope", "values": {"x": 1}}})",
       "[json.exception.type_error.302] type must be array, but is object"},
      {R"({"time": 1, "sensor": {"type": "gyroscope", "values": [1, null, 3]}})",
       "[json.exception.type_error.302] type must be number, but is null"},
      {R"({"time": 1, "sensor": {"type": "accelerometer", "values": [1, 2]}})",
       "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)"},
      {R"({"time": 1, "sensor": {"type": "gyroscope"}})", "\"sensor\" has no member \"values\""},
      {R"({"time": 1, "frames": [{"cameraInd": 0}, {"cameraInd": 2}]})", "map::at"},
      {R"({"time": 1, "frames": [{"cameraInd": -1}]})", "map::at"},
      {R"({"time": 1, "frames": [{}]})",
       "[json.exception.type_error.302] type must be number, but is null"},
      {R"({"time": 1, "frames": [null]})",
       "[json.exception.type_error.302] type must be number, but is null"},
      {R"({"time": 1, "frames": ["camera"]})",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
      {R"({"time": 1, "frames": [{"cameraInd": 0, "cameraParameters": [1]}]})",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
      {R"({"time": 1, "frames": [{"cameraInd": 0, "missingBitmap": "yes"}]})",
       "[json.exception.type_error.302] type must be boolean, but is string"},
      {R"({"time": 1, "frames": [{"cameraInd": "0"}]})",
       "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"time": 1, "number": [], "frames": [{"cameraInd": 0}]})",
       "[json.exception.type_error.302] type must be number, but is array"},
      {R"({"time": 1, "frames": [{"cameraInd": 1e300}]})", "1e+300 does not fit a 32-bit integer"},
      {R"({"time": 1, "pose": {"position": {"x": 1, "y": 2},)"
       R"( "orientation": {"w": 1, "x": 0, "y": 0, "z": 0}}})",
       "\"position\" has no member \"z\""},
      {R"({"time": 1, "groundTruth": {"position": {"x": 1, "y": 2, "z": 3},)"
       R"( "orientation": {"x": 0, "y": 0, "z": 0}}})",
       "\"orientation\" has no member \"w\""},
      {R"({"time": 1, "groundTruth": {"position": {}, "orientation": 5}})",
       "[json.exception.type_error.305] cannot use operator[] with a string argument with number"},
      {std::string(100000, '[') + std::string(100000, ']'),
       "the line is nested deeper than 64 levels."},
  };
  Recorder r;
  for (const Case& c : cases) {
    const Calls calls = r.read(good + "\n" + good + "\n" + c.line + "\n" + good);
    // Lines before the failure have been delivered.
    EXPECT_EQ(calls, (Calls{"{ 1, 1, 2, 3 } gyroscope", "{ 1, 1, 2, 3 } gyroscope",
                            "Quorlis ERROR: data.jsonl line 3: " + c.error}))
        << c.line.substr(0, 80);
  }
  // Two newlines at the end make an empty last line.
  EXPECT_EQ(r.read(good + "\n\n").back().rfind(
                "Quorlis ERROR: data.jsonl line 2: [json.exception.parse_error.101]", 0),
            0u);
}

// The reader's own range errors, such as too few sensor values, are reworded with the line number.
// An exception of the same type from a callback must keep its type and text, so the callback has
// to run outside the code that does the rewording.
TEST(JsonlReader, CallbackErrorsPassUnchanged) {
  JsonlReader reader;
  reader.onGyroscope = [](double, double, double, double) {
    throw std::out_of_range("from the callback");
  };
  std::istringstream stream(R"({"time": 1, "sensor": {"type": "gyroscope", "values": [1, 2, 3]}})");
  EXPECT_EQ(errorOf<std::out_of_range>([&] { reader.read(stream, ""); }), "from the callback");
}

TEST(JsonlReader, MissingFile) {
  JsonlReader reader;
  test_support::TemporaryDirectory dir;
  EXPECT_EQ(errorOf([&] { reader.read(dir / "data.jsonl", ""); }),
            "Quorlis ERROR: data.jsonl file not found");
  // The line holds only a time, so it reads without error even though no callback is set.
  const std::string path = dir.write("data.jsonl", "{\"time\": 1}\n");
  EXPECT_EQ(errorOf([&] { reader.read(path, ""); }), "(no error)");
}

}  // namespace
