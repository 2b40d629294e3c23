/*
 * Builds the JSON lines for sensor samples, poses and camera rays and writes them to the event
 * file. A record method copies its arguments into a lambda and gives it to events_.post together
 * with a kind name; the lambda fills a document and passes it to writeLine. Most documents are
 * members of templates_ that are reused from line to line, so a fill has to overwrite or remove
 * whatever the previous line left behind. Template contents are touched only inside posted
 * lambdas, and the lambdas hold `this`, so this object must outlive the work it has posted.
 */
#include "recorder/internal/sensor_lines.h"

#include <utility>

#include "recorder/internal/event_file.h"
#include "recorder/internal/recording_lines.h"

namespace recorder {
namespace {

using nlohmann::json;

// The camera index written for VPS data given without one (a negative index).
constexpr int kDefaultVpsCameraIndex = 0;

// These overloads let recordVps handle both ray types: the type of the entry's point picks the
// array layout.
json pointJson(const quorlis::Vector3d& point) { return vectorJson(point); }

// Array order is latitude, longitude, altitude, which is the order the "latLonAlt" key names.
json pointJson(const quorlis::WgsCoordinates& point) {
  return json::array({point.latitude, point.longitude, point.altitude});
}

}  // namespace

// Has to run inside a posted lambda, because it changes a shared template and writes to the event
// stream. It overwrites all three values and the time, so nothing of the previous sample remains.
void SensorLines::writeVectorLine(json& line, double time, const quorlis::Vector3d& value) {
  line["time"] = time;
  json& values = line["sensor"]["values"];
  values[0] = value.x;
  values[1] = value.y;
  values[2] = value.z;
  writeLine(events_.stream(), line);
}

void SensorLines::recordAcc(double time, const quorlis::Vector3d& value) {
  events_.post("accelerometer",
               [this, time, value] { writeVectorLine(templates_.accelerometer, time, value); });
}

void SensorLines::recordGyro(double time, const quorlis::Vector3d& value) {
  events_.post("gyroscope",
               [this, time, value] { writeVectorLine(templates_.gyroscope, time, value); });
}

void SensorLines::recordMagnetometer(double time, const quorlis::Vector3d& value) {
  events_.post("magnetometer",
               [this, time, value] { writeVectorLine(templates_.magnetometer, time, value); });
}

void SensorLines::recordWorldMagneticField(double time, const quorlis::Vector3d& value) {
  events_.post("worldMagneticField", [this, time, value] {
    json& line = templates_.worldMagneticField;
    line["time"] = time;
    line["worldMagneticField"]["vector"] = vectorJson(value);
    writeLine(events_.stream(), line);
  });
}

void SensorLines::recordBarometer(double time, double pressure, bool hasTemperature,
                                  double temperature) {
  events_.post("barometer", [this, time, pressure, hasTemperature, temperature] {
    // Two templates keep the optional key apart. With a single one, a sample without temperature
    // would repeat the temperature of an earlier line.
    json& line = hasTemperature ? templates_.barometerWithTemperature : templates_.barometer;
    line["time"] = time;
    line["barometer"]["pressureHectopascals"] = pressure;
    if (hasTemperature) line["barometer"]["temperatureKelvins"] = temperature;
    writeLine(events_.stream(), line);
  });
}

// The lambda keeps the `line` pointer, not a copy of the document, so it must point to something
// that lives until the lambda has run; the callers here pass members of templates_. Float readings
// arrive widened to double, so an altitude of 0.1f is stored as about 0.10000000149.
void SensorLines::recordSingleValue(const char* kind, json* line, double time, double value) {
  events_.post(kind, [this, line, time, value] {
    (*line)["time"] = time;
    (*line)["sensor"]["values"][0] = value;
    writeLine(events_.stream(), *line);
  });
}

void SensorLines::recordAltitude(double time, float altitude) {
  recordSingleValue("altitude", &templates_.altitude, time, altitude);
}

void SensorLines::recordHeading(double time, float heading) {
  recordSingleValue("heading", &templates_.heading, time, heading);
}

void SensorLines::recordSpeed(double time, double speed, double variance) {
  events_.post("speed", [this, time, speed, variance] {
    json& line = templates_.speed;
    line["time"] = time;
    line["sensor"]["values"][0] = speed;
    // The variance is a field beside the values array, not a second element of it.
    line["sensor"]["variance"] = variance;
    writeLine(events_.stream(), line);
  });
}

void SensorLines::recordExternalVelocity(double time, const quorlis::Vector3d& velocity,
                                         const quorlis::Matrix3d& covariance) {
  events_.post("externalVelocity", [this, time, velocity, covariance] {
    json& line = templates_.externalVelocity;
    line["time"] = time;
    line["externalVelocity"]["velocity"] = xyzJson(velocity);
    line["externalVelocity"]["velocityCovariance"] = matrixJson(covariance);
    writeLine(events_.stream(), line);
  });
}

void SensorLines::recordExternalPose(const quorlis::Pose& pose,
                                     const quorlis::Matrix3d& positionCovariance,
                                     double orientationVariance) {
  events_.post("externalPose", [this, pose, positionCovariance, orientationVariance] {
    // This template holds only the inner object. The outer object with the time is built anew for
    // each line and takes a copy of the body.
    json& body = templates_.externalPoseBody;
    body["position"] = xyzJson(pose.position);
    body["orientation"] = quaternionJson(pose.orientation);
    body["positionCovariance"] = matrixJson(positionCovariance);
    body["orientationVariance"] = orientationVariance;
    writeLine(events_.stream(), json{{"time", pose.time}, {"externalPose", body}});
  });
}

// The line is built from scratch by globalPoseLine inside the lambda, so no template state is
// involved. It is posted under the same "pose" kind as recordPose and recordGpsPose.
void SensorLines::recordGlobalPose(const quorlis::GlobalPoseInput& input) {
  events_.post("pose", [this, input] {
    writeLine(events_.stream(), globalPoseLine(input.time, static_cast<int>(input.kind),
                                               input.coordinates, input.positionCovariance,
                                               input.orientation, input.orientationVariance));
  });
}

// Converts the rays on the calling thread, so the lambda carries finished JSON arrays and the
// caller's vector may change afterwards. `line` and `pointsKey` are kept as bare pointers and must
// stay valid until the lambda runs; the callers pass a template member and a string literal.
template <typename Ray>
void SensorLines::recordVps(const std::vector<Ray>& rays, int cameraIndex, double time, json* line,
                            const char* pointsKey) {
  json rayList = json::array();
  json points = json::array();
  json variances = json::array();
  // A variance of exactly -1 counts as not given. Variances {-1, -1} leave the key out, while {-1,
  // 0.5} writes the whole array with the -1 in it, so that entries still match the rays by index.
  bool hasVariances = false;
  for (const Ray& entry : rays) {
    rayList.push_back(vectorJson(entry.ray));
    points.push_back(pointJson(entry.point));
    variances.push_back(entry.variance);
    if (entry.variance != -1.0) hasVariances = true;  // NaN too
  }
  // Any negative index becomes 0, so -1 is written as 0 while 2 stays 2.
  const int camera = cameraIndex < 0 ? kDefaultVpsCameraIndex : cameraIndex;
  events_.post("vps",
               [this, line, pointsKey, rayList = std::move(rayList), points = std::move(points),
                variances = std::move(variances), hasVariances, camera, time] {
                 (*line)["time"] = time;
                 json& vps = (*line)["vps"];
                 vps["cameraInd"] = camera;
                 vps["rays"] = rayList;
                 // Each key has its own template, so a line cannot carry "points" and "latLonAlt"
                 // together.
                 vps[pointsKey] = points;
                 if (hasVariances) {
                   vps["variances"] = variances;
                 } else {
                   // The template may still hold the variances of an earlier call, which would
                   // then be attributed to these rays. Erasing a key that is absent does nothing.
                   vps.erase("variances");
                 }
                 writeLine(events_.stream(), *line);
               });
}

void SensorLines::recordFrameCameraRaysTo3D(const std::vector<quorlis::CameraRayTo3D>& rays,
                                            int cameraIndex, double time) {
  recordVps(rays, cameraIndex, time, &templates_.vpsPoints, "points");
}

void SensorLines::recordFrameCameraRaysToWgs(const std::vector<quorlis::CameraRayToWgs>& rays,
                                             int cameraIndex, double time) {
  recordVps(rays, cameraIndex, time, &templates_.vpsLatLonAlt, "latLonAlt");
}

void SensorLines::recordPose(const std::string& name, const quorlis::Pose& pose) {
  events_.post("pose", [this, name, pose] {
    json& line = templates_.namedPose;
    // The line's time is the pose's own time; there is no separate time argument as in
    // recordGpsPose.
    line["time"] = pose.time;
    json& body = line["pose"];
    body["name"] = name;
    body["position"] = xyzJson(pose.position);
    body["orientation"] = quaternionJson(pose.orientation);
    writeLine(events_.stream(), line);
  });
}

void SensorLines::recordGpsPose(const std::string& name, double time,
                                const quorlis::WgsCoordinates& coordinates,
                                const quorlis::Quaternion& orientation) {
  // Name, coordinates and orientation are captured by value, since the caller's references may be
  // gone when the lambda runs.
  events_.post("pose", [this, name, time, coordinates, orientation] {
    json& line = templates_.gpsPose;
    line["time"] = time;
    json& body = line["pose"];
    body["name"] = name;
    body["latitude"] = coordinates.latitude;
    body["longitude"] = coordinates.longitude;
    body["altitude"] = coordinates.altitude;
    body["enuOrientation"] = quaternionJson(orientation);
    writeLine(events_.stream(), line);
  });
}

}  // namespace recorder
