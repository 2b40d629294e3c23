/*
 * Turns the lines of a recording's data.jsonl into InputData records, one line per read(). The
 * constructor opens the file and counts the cameras; read() then clears the record, parses a line,
 * picks one branch by the keys it finds and lets the helpers fill the matching part. A line with
 * nothing to use still gives true with an empty record, and false comes when no further line can
 * be read. Unusable values leave read() as JSON exceptions or through util::fail. Members carry
 * state from line to line: the line number for messages, the image sources already looked up and
 * whether a vps pose was seen.
 */
#include "replay/input/input_jsonl.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorlis/helpers.h"
#include "recorder/color_format_names.h"
#include "replay/input/json_values.h"
#include "replay/input/lidar_scan_file.h"
#include "replay/input/recording_files.h"
#include "util/document_reading.h"
#include "util/errors.h"
#include "util/strings.h"
#include "util/files.h"

namespace odometry {
namespace {

using nlohmann::json;

// Camera indices a frames line may use.
constexpr int kMaxCameraIndex = 4;
constexpr int kCameraIndexCheck = 5101;
// Bytes per pixel of the largest depth image element (32-bit float).
constexpr std::int64_t kDepthPixelBytes = 4;

// A key that marks a line carrying a reference track of another system, with the text that
// replaces the first occurrence of the key in the kept line (empty for none). "output" lines of an
// earlier replay are kept as the previous run's outputs.
struct PassThroughKey {
  const char* key;
  const char* replacement;
};

// The order matters when a line holds several of these keys: read() takes the first match in this
// list and stops.
const std::vector<PassThroughKey>& passThroughKeys() {
  static const std::vector<PassThroughKey> keys = {
      {"groundTruth", ""}, {"ARKit", ""},    {"arengine", ""},
      {"arcore", ""},      {"realsense", ""}, {"output", "outputPrevious"},
  };
  return keys;
}

// Numbers are read from integer and floating-point JSON numbers only; other kinds raise the JSON
// library's type error.
double number(const json& value) { return value.get<double>(); }

float floatNumber(const json& value) { return static_cast<float>(number(value)); }

// A JSON null counts as absent here. Where the code tests contains() alone, a null is taken as
// given and the conversion after it raises a type error.
bool hasValue(const json& object, const char* key) {
  return object.contains(key) && !object.at(key).is_null();
}

// Fewer than three elements raise the JSON library's range error; further elements are ignored.
quorlis::Vector3d vector3(const json& array) {
  return {number(array.at(0)), number(array.at(1)), number(array.at(2))};
}

// Expects an array of rows, so rows[r][c] becomes matrix[r][c].
quorlis::Matrix3d matrix3(const json& rows) {
  quorlis::Matrix3d matrix;
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t column = 0; column < 3; ++column) {
      matrix[row][column] = number(rows.at(row).at(column));
    }
  }
  return matrix;
}

quorlis::Vector3d xyz(const json& object) {
  return {number(object.at("x")), number(object.at("y")), number(object.at("z"))};
}

quorlis::Quaternion xyzw(const json& object) {
  return {number(object.at("x")), number(object.at("y")), number(object.at("z")),
          number(object.at("w"))};
}

// Gives a reference into the JSON value without copying, valid only while that value lives.
// Anything but an array raises a type error, whereas looping over the JSON value directly would
// also accept an object or a single number.
const json::array_t& array(const json& value) { return value.get_ref<const json::array_t&>(); }

// Used for the size limit only. NONE gives 0, so an entry without an image passes that limit at
// any size; formats not listed, BGR among them, count as 3.
int bytesPerPixel(std::int32_t colorFormat) {
  switch (static_cast<quorlis::ColorFormat>(colorFormat)) {
    case quorlis::ColorFormat::NONE: return 0;
    case quorlis::ColorFormat::GRAY: return 1;
    case quorlis::ColorFormat::GRAY16: return 2;
    case quorlis::ColorFormat::RGBA:
    case quorlis::ColorFormat::BGRA: return 4;
    default: return 3;
  }
}

// Where a line comes from, for messages about its values.
struct LineSource {
  // A reference, not a copy: the path must outlive this object. read() binds it to the reader's
  // own dataFilePath_.
  const std::string& path;
  int lineNumber;
};

// An image side of a frames entry, refused outside 1 to 32768 before anything is allocated for it.
std::int32_t imageSide(const json& entry, const char* key, const LineSource& source) {
  const std::int32_t side = intMember(entry, key);
  if (side < 1 || side > kMaxImageSide) {
    util::fail("Image %s %d on line %d of %s is outside 1 to %d.", key, side, source.lineNumber,
               source.path.c_str(), static_cast<int>(kMaxImageSide));
  }
  return side;
}

void checkImageBytes(std::int32_t width, std::int32_t height, std::int64_t pixelBytes,
                     const LineSource& source) {
  // Sides still at -1 were not given and are not checked. The product is formed in 64 bits because
  // 32768 x 32768 x 4 is 2^32, too much for 32 bits. A GRAY image of 32768 x 32768 has exactly
  // 2^30 bytes and passes; with 3 bytes per pixel it is refused.
  if (width > 0 && height > 0 && std::int64_t{width} * height * pixelBytes > kMaxImageBytes) {
    util::fail("Image of %dx%d pixels on line %d of %s is larger than 2^30 bytes.", width, height,
               source.lineNumber, source.path.c_str());
  }
}

InputData::Frame readFrame(const json& entry, double lineTime, const LineSource& source,
                           int& cameraIndex) {
  // Starts from the defaults of Frame and overwrites what the entry gives. The camera index goes
  // back through the reference parameter without a range check, which is left to readFrames().
  InputData::Frame frame;
  frame.time = lineTime;
  if (hasValue(entry, "time")) frame.time = number(entry.at("time"));
  if (hasValue(entry, "cameraParameters")) {
    const json& parameters = entry.at("cameraParameters");
    // Pairs each JSON name with its destination, so that a missing or null member leaves the -1 in
    // place.
    const std::pair<const char*, double*> members[] = {
        {"focalLengthX", &frame.focalLengthX},
        {"focalLengthY", &frame.focalLengthY},
        {"principalPointX", &frame.principalPointX},
        {"principalPointY", &frame.principalPointY},
    };
    for (const auto& member : members) {
      if (hasValue(parameters, member.first)) *member.second = number(parameters.at(member.first));
    }
    // The single focalLength replaces both values as soon as one of them is not positive. With
    // focalLengthX 500, no focalLengthY and focalLength 480, both become 480.
    if ((frame.focalLengthX <= 0.0 || frame.focalLengthY <= 0.0) &&
        hasValue(parameters, "focalLength")) {
      frame.focalLengthX = frame.focalLengthY = number(parameters.at("focalLength"));
    }
  }
  cameraIndex = intMember(entry, "cameraInd");
  if (entry.contains("features")) {
    for (const json& feature : array(entry.at("features"))) {
      const json& point = feature.at("point");
      frame.features.push_back(
          {intMember(feature, "id"), floatNumber(point.at(0)), floatNumber(point.at(1))});
    }
  }
  // Read before the size check below, which needs the format's bytes per pixel.
  if (entry.contains("colorFormat")) {
    frame.colorFormat = static_cast<std::int32_t>(
        recorder::parseColorFormatName(entry.at("colorFormat").get<std::string>()));
  }
  if (entry.contains("missingBitmap")) frame.missingBitmap = entry.at("missingBitmap").get<bool>();
  // Only an explicit false refuses depth. An entry without hasDepth but with depthScale 0.001 has
  // depth; one with hasDepth true and no depthScale has none, because a positive scale is
  // required.
  const bool depthRefused = entry.contains("hasDepth") && !entry.at("hasDepth").get<bool>();
  if (!depthRefused && entry.contains("depthScale")) {
    const double depthScale = number(entry.at("depthScale"));
    if (depthScale > 0.0) {
      frame.hasDepth = true;
      frame.depthScale = depthScale;
      frame.depthNotAligned = entry.contains("aligned") && !entry.at("aligned").get<bool>();
    }
  }
  if (entry.contains("width")) frame.width = imageSide(entry, "width", source);
  if (entry.contains("height")) frame.height = imageSide(entry, "height", source);
  // Falls back to the image's own size, so width and height have to be read first. A 1280 x 720
  // entry without depth sides gets a 1280 x 720 depth size; without any sides all four stay -1.
  frame.depthWidth =
      entry.contains("depthWidth") ? imageSide(entry, "depthWidth", source) : frame.width;
  frame.depthHeight =
      entry.contains("depthHeight") ? imageSide(entry, "depthHeight", source) : frame.height;
  checkImageBytes(frame.width, frame.height, bytesPerPixel(frame.colorFormat), source);
  // The element size of the depth image is not known from the line, so the largest one is assumed.
  if (frame.hasDepth) checkImageBytes(frame.depthWidth, frame.depthHeight, kDepthPixelBytes, source);
  if (entry.contains("exposureTimeSeconds")) {
    frame.exposureTimeSeconds.set(floatNumber(entry.at("exposureTimeSeconds")));
  }
  if (entry.contains("gain")) frame.gain.set(floatNumber(entry.at("gain")));
  if (entry.contains("descriptorPath")) {
    frame.descriptorPath = entry.at("descriptorPath").get<std::string>();
    // The path is joined to the recording folder: it must not lead out of it.
    if (!frame.descriptorPath.empty() && !staysInsideFolder(frame.descriptorPath)) {
      util::fail("Descriptor path `%s` on line %d of %s leaves the recording folder.",
                 frame.descriptorPath.c_str(), source.lineNumber, source.path.c_str());
    }
  }
  return frame;
}

void readFrames(const json& line, InputData& data, const LineSource& source) {
  if (line.contains("shouldSkip") && line.at("shouldSkip").get<bool>()) data.shouldSkip = true;
  // Replaces the list as well as setting the flag, since clear() keeps the old vector and its
  // cameras would otherwise show up in this record. An empty frames array still makes a frame
  // record.
  data.frames.set({});
  std::vector<InputData::Frame>& frames = data.frames.value;
  if (!line.contains("number")) util::fail("`frames` line does not contain field `number`.");
  data.frameNumber = intMember(line, "number");
  // Fills the places of cameras that the line leaves out. Entries for cameras 0 and 2 give a list
  // of three, with this placeholder and the line's time at index 1.
  InputData::Frame missing;
  missing.time = data.time;
  for (const json& entry : array(line.at("frames"))) {
    int cameraIndex = -1;
    InputData::Frame frame = readFrame(entry, data.time, source, cameraIndex);
    // Has to come before the index is used: a negative value would turn into a huge size_t, and
    // the resize below would follow it.
    util::checkConsistency(cameraIndex >= 0 && cameraIndex <= kMaxCameraIndex, kCameraIndexCheck);
    const auto index = static_cast<std::size_t>(cameraIndex);
    // Grows only when needed, so entries may come in any camera order. A second entry for the same
    // camera replaces the first.
    if (index >= frames.size()) frames.resize(index + 1, missing);
    frames[index] = std::move(frame);
  }
}

void readSensor(const json& sensor, InputData& data) {
  // A type not handled below leaves the record with nothing but its time, yet "type" and "values"
  // have to exist for every sensor line.
  const std::string type = sensor.at("type").get<std::string>();
  const json& values = sensor.at("values");
  if (type == "gyroscope") {
    data.gyroscope.set(vector3(values));
  } else if (type == "accelerometer") {
    data.accelerometer.set(vector3(values));
  } else if (type == "magnetometer") {
    data.magnetometer.set(vector3(values));
  } else if (type == "altitude") {
    data.altitude.set(floatNumber(values.at(0)));
  } else if (type == "heading") {
    data.heading.set(floatNumber(values.at(0)));
  } else if (type == "speed") {
    InputData::Speed speed;
    speed.speed = floatNumber(values.at(0));
    // The variance stands beside "values", not inside it.
    speed.variance = sensor.contains("variance") ? floatNumber(sensor.at("variance")) : -1.0f;
    data.speed.set(speed);
  }
}

// A geodetic pose from an object with "latitude", "longitude" and "altitude".
void readGeoPose(const json& object, double time, InputData::PoseKind kind,
                 const quorlis::Matrix3d& defaultCovariance, InputData& data) {
  // Built as a fresh object and then stored whole, so nothing from an earlier pose remains. The
  // three coordinates are required; the covariance falls back to the caller's matrix.
  InputData::GeoPose pose;
  pose.time = time;
  pose.latitude = number(object.at("latitude"));
  pose.longitude = number(object.at("longitude"));
  pose.altitude = number(object.at("altitude"));
  pose.enuPositionCovariance = object.contains("enuPositionCovariance")
                                   ? matrix3(object.at("enuPositionCovariance"))
                                   : defaultCovariance;
  if (object.contains("enuOrientation")) pose.enuOrientation = xyzw(object.at("enuOrientation"));
  if (object.contains("enuOrientationVariance")) {
    pose.enuOrientationVariance = number(object.at("enuOrientationVariance"));
  }
  pose.kind = kind;
  data.geoPose.set(pose);
}

// A fix of a gps or rtkgps line: without a covariance, the accuracies give its diagonal.
void readGps(const json& gps, double time, InputData& data) {
  // Stays the identity only when the fix brings its own covariance, which readGeoPose() then uses
  // instead.
  quorlis::Matrix3d covariance = InputData::identity();
  if (!gps.contains("enuPositionCovariance")) {
    // The vertical accuracy falls back to the horizontal one, and that to 1.0. An accuracy of 5
    // alone gives 5 and 5; a verticalAccuracy of 8 alone gives 1 and 8.
    const double horizontal = gps.contains("accuracy") ? number(gps.at("accuracy")) : 1.0;
    const double vertical =
        gps.contains("verticalAccuracy") ? number(gps.at("verticalAccuracy")) : horizontal;
    covariance = quorlis::buildCovarianceMatrix(horizontal, vertical);
  }
  readGeoPose(gps, time, InputData::PoseKind::GPS, covariance, data);
}

// Position and orientation of a pose object; warns naming the pose and gives false when either is
// not an object with an "x".
bool readPosition(const json& object, const char* poseName, InputData::Pose& pose) {
  // Only "x" is tested here. With "x" present but "y" or "z" missing, xyz() raises an exception
  // instead of this warning.
  const bool validPosition = object.contains("position") && object.at("position").is_object() &&
                             hasValue(object.at("position"), "x");
  if (!validPosition) {
    std::fprintf(stderr, "Quorlis WARN: Invalid position in `%s` pose.\n", poseName);
    return false;
  }
  pose.position = xyz(object.at("position"));
  // A missing orientation is accepted and leaves the four zeros; one that is null or has no "x"
  // rejects the pose. By then the position is already written, so a caller must not use the pose
  // after false.
  if (object.contains("orientation")) {
    const json& orientation = object.at("orientation");
    if (!orientation.is_object() || !hasValue(orientation, "x")) {
      std::fprintf(stderr, "Quorlis WARN: Invalid orientation in `%s` pose.\n", poseName);
      return false;
    }
    pose.orientation = xyzw(orientation);
  }
  return true;
}

// Variances that are not given become 1.0 for the orientation and the identity for the position,
// not the zeros a new Pose starts with.
void readPoseVariances(const json& object, InputData::Pose& pose) {
  pose.orientationVariance =
      object.contains("orientationVariance") ? number(object.at("orientationVariance")) : 1.0;
  pose.positionCovariance = object.contains("positionCovariance")
                                ? matrix3(object.at("positionCovariance"))
                                : InputData::identity();
}

void readGlobalPose(const json& object, double time, InputData& data) {
  InputData::GlobalPose& pose = data.globalPose.value;
  data.globalPose.present = true;
  pose.time = time;
  const json& coordinates = object.at("coordinates");
  pose.latitude = number(coordinates.at("latitude"));
  pose.longitude = number(coordinates.at("longitude"));
  pose.altitude = number(coordinates.at("altitude"));
  // set() also switches the inner flag on again, which FilterRecordingInitTiming may have switched
  // off in this same record object. The same holds for the velocity below.
  pose.orientation.set(xyzw(object.at("orientation")));
  if (object.contains("enuPositionCovariance")) {
    pose.enuPositionCovariance = matrix3(object.at("enuPositionCovariance"));
  }
  pose.velocity.set(xyz(object.at("velocity")));
}

}  // namespace

std::unique_ptr<InputI> InputJSONL::create(const std::string& folder, const Settings& settings) {
  return std::unique_ptr<InputI>(new InputJSONL(folder, settings));
}

InputJSONL::InputJSONL(const std::string& folder, const Settings& settings)
    : folder_(folder), dataFilePath_(util::joinPath(folder, "data.jsonl")), settings_(settings) {
  stream_.open(dataFilePath_);
  if (!stream_.is_open()) util::fail("Could not open %s.", dataFilePath_.c_str());
  bool isImageFolder = false;
  // Counting stops at the first gap: with video files for cameras 0 and 2 the count is 1. Camera 2
  // is then looked up by checkImageSources() when a frame names it.
  if (!findRecordingVideoFile(folder_, 0, isImageFolder).empty()) {
    cameraCount_ = 1;
    while (!findRecordingVideoFile(folder_, cameraCount_, isImageFolder).empty()) ++cameraCount_;
  }
}

void InputJSONL::rewind() {
  // Reading to the end leaves the stream's end and failure flags set, so they are dropped along
  // with the reopening. The line number starts over to keep messages right in the next pass, while
  // the camera count and the known image sources stay valid for the same folder.
  stream_.close();
  stream_.clear();
  stream_.open(dataFilePath_);
  lineNumber_ = 0;
}

// Stops the replay early when a frame promises an image that the recording does not hold. Relies
// on lineNumber_ still being that of the line just read.
void InputJSONL::checkImageSources(const std::vector<InputData::Frame>& frames) {
  for (std::size_t camera = 0; camera < frames.size(); ++camera) {
    const InputData::Frame& frame = frames[camera];
    const auto cameraIndex = static_cast<int>(camera);
    // Needs no search when the frame declares no image, or when the camera lies in the gapless
    // range found by the constructor.
    if (frame.colorFormat == static_cast<std::int32_t>(quorlis::ColorFormat::NONE) ||
        frame.missingBitmap || cameraIndex < cameraCount_) {
      continue;
    }
    // The folder is searched once per camera and the answer kept, because this runs for every
    // frames line.
    auto known = hasImageSource_.find(cameraIndex);
    if (known == hasImageSource_.end()) {
      bool isImageFolder = false;
      known = hasImageSource_
                  .emplace(cameraIndex,
                           !findRecordingVideoFile(folder_, cameraIndex, isImageFolder).empty())
                  .first;
    }
    if (!known->second) {
      util::fail("Camera %d on line %d of %s has an image, but the recording has none of %s.",
                 cameraIndex, lineNumber_, dataFilePath_.c_str(),
                 util::nameList(recordingVideoFileNames(cameraIndex)).c_str());
    }
  }
}

std::string InputJSONL::findVideoFile(int cameraIndex, bool& isImageFolder) const {
  return findRecordingVideoFile(folder_, cameraIndex, isImageFolder);
}

bool InputJSONL::estimateFrameRate(double& fps) const {
  // Works from the path rather than from stream_, so the position of read() is not moved.
  return estimateRecordingFrameRate(dataFilePath_, fps);
}

bool InputJSONL::read(InputData& data) {
  // Done before the line is fetched, so the caller gets an empty record at the end of the stream
  // too.
  data.clear();
  if (!std::getline(stream_, line_)) return false;
  ++lineNumber_;
  // getline removes only the line feed; files with Windows line ends leave a carriage return,
  // which would otherwise end up in a kept jsonLine.
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();

  json line;
  // Covers parsing only: a parse exception costs one line, with a warning and an empty record.
  // JSON exceptions from the value readers further down are not caught here and reach the caller.
  try {
    std::istringstream text(line_);
    line = util::readJson(text, dataFilePath_, util::JsonExtent::kWholeText);
  } catch (const json::exception& error) {
    std::fprintf(stderr, "Quorlis WARN: Failed to parse JSONL input: `%s`\n", line_.c_str());
    std::fprintf(stderr, "Quorlis WARN: exception %s\n", error.what());
    return true;
  }
  if (line.is_discarded()) util::fail("Malformed JSON line: %s", line_.c_str());
  // Such lines pass as empty records with time 0. The object test comes first because the branches
  // below look up members by name.
  if (!line.is_object() || line.contains("version") || !line.contains("time")) return true;

  data.time = number(line.at("time"));
  const LineSource source{dataFilePath_, lineNumber_};
  // One branch per line, the first match winning: a line with both "sensor" and "frames" is read
  // as a sensor line. With readGlobalPose off, a globalPose line goes on to the later tests
  // instead of stopping here.
  if (settings_.readGlobalPose && line.contains("globalPose")) {
    readGlobalPose(line.at("globalPose"), data.time, data);
  } else if (line.contains("sensor")) {
    readSensor(line.at("sensor"), data);
  } else if (line.contains("barometer")) {
    const json& barometer = line.at("barometer");
    InputData::Barometer& value = data.barometer.value;
    data.barometer.present = true;
    value.pressureHectopascals = number(barometer.at("pressureHectopascals"));
    // The value is reused from line to line and clear() resets only the outer flag, so without
    // this an earlier temperature would appear to belong to this pressure.
    value.temperatureKelvins.present = false;
    if (barometer.is_object() && barometer.contains("temperatureKelvins")) {
      value.temperatureKelvins.set(number(barometer.at("temperatureKelvins")));
    }
  } else if (line.contains("frames")) {
    readFrames(line, data, source);
    // Runs after the whole line is read, since a frame's format and missingBitmap decide whether
    // an image is needed.
    checkImageSources(data.frames.value);
  } else if (line.contains("lidar")) {
    const json& lidar = line.at("lidar");
    // The line only names the scan's file; the points are loaded from there, with the line's time
    // and number passed along.
    LidarScanLine scan;
    scan.modelName = lidar.at("model").get<std::string>();
    scan.dataFile = lidar.at("dataFile").get<std::string>();
    scan.time = data.time;
    scan.lineNumber = lineNumber_;
    readLidarScanFile(folder_, scan, settings_.lidarTimeOffset, lidarWarningGiven_, data.lidar);
  } else if (line.contains("depth")) {
    // Depth images are read with their frames.
  } else if (line.contains("gps")) {
    readGps(line.at("gps"), data.time, data);
  } else if (line.contains("rtkgps")) {
    readGps(line.at("rtkgps"), data.time, data);
  } else if (line.contains("externalPose")) {
    readNamedPose("externalPose", line.at("externalPose"), data);
  } else if (line.contains("pose") && line.at("pose").is_object() &&
             line.at("pose").contains("latitude")) {
    const json& pose = line.at("pose");
    const std::string name = pose.at("name").get<std::string>();
    // Several names can stand for one kind. A name outside this table leaves the record with only
    // its time, and as the names differ, at most one entry matches.
    const std::pair<const char*, InputData::PoseKind> kinds[] = {
        {"gps", InputData::PoseKind::GPS},
        {"external", InputData::PoseKind::EXTERNAL},
        {"externalPose", InputData::PoseKind::EXTERNAL},
        {"groundTruth", InputData::PoseKind::GROUND_TRUTH},
    };
    for (const auto& kind : kinds) {
      if (name == kind.first) {
        readGeoPose(pose, data.time, kind.second, InputData::identity(), data);
      }
    }
  } else if (line.contains("pose")) {
    const json& pose = line.at("pose");
    readNamedPose(pose.at("name").get<std::string>(), pose, data);
  } else if (line.contains("trigger")) {
    const json& trigger = line.at("trigger");
    // Without a tag the trigger leaves triggerTag at the -1 set by clear(), as on a line with no
    // trigger.
    if (trigger.is_object() && trigger.contains("tag")) data.triggerTag = intMember(trigger, "tag");
  } else if (line.contains("vps")) {
    readVps(line.at("vps"), data);
  } else if (line.contains("externalVelocity")) {
    const json& velocity = line.at("externalVelocity");
    InputData::Velocity value;
    value.velocity = xyz(velocity.at("velocity"));
    value.velocityCovariance = velocity.is_object() && velocity.contains("velocityCovariance")
                                   ? matrix3(velocity.at("velocityCovariance"))
                                   : InputData::identity();
    data.externalVelocity.set(value);
  } else if (line.contains("worldMagneticField")) {
    data.worldMagneticField.set(vector3(line.at("worldMagneticField").at("vector")));
  } else {
    for (const PassThroughKey& key : passThroughKeys()) {
      if (!line.contains(key.key)) continue;
      // Copied from the raw text rather than written out from the parsed value, so the number
      // formatting and member order of the recording are kept.
      std::string kept = line_;
      if (*key.replacement != '\0') {
        // A member "output" becomes "outputPrevious", which keeps it apart from the outputs of the
        // current run.
        kept.replace(kept.find(key.key), std::char_traits<char>::length(key.key), key.replacement);
      }
      data.jsonLine.set(kept);
      break;
    }
  }
  return true;
}

void InputJSONL::readNamedPose(const std::string& name, const json& object, InputData& data) {
  // Once readVps() has met a usable vps pose setting and a pose, that source takes over and lines
  // named externalPose are ignored from then on.
  if (name == "externalPose" && vpsPoseSeen_) return;
  // With externalPoseName "tracker", a pose named "tracker" is used and one named "externalPose"
  // is dropped.
  if (name != settings_.externalPoseName) return;
  // Geodetic coordinates make it a GPS fix in geoPose, with the accuracy rules of readGps();
  // otherwise a position is needed for data.pose.
  if (object.contains("latitude")) {
    readGps(object, data.time, data);
    return;
  }
  if (!object.contains("position")) return;
  InputData::Pose pose;
  pose.time = data.time;
  readPoseVariances(object, pose);
  // Stored only when complete, so a rejected pose leaves the flag off.
  if (readPosition(object, "externalPose", pose)) data.pose.set(pose);
}

void InputJSONL::readVps(const json& vps, InputData& data) {
  data.vpsCameraInd = settings_.defaultVpsCameraIndex;
  if (vps.contains("cameraInd")) data.vpsCameraInd = intMember(vps, "cameraInd");
  const bool hasPoints = vps.contains("points");
  const bool hasLatLonAlt = vps.contains("latLonAlt");
  if (hasPoints || hasLatLonAlt) {
    std::vector<InputData::VpsEntry> entries;
    // With both lists present the entries stay empty and vpsPoints receives an empty list; a pose
    // in the same vps object is still read below.
    if (hasPoints && hasLatLonAlt) {
      std::fprintf(stderr,
                   "Quorlis WARN: vps entry may not simulatenously contain \"points\" and "
                   "\"latLonAlt\", this entry is skipped\n");
    } else {
      const json::array_t& rays = array(vps.at("rays"));
      const json::array_t& points = array(vps.at(hasPoints ? "points" : "latLonAlt"));
      // Rays and points are paired by index and the surplus is ignored: 5 rays with 4 points give
      // 4 entries.
      const std::size_t count = std::min(rays.size(), points.size());
      for (std::size_t n = 0; n < count; ++n) {
        InputData::VpsEntry entry;
        entry.ray = vector3(rays[n]);
        entry.point = vector3(points[n]);
        // If variances are given, there must be one for each pair; a shorter list raises a range
        // error.
        if (vps.contains("variances")) entry.variance = number(vps.at("variances").at(n));
        entries.push_back(entry);
      }
    }
    (hasPoints ? data.vpsPoints : data.vpsLatLonAlt).set(entries);
  }
  if (vps.contains("pose") && settings_.useVpsPose && settings_.useVpsPoseAsExternalPose) {
    // Set before the pose is examined, so even a vps pose rejected for its position turns later
    // externalPose lines off.
    vpsPoseSeen_ = true;
    const json& object = vps.at("pose");
    InputData::Pose pose;
    pose.time = data.time;
    if (readPosition(object, "pose", pose)) {
      readPoseVariances(object, pose);
      data.pose.set(pose);
    }
  }
}

}  // namespace odometry
