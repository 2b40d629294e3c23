#ifndef QUORLIS_UTIL_ERRORS_H
#define QUORLIS_UTIL_ERRORS_H

#include <cstdarg>
#include <string>

namespace util {

// printf-style formatting into the fixed 256-byte message buffer used for every engine message;
// longer texts are cut.
std::string formatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for an argument list, for functions that format their own variadic arguments.
std::string formatMessageV(const char* format, va_list arguments)
    __attribute__((format(printf, 1, 0)));

// Throws std::runtime_error with "Quorlis error: " followed by the formatted text.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Internal consistency checks. Each check has its own fixed id, written as a number at the call
// site, so that a failure names its check whatever edits happen around it. A failure throws
// std::runtime_error "Quorlis error: x:<id>".
[[noreturn]] void failConsistencyCheck(int id);

inline void checkConsistency(bool holds, int id) {
  if (!holds) failConsistencyCheck(id);
}

// Fatal checks of code that cannot go on after a broken invariant (the calibration tool's
// assertions): writes "***** Assertion (<expression>) failed in <function>:\n<file>:<line>:\n" to
// standard error, flushes it and aborts the process.
[[noreturn]] void abortOnAssertion(const char* expression, const char* function, const char* file,
                                   long line);

}  // namespace util

#endif
