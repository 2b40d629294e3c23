#ifndef QUORLIS_WRAPPERS_CALIBRATION_CORE_ASSERTIONS_H
#define QUORLIS_WRAPPERS_CALIBRATION_CORE_ASSERTIONS_H

// Internal consistency checks of the calibration code. A failed check is a programming error, not
// bad input (input is validated where it enters, with exceptions): it prints where it failed and
// ends the process. The checks stay active in release builds.

namespace rigcal {

// Writes "***** Assertion (<expression>) failed in <function>:\n<file>:<line>:\n" to standard
// error, flushes it and aborts the process.
[[noreturn]] void abortOnAssertion(const char* expression, const char* function, const char* file,
                                   long line);

}  // namespace rigcal

// Checks `condition`; when it is false, stops through rigcal::abortOnAssertion with the
// condition's text, the enclosing function's full signature and the source position.
#define RIGCAL_ASSERT(condition)      \
  ((condition) ? static_cast<void>(0) \
               : ::rigcal::abortOnAssertion(#condition, __PRETTY_FUNCTION__, __FILE__, __LINE__))

#endif
