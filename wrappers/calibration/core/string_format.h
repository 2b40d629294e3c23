#ifndef QUORLIS_WRAPPERS_CALIBRATION_CORE_STRING_FORMAT_H
#define QUORLIS_WRAPPERS_CALIBRATION_CORE_STRING_FORMAT_H

#include <cstdio>
#include <string>
#include <vector>

#include "wrappers/calibration/core/assertions.h"

namespace quorlis {
namespace calibration {

// printf-style formatting into a string of any length. The arguments must be what the format's
// conversions expect (numbers, C strings). A formatting error of the C library is a programming
// error and stops the process.
template <typename... Args>
std::string string_format(const std::string& format, Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(nullptr, 0, format.c_str(), args...) + 1;
  RIGCAL_ASSERT(n > 0);
  std::vector<char> buffer(static_cast<std::size_t>(n), '\0');
  std::snprintf(buffer.data(), buffer.size(), format.c_str(), args...);
#pragma GCC diagnostic pop
  return std::string(buffer.data(), buffer.size() - 1);
}

}  // namespace calibration
}  // namespace quorlis

#endif
