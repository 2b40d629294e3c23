/*
 * Builds the JSON of the event file's lines. Fixed texts are parsed once into shapes, which jobs
 * then fill in place, while small helpers turn vectors, matrices and features into JSON values.
 * Because a shape keeps what the last job left in it, the code here either replaces a value,
 * starts from a fresh copy or erases a key that no longer applies. Optional data is left out as a
 * missing key, so a reader must test for keys. writeLine puts the finished object into the stream.
 */
#include "recorder/internal/recording_lines.h"

#include "quorlis/helpers.h"
#include "recorder/color_format_names.h"
#include "util/errors.h"

namespace recorder {
namespace {

using nlohmann::json;

// Line shapes: numbers 0, names empty. Keys are kept sorted by the JSON object type, so the text
// order here is only for reading.
constexpr const char* kGyroscope = R"({"time":0,"sensor":{"type":"gyroscope","values":[0,0,0]}})";
constexpr const char* kAccelerometer =
    R"({"time":0,"sensor":{"type":"accelerometer","values":[0,0,0]}})";
constexpr const char* kBarometer = R"({"time":0,"barometer":{"pressureHectopascals":0}})";
// A shape of its own, so that a reading without temperature can't carry the temperature of an
// earlier one.
constexpr const char* kBarometerWithTemperature =
    R"({"time":0,"barometer":{"pressureHectopascals":0,"temperatureKelvins":0}})";
constexpr const char* kMagnetometer =
    R"({"time":0,"sensor":{"type":"magnetometer","values":[0,0,0]}})";
constexpr const char* kWorldMagneticField = R"({"time":0,"worldMagneticField":{"vector":[0,0,0]}})";
constexpr const char* kAltitude = R"({"time":0,"sensor":{"type":"altitude","values":[0]}})";
constexpr const char* kHeading = R"({"time":0,"sensor":{"type":"heading","values":[0]}})";
constexpr const char* kSpeed = R"({"time":0,"sensor":{"type":"speed","values":[0]}})";
constexpr const char* kVpsPoints = R"({"time":0,"vps":{"cameraInd":0,"rays":[],"points":[]}})";
constexpr const char* kVpsLatLonAlt =
    R"({"time":0,"vps":{"cameraInd":0,"rays":[],"latLonAlt":[]}})";
constexpr const char* kExternalVelocity =
    R"({"time":0,"externalVelocity":{"velocity":{"x":0,"y":0,"z":0},)"
    R"("velocityCovariance":[[0,0,0],[0,0,0],[0,0,0]]}})";
constexpr const char* kCameraParameters =
    R"({"focalLengthX":0,"focalLengthY":0,"principalPointX":0,"principalPointY":0})";
// Holds only the index. The other keys depend on the frame, and fillCameraEntry adds them to a
// copy.
constexpr const char* kCameraEntry = R"({"cameraInd":0})";
constexpr const char* kDepthEntry =
    R"({"cameraInd":0,"width":0,"height":0,"colorFormat":"","depthScale":0.0,"aligned":false,)"
    R"("features":[]})";
constexpr const char* kFramesLine = R"({"time":0,"number":0,"frames":[]})";
constexpr const char* kNamedPose =
    R"({"time":0,"pose":{"name":"","position":{"x":0,"y":0,"z":0},)"
    R"("orientation":{"w":0,"x":0,"y":0,"z":0}}})";
constexpr const char* kGpsPose =
    R"({"time":0,"pose":{"name":"","latitude":0,"longitude":0,"altitude":0,)"
    R"("enuOrientation":{"w":0,"x":0,"y":0,"z":0}}})";
constexpr const char* kExternalPoseBody =
    R"({"position":{"x":0,"y":0,"z":0},"orientation":{"w":0,"x":0,"y":0,"z":0},)"
    R"("positionCovariance":[[0,0,0],[0,0,0],[0,0,0]],"orientationVariance":-1.0})";
constexpr const char* kDroppedFrame = R"({"time":0,"droppedFrame":true})";

// Kinds of a global pose sample, as the API numbers them.
enum class PoseKind { GNSS = 0, EXTERNAL = 1, GROUND_TRUTH = 2 };

}  // namespace

// A malformed text would make json::parse throw, so a mistake in one of the literals shows up on
// construction and not at the first line of that kind.
LineTemplates::LineTemplates()
    : gyroscope(json::parse(kGyroscope)),
      accelerometer(json::parse(kAccelerometer)),
      barometer(json::parse(kBarometer)),
      barometerWithTemperature(json::parse(kBarometerWithTemperature)),
      magnetometer(json::parse(kMagnetometer)),
      worldMagneticField(json::parse(kWorldMagneticField)),
      altitude(json::parse(kAltitude)),
      heading(json::parse(kHeading)),
      speed(json::parse(kSpeed)),
      vpsPoints(json::parse(kVpsPoints)),
      vpsLatLonAlt(json::parse(kVpsLatLonAlt)),
      externalVelocity(json::parse(kExternalVelocity)),
      cameraParameters(json::parse(kCameraParameters)),
      cameraEntry(json::parse(kCameraEntry)),
      depthEntry(json::parse(kDepthEntry)),
      framesLine(json::parse(kFramesLine)),
      namedPose(json::parse(kNamedPose)),
      gpsPose(json::parse(kGpsPose)),
      externalPoseBody(json::parse(kExternalPoseBody)),
      droppedFrame(json::parse(kDroppedFrame)) {}

void writeLine(std::ostream& output, const json& line) {
  // Serialised first, so that a line that cannot be serialised leaves no partial text.
  const std::string text = line.dump();
  output << text << '\n';
  // With a file stream, flushing hands the line to the system at once, so a later crash of the
  // process doesn't lose it.
  output.flush();
}

json versionLine() {
  return json{{"sdkVersion", quorlis::getSdkVersion()}, {"version", kRecordingFormatVersion}};
}

// Built with json::array so that the result is a list whatever it holds: (1, 2, 3) becomes
// [1.0,2.0,3.0], and the position alone tells the axis.
json vectorJson(const quorlis::Vector3d& value) { return json::array({value.x, value.y, value.z}); }

json xyzJson(const quorlis::Vector3d& value) {
  // The JSON library reads a braced list as an object when each element is a pair that starts with
  // a string, which is what gives named keys here.
  return json{{"x", value.x}, {"y", value.y}, {"z", value.z}};
}

json quaternionJson(const quorlis::Quaternion& value) {
  return json{{"w", value.w}, {"x", value.x}, {"y", value.y}, {"z", value.z}};
}

json matrixJson(const quorlis::Matrix3d& value) {
  json rows = json::array();
  for (const auto& row : value) rows.push_back(json::array({row[0], row[1], row[2]}));
  return rows;
}

json globalPoseLine(double time, int kind, const quorlis::WgsCoordinates& coordinates,
                    const quorlis::Matrix3d& positionCovariance,
                    const quorlis::Quaternion& orientation, double orientationVariance) {
  const char* name = nullptr;
  // The enum's underlying type is int, so the cast is defined for any kind, and one outside 0 to 2
  // reaches the default branch.
  switch (static_cast<PoseKind>(kind)) {
    case PoseKind::GNSS:
      name = "gps";
      break;
    case PoseKind::EXTERNAL:
      name = "external";
      break;
    case PoseKind::GROUND_TRUTH:
      name = "groundTruth";
      break;
    default:
      // Must not return: name would still be null when the pose is built from it.
      util::fail("Unknown pose type %d in recording", kind);
  }
  json pose{{"name", name},
            {"latitude", coordinates.latitude},
            {"longitude", coordinates.longitude},
            {"altitude", coordinates.altitude},
            {"enuPositionCovariance", matrixJson(positionCovariance)}};
  // A NaN component is not 0, so it keeps the orientation.
  const bool allZero = orientation.x == 0.0 && orientation.y == 0.0 && orientation.z == 0.0 &&
                       orientation.w == 0.0;
  // All zeros is no rotation at all, so it stands for "not given". The identity, w = 1 and the
  // rest 0, is a real orientation and is written.
  if (!allZero) pose["enuOrientation"] = quaternionJson(orientation);
  // 0, negative values and NaN all fail this test and leave the key out.
  if (orientationVariance > 0) pose["enuOrientationVariance"] = orientationVariance;
  return json{{"time", time}, {"pose", std::move(pose)}};
}

std::string entryColorFormatName(quorlis::ColorFormat format) {
  switch (static_cast<int>(format)) {
    case static_cast<int>(quorlis::ColorFormat::RGBA):
    case static_cast<int>(quorlis::ColorFormat::BGR):
    case static_cast<int>(quorlis::ColorFormat::BGRA):
    case static_cast<int>(quorlis::ColorFormat::YUYV):
      // The recorded name therefore doesn't tell these layouts apart from plain RGB.
      return colorFormatName(quorlis::ColorFormat::RGB);
    default:
      return colorFormatName(format);
  }
}

int FrameCounters::nextCameraNumber(int cameraIndex) {
  const auto found = perCamera.find(cameraIndex);
  if (found == perCamera.end()) {
    // The map keeps the last number given, not the next one. Camera 2 stores and returns 0 here,
    // then 1 on its second call; other cameras are not affected.
    perCamera.emplace(cameraIndex, 0);
    return 0;
  }
  return ++found->second;
}

void setFramesLineHeader(json& line, int number, double time) {
  line["time"] = time;
  line["number"] = number;
  // The line object is reused, so without a new array the entries of the previous frames line
  // would be written again.
  line["frames"] = json::array();
}

void setMissingBitmap(json& entry, bool missing) {
  if (missing) {
    entry["missingBitmap"] = true;
  } else {
    // Erasing a key that isn't there does nothing, so this suits both new and reused entries. The
    // entry must already be a JSON object, or erase throws.
    entry.erase("missingBitmap");
  }
}

json featureJson(int id, float x, float y) {
  return json{{"id", id}, {"point", json::array({static_cast<double>(x), static_cast<double>(y)})}};
}

void fillCameraEntry(LineTemplates& templates, json& entry, int cameraIndex, int width,
                     int height, const api::CameraParameters* parameters,
                     quorlis::ColorFormat format, bool featuresWanted,
                     const std::vector<api::MonoFeature>& features,
                     const std::vector<api::StereoFeature>& stereoFeatures) {
  // Assigning the whole shape drops every key that an earlier frame left in the entry, which is
  // why the optional keys below need no erasing.
  entry = templates.cameraEntry;
  entry["cameraInd"] = cameraIndex;
  if (width > 0) entry["width"] = width;
  if (height > 0) entry["height"] = height;
  // Throws for a format without a name, at which point the entry has its index and size but
  // nothing further.
  if (format != quorlis::ColorFormat::NONE) entry["colorFormat"] = entryColorFormatName(format);
  setMissingBitmap(entry, format == quorlis::ColorFormat::NONE);
  if (featuresWanted) {
    json list = json::array();
    for (const api::MonoFeature& f : features) list.push_back(featureJson(f.id, f.x, f.y));
    for (const api::StereoFeature& f : stereoFeatures) {
      // A feature with id 7, first point (1, 2) and second point (3, 4) is listed at [1.0,2.0] for
      // camera 0 and at [3.0,4.0] for any other index.
      list.push_back(cameraIndex == 0 ? featureJson(f.id, f.x1, f.y1)
                                      : featureJson(f.id, f.x2, f.y2));
    }
    // Wanted but empty features give an empty list, while unwanted ones give no key, so a reader
    // can tell the two apart.
    entry["features"] = std::move(list);
  }
  // Only the x values are tested. Focal length 0 with principal point x 320 is still recorded;
  // with both at 0 the key is left out, whatever the y values are.
  if (parameters && (parameters->focalLengthX > 0 || parameters->principalPointX > 0)) {
    // Refers to the shared shape, not a copy. All four of its values are overwritten, so nothing
    // of another camera remains.
    json& p = templates.cameraParameters;
    p["focalLengthX"] = parameters->focalLengthX;
    p["focalLengthY"] = parameters->focalLengthY;
    p["principalPointX"] = parameters->principalPointX;
    p["principalPointY"] = parameters->principalPointY;
    // Copies the shape into the entry, so filling it for the next camera doesn't change this one.
    entry["cameraParameters"] = p;
  }
}

}  // namespace recorder
