/*
 * Turns a line of text into a JSON value and reads range-checked 32-bit integers from JSON
 * objects. Bad syntax comes back as false, whereas an unusable number raises.
 */
#include "replay/input/json_values.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "util/document_reading.h"
#include "util/errors.h"
#include "util/strings.h"

namespace odometry {

bool parseJsonLine(const std::string& line, nlohmann::json& value) {
  std::istringstream stream(line);
  try {
    value = util::readJson(stream, "data.jsonl line", util::JsonExtent::kWholeText);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  } catch (const std::runtime_error&) {  // nested too deep
    return false;
  }
}

std::int32_t intMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json& member = object.at(key);
  if (!member.is_number()) return member.get<std::int32_t>();  // booleans; others raise
  constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
  bool inRange = false;
  // Unsigned values are tested first because the library's is_number_integer is true for them too,
  // and one above the int64 maximum would wrap to a negative in the next branch. 3000000000
  // arrives here, exceeds 2147483647 and is refused.
  if (member.is_number_unsigned()) {
    inRange = member.get<std::uint64_t>() <= static_cast<std::uint64_t>(kHighest);
  } else if (member.is_number_integer()) {
    const std::int64_t integer = member.get<std::int64_t>();
    inRange = integer >= kLowest && integer <= kHighest;
  } else {
    // Truncation towards zero keeps values just outside the bounds (-2147483648.5) in range.
    const double number = std::trunc(member.get<double>());
    inRange = number >= kLowest && number <= kHighest;  // false for NaN
  }
  if (!inRange) {
    util::fail("Value %s of `%s` is outside the integer range.",
               util::excerpt(member.dump()).c_str(), key);
  }
  // Converting an out-of-range double to an integer is undefined, so this cast relies on the check
  // above. It drops the fraction: 7.9 gives 7, -7.9 gives -7.
  return member.is_number_float() ? static_cast<std::int32_t>(member.get<double>())
                                  : static_cast<std::int32_t>(member.get<std::int64_t>());
}

}  // namespace odometry
