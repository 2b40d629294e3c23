#ifndef QUORLIS_REPLAY_INPUT_JSON_VALUES_H
#define QUORLIS_REPLAY_INPUT_JSON_VALUES_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace odometry {

// Largest image side and image size accepted from a recording (data.jsonl, raw video metadata,
// PNG headers): checked before anything is allocated for an image.
constexpr std::int64_t kMaxImageSide = 32768;
constexpr std::int64_t kMaxImageBytes = std::int64_t{1} << 30;

// Parses one line of a recording without raising on bad syntax or on nesting deeper than the
// documents of a recording ever have: false when the line does not parse.
bool parseJsonLine(const std::string& line, nlohmann::json& value);

// The member `key` of `object` as an int32: a number (a floating-point value truncated towards
// zero) or a boolean. A number outside the int32 range raises "Quorlis error: ..." naming the key;
// a missing member or one of another kind raises the JSON library's error.
std::int32_t intMember(const nlohmann::json& object, const char* key);

}  // namespace odometry

#endif
