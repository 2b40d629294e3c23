/*
 * Extracts gyroscope, accelerometer, frame and pose data from JSON lines and hands it to the
 * reader's callbacks. The path overload of `read` opens the file and passes it to the stream
 * overload, which has `readLine` turn each text line into a `LineContent` and then calls the
 * callbacks from it. `readLine` picks `readSensor` or `readFrames` by the keys present and then
 * looks for poses. The small helpers at the top look up members and convert values, throwing on a
 * wrong type, so a line is checked in full before its first callback runs.
 */
#include "wrappers/calibration/datasets/jsonl_reader.h"

#include <cmath>
#include <cstddef>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "util/document_reading.h"
#include "wrappers/calibration/core/errors.h"

namespace quorlis {
namespace calibration {
namespace {

using nlohmann::json;
using FrameParameters = JsonlReader::FrameParameters;
using Pose = JsonlReader::Pose;

constexpr int kSampleAxes = 3;

// What one line holds for the callbacks, extracted before any of them is called, so that errors
// of the line's content can name the line while the callbacks' own errors pass unchanged.
struct LineContent {
  enum class Sensor { kNone, kGyroscope, kAccelerometer };
  Sensor sensor = Sensor::kNone;
  double sensorTime = 0;
  double values[kSampleAxes] = {0, 0, 0};
  // Set by `readFrames` even when the line lists no entry, so `frames` can still be empty.
  bool hasFrames = false;
  std::vector<FrameParameters> frames;
  std::vector<Pose> poses;
};

// Creates the JSON library's own exception class, so these failures read like the ones the library
// throws itself. The null pointer means no JSON element is attached as context.
[[noreturn]] void typeError(int id, const std::string& text) {
  throw json::type_error::create(id, text, static_cast<const json*>(nullptr));
}

[[noreturn]] void wrongType(const char* expected, const json& value) {
  typeError(302, std::string("type must be ") + expected + ", but is " + value.type_name());
}

// Member `key` of an object, null when absent. A value that is neither an object nor null has
// no members to look up: the JSON library's error 305.
const json& memberOrNull(const json& object, const char* key) {
  // Static because callers keep the returned reference; a local null would dangle after the
  // return.
  static const json null;
  if (object.is_null()) return null;
  if (!object.is_object()) {
    typeError(305, std::string("cannot use operator[] with a string argument with ") +
                       object.type_name());
  }
  const auto member = object.find(key);
  return member == object.end() ? null : *member;
}

// Member `key` that the line must have.
const json& requiredMember(const json& object, const char* objectName, const char* key) {
  const json& member = memberOrNull(object, key);
  // `memberOrNull` gives null both for an absent key and for a written null. The second test
  // separates them: without "w" the error names the missing member, while "w": null passes through
  // here and fails in the caller's type check.
  if (member.is_null() && !(object.is_object() && object.contains(key))) {
    rigcal::throwCalibrationError("\"%s\" has no member \"%s\"", objectName, key);
  }
  return member;
}

// A signed, unsigned or floating-point number; not a boolean.
double readNumber(const json& value) {
  if (!value.is_number()) wrongType("number", value);
  return value.get<double>();
}

// A boolean (0 or 1), an integer converted to 32 bits, or a floating-point number truncated
// toward zero, which must fit 32 bits.
std::int32_t readInteger(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return static_cast<std::int32_t>(value.get<std::int64_t>());
  if (!value.is_number()) wrongType("number", value);
  const double truncated = std::trunc(value.get<double>());
  // The test is negated so that a NaN fails it as well. Truncation comes first: 2147483647.9
  // becomes 2147483647 and fits, 2147483648.0 does not.
  if (!(truncated >= INT32_MIN && truncated <= INT32_MAX)) {
    rigcal::throwCalibrationError("%g does not fit a 32-bit integer", value.get<double>());
  }
  return static_cast<std::int32_t>(truncated);
}

// A written null counts as absent and gives the fallback; a string or boolean still throws.
double readNumberOr(const json& object, const char* key, double fallback) {
  const json& member = memberOrNull(object, key);
  return member.is_null() ? fallback : readNumber(member);
}

// Needs "time" in `line` and "type" in `sensor`, since `operator[]` on a const object requires an
// existing key; `readLine` tests both before calling.
void readSensor(const json& line, const json& sensor, LineContent& content) {
  // Read before the type is looked at, so a non-numeric time is an error even for a sensor type
  // that is ignored.
  const double time = readNumber(line["time"]);
  const json& type = sensor["type"];
  if (!type.is_string()) wrongType("string", type);
  const std::string& name = type.get_ref<const std::string&>();
  if (name == "gyroscope") {
    content.sensor = LineContent::Sensor::kGyroscope;
  } else if (name == "accelerometer") {
    content.sensor = LineContent::Sensor::kAccelerometer;
  } else {
    // `sensor` stays `kNone`, so no callback runs and "values" is not required.
    return;
  }
  content.sensorTime = time;
  const json& values = requiredMember(sensor, "sensor", "values");
  if (!values.is_array()) wrongType("array", values);
  const json::array_t& array = values.get_ref<const json::array_t&>();
  // `at` throws when there are fewer than three elements; further elements are ignored.
  for (int i = 0; i < kSampleAxes; ++i) content.values[i] = readNumber(array.at(i));
}

FrameParameters readFrameEntry(const json& line, const json& entry, double time) {
  FrameParameters frame;
  const json& parameters = memberOrNull(entry, "cameraParameters");
  if (!parameters.is_null()) {
    frame.focalLengthX = readNumberOr(parameters, "focalLengthX", -1.0);
    frame.focalLengthY = readNumberOr(parameters, "focalLengthY", -1.0);
    frame.principalPointX = readNumberOr(parameters, "principalPointX", -1.0);
    frame.principalPointY = readNumberOr(parameters, "principalPointY", -1.0);
    // One missing or non-positive value replaces both. With "focalLengthX" 500, no "focalLengthY"
    // and "focalLength" 480, both become 480; without "focalLength" they stay 500 and -1.
    if (!(frame.focalLengthX > 0 && frame.focalLengthY > 0)) {
      const json& focalLength = memberOrNull(parameters, "focalLength");
      if (!focalLength.is_null()) {
        frame.focalLengthX = frame.focalLengthY = readNumber(focalLength);
      }
    }
  }
  // Has no fallback: an absent index arrives as null and throws a type error. A null entry gets
  // this far too and fails here.
  frame.cameraInd = readInteger(memberOrNull(entry, "cameraInd"));
  const json& number = memberOrNull(line, "number");
  frame.number = number.is_null() ? -1 : readInteger(number);
  const json& missingBitmap = memberOrNull(entry, "missingBitmap");
  if (!missingBitmap.is_null()) {
    if (!missingBitmap.is_boolean()) wrongType("boolean", missingBitmap);
    frame.hasBitmap = !missingBitmap.get<bool>();
  }
  frame.time = time;
  return frame;
}

void readFrames(const json& line, LineContent& content) {
  content.hasFrames = true;
  const double time = readNumber(line["time"]);
  // Sorts the entries by camera index, whatever their order in the file. `emplace` keeps the first
  // entry when an index occurs twice.
  std::map<int, FrameParameters> byCamera;
  // An array gives its elements, an object its values, any other value itself, null nothing.
  for (const json& entry : line["frames"]) {
    const FrameParameters frame = readFrameEntry(line, entry, time);
    byCamera.emplace(frame.cameraInd, frame);
  }
  for (std::size_t i = 0; i < byCamera.size(); ++i) {
    // Position i must hold camera i, so a gap throws: indices 0 and 2 give size 2, and `at(1)`
    // finds nothing.
    content.frames.push_back(byCamera.at(static_cast<int>(i)));
  }
}

void readPose(const json& line, const json& object, LineContent& content) {
  const json& orientation = object["orientation"];
  const json& position = object["position"];
  Pose pose;
  pose.time = readNumber(line["time"]);
  const char* const quaternionMembers[] = {"w", "x", "y", "z"};
  for (int i = 0; i < 4; ++i) {
    pose.orientation[i] =
        readNumber(requiredMember(orientation, "orientation", quaternionMembers[i]));
  }
  const char* const axes[] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    pose.position[i] = readNumber(requiredMember(position, "position", axes[i]));
  }
  // A line with both a "groundTruth" and a "pose" object adds two poses with the same time.
  content.poses.push_back(pose);
}

LineContent readLine(const std::string& text, const std::string& poseName, bool wantFrames,
                     bool wantPoses) {
  LineContent content;
  std::istringstream stream(text);
  const json line = util::readJson(stream, "the line", util::JsonExtent::kWholeText);
  // Valid JSON that is not an object, or that has no "time", gives empty content instead of an
  // error. The readers below rely on "time" being present.
  if (!line.is_object() || !line.contains("time")) return content;

  const auto sensor = line.find("sensor");
  // `contains` is false on a non-object, so a "sensor" that is no object or has no "type" falls
  // through to the frames test.
  if (sensor != line.end() && sensor->contains("type")) {
    readSensor(line, *sensor, content);
  } else if (line.contains("frames")) {
    if (!wantFrames) return content;
    readFrames(line, content);
  }

  if (!wantPoses) return content;
  for (const char* key : {"groundTruth", "pose"}) {
    const auto object = line.find(key);
    if (object == line.end()) continue;
    if (std::string(key) == "pose" && !poseName.empty()) {
      // Compared as JSON values, so a "name" that is a number is simply unequal and does not
      // throw.
      const bool named = object->is_object() && object->contains("name") &&
                         (*object)["name"] == json(poseName);
      if (!named) continue;
    }
    if (object->is_object() && object->contains("position") && object->contains("orientation")) {
      readPose(line, *object, content);
    }
  }
  return content;
}

}  // namespace

void JsonlReader::read(const std::string& path, const std::string& poseName) {
  std::ifstream file(path, std::ios::binary);
  if (!file) rigcal::throwCalibrationError("data.jsonl file not found");
  read(file, poseName);
}

void JsonlReader::read(std::istream& stream, const std::string& poseName) {
  std::string text;
  std::size_t lineNumber = 0;
  while (std::getline(stream, text)) {
    ++lineNumber;
    LineContent content;
    try {
      // The two flags make `readLine` leave frames and poses empty when their callback is not set,
      // which is why the calls to `onFrames` and `onPose` below need no test. Sensor samples are
      // extracted and checked regardless, so a malformed one is an error even without its
      // callback.
      content = readLine(text, poseName, static_cast<bool>(onFrames), static_cast<bool>(onPose));
    } catch (const std::exception& error) {
      rigcal::throwCalibrationError("data.jsonl line %zu: %s", lineNumber,
                                    rigcal::errorReason(error).c_str());
    }
    const double* v = content.values;
    if (content.sensor == LineContent::Sensor::kGyroscope && onGyroscope) {
      onGyroscope(content.sensorTime, v[0], v[1], v[2]);
    } else if (content.sensor == LineContent::Sensor::kAccelerometer && onAccelerometer) {
      onAccelerometer(content.sensorTime, v[0], v[1], v[2]);
    }
    if (content.hasFrames && !content.frames.empty()) onFrames(content.frames);
    for (const Pose& pose : content.poses) onPose(pose);
  }
}

}  // namespace calibration
}  // namespace quorlis
