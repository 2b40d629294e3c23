#include "util/errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace util {
namespace {

constexpr std::size_t kMessageBufferSize = 256;

}  // namespace

std::string formatMessageV(const char* format, va_list arguments) {
  char buffer[kMessageBufferSize];
  std::vsnprintf(buffer, sizeof(buffer), format, arguments);
  return buffer;
}

std::string formatMessage(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string message = formatMessageV(format, arguments);
  va_end(arguments);
  return message;
}

void fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string message = formatMessageV(format, arguments);
  va_end(arguments);
  throw std::runtime_error("Quorlis error: " + message);
}

void failConsistencyCheck(int id) { fail("x:%d", id); }

void abortOnAssertion(const char* expression, const char* function, const char* file, long line) {
  std::cerr << "***** Assertion (" << expression << ") failed in " << function << ":\n"
            << file << ':' << line << ":" << std::endl;
  std::abort();
}

}  // namespace util
