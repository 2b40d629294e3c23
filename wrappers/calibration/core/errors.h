#ifndef QUORLIS_WRAPPERS_CALIBRATION_CORE_ERRORS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CORE_ERRORS_H

// Errors of the calibration tool meant for its user.

#include <exception>
#include <string>

namespace rigcal {

// Throws std::runtime_error whose message is "Quorlis ERROR: " followed by the text formatted
// printf-style into the 256-byte message buffer (so at most 255 characters of it). Outside text
// goes in as an argument of a fixed format, never as the format.
[[noreturn]] void throwCalibrationError(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// The text of a caught error without a leading "Quorlis error: " or "Quorlis ERROR: ", for an
// error that passes it on with its own prefix and context.
std::string errorReason(const std::exception& error);

}  // namespace rigcal

#endif
