/*
 * Formats the plug-in's printf-style messages through one helper, then throws them as
 * std::runtime_error or writes them to standard error; the check on configuration numbers reports
 * through the throwing path.
 */
#include "wrappers/oak/errors.h"

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "util/errors.h"

namespace quorlis {
namespace daiPlugin {

void throwPluginError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string text = util::formatMessageV(format, arguments);
  // The text is already held in a string, so the argument list can be closed before the throw
  // leaves the function.
  va_end(arguments);
  throw std::runtime_error("Quorlis ERROR: " + text);
}

std::int32_t requireNonNegative(std::int32_t value, const char* field) {
  if (value < 0) throwPluginError("%s %d must not be negative", field, value);
  return value;
}

void warnPlugin(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string line = "Quorlis WARN: " + util::formatMessageV(format, arguments);
  va_end(arguments);
  std::fputs(line.c_str(), stderr);
}

}  // namespace daiPlugin
}  // namespace quorlis
