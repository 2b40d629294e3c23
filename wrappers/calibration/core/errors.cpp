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

}  // namespace rigcal
