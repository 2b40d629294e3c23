#ifndef QUORLIS_API_OUTPUT_JSON_H
#define QUORLIS_API_OUTPUT_JSON_H

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/output.h"
#include "quorlis/types.h"

// The JSON form of an output: objects with sorted keys, doubles in the library's shortest
// round-trip form (0.0, 1e-05, null for NaN and infinities), serialised without whitespace.
namespace api {

// {"x", "y", "z"}.
nlohmann::json vector3ToJson(const quorlis::Vector3d& vector);
// {"w", "x", "y", "z"}.
nlohmann::json quaternionToJson(const quorlis::Quaternion& quaternion);
// [[row 0], [row 1], [row 2]].
nlohmann::json matrix3ToJson(const quorlis::Matrix3d& matrix);

// "INIT", "TRACKING" or "LOST_TRACKING", as the JSON form writes the status.
const char* trackingStatusName(quorlis::TrackingStatus status);

// The text of InternalAPI::Output::asJson.
std::string outputToJson(const InternalAPI::Output& output);

}  // namespace api

#endif
