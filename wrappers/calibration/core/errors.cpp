/*
 * Puts the error prefix on messages for the user and takes it off again when a caught error is
 * wrapped in a new one.
 */
#include "wrappers/calibration/core/errors.h"

#include <cstdarg>
#include <stdexcept>
#include <string>

#include "util/errors.h"

namespace rigcal {

void throwCalibrationError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = util::formatMessageV(format, arguments);
  va_end(arguments);
  throw std::runtime_error("Quorlis ERROR: " + message);
}

std::string errorReason(const std::exception& error) {
  const std::string text = error.what();
  // At most one prefix goes: "Quorlis ERROR: Quorlis error: x" becomes "Quorlis error: x".
  for (const char* prefix : {"Quorlis error: ", "Quorlis ERROR: "}) {
    const std::string start(prefix);
    if (text.compare(0, start.size(), start) == 0) return text.substr(start.size());
  }
  return text;
}

}  // namespace rigcal
