/*
 * Builds the JSON text of an output. outputToJson starts from the extra members, writes the
 * standard ones over them and adds the global pose if there is one. The small converters for
 * vectors, quaternions and matrices also serve the code that produces those extras, so both parts
 * share one layout.
 */
#include "api/output_json.h"

#include <nlohmann/json.hpp>

#include "util/errors.h"

namespace api {
namespace {

using nlohmann::json;

// The switch has no default, which lets compilers warn when a new enumerator is not handled; a
// value outside the enumeration reaches the failure below.
const char* statusName(quorlis::GnssVioOutputStatus status) {
  switch (status) {
    case quorlis::GnssVioOutputStatus::VIO:
      return "VIO";
    case quorlis::GnssVioOutputStatus::GNSS:
      return "GNSS";
    case quorlis::GnssVioOutputStatus::VPS:
      return "VPS";
  }
  util::fail("invalid GnssVioOutputStatus status");
}

json globalPoseToJson(const quorlis::GnssVioOutput& globalPose) {
  json result;
  result["coordinates"] = {{"latitude", globalPose.coordinates.latitude},
                           {"longitude", globalPose.coordinates.longitude},
                           {"altitude", globalPose.coordinates.altitude}};
  result["enuPositionCovariance"] = matrix3ToJson(globalPose.enuPositionCovariance);
  result["orientation"] = quaternionToJson(globalPose.orientation);
  result["status"] = statusName(globalPose.status);
  result["velocity"] = vector3ToJson(globalPose.velocity);
  result["velocityCovariance"] = matrix3ToJson(globalPose.velocityCovariance);
  return result;
}

}  // namespace

const char* trackingStatusName(quorlis::TrackingStatus status) {
  switch (status) {
    case quorlis::TrackingStatus::INIT:
      return "INIT";
    case quorlis::TrackingStatus::TRACKING:
      return "TRACKING";
    case quorlis::TrackingStatus::LOST_TRACKING:
      return "LOST_TRACKING";
  }
  util::fail("invalid tracking status");
}

json vector3ToJson(const quorlis::Vector3d& vector) {
  // A braced list made up of pairs that each start with a string becomes a JSON object.
  return {{"x", vector.x}, {"y", vector.y}, {"z", vector.z}};
}

json quaternionToJson(const quorlis::Quaternion& quaternion) {
  return {{"w", quaternion.w}, {"x", quaternion.x}, {"y", quaternion.y}, {"z", quaternion.z}};
}

json matrix3ToJson(const quorlis::Matrix3d& matrix) {
  json rows = json::array();
  // Three plain numbers become an array, unlike the pairs above.
  for (const auto& row : matrix) rows.push_back({row[0], row[1], row[2]});
  return rows;
}

std::string outputToJson(const InternalAPI::Output& output) {
  json document;
  // Parsing an empty text would throw, so it is skipped. The extras go in first because later
  // assignments win: extras of {"time":1,"focalLength":500} with a pose time of 2 end up with time
  // 2 and focalLength 500.
  if (!output.extendedJson.empty()) {
    // Strict: nothing but whitespace after the value, no comments. Only an object can be merged.
    document.update(json::parse(output.extendedJson));
  }
  document["time"] = output.pose.time;
  document["position"] = vector3ToJson(output.pose.position);
  document["orientation"] = quaternionToJson(output.pose.orientation);
  document["velocity"] = vector3ToJson(output.velocity);
  document["angularVelocity"] = vector3ToJson(output.angularVelocity);
  document["acceleration"] = vector3ToJson(output.acceleration);
  document["status"] = trackingStatusName(output.status);
  document["positionCovariance"] = matrix3ToJson(output.positionCovariance);
  document["velocityCovariance"] = matrix3ToJson(output.velocityCovariance);
  // Without a global pose this adds no key, rather than a null.
  if (output.globalPose) document["globalPose"] = globalPoseToJson(*output.globalPose);
  return document.dump();
}

// Being defined here keeps the JSON library out of output.cpp.
std::string InternalAPI::Output::asJson() const { return outputToJson(*this); }

}  // namespace api
