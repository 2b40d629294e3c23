#include "wrappers/calibration/core/assertions.h"

#include <cstdlib>
#include <iostream>

namespace rigcal {

void abortOnAssertion(const char* expression, const char* function, const char* file, long line) {
  std::cerr << "***** Assertion (" << expression << ") failed in " << function << ":\n"
            << file << ':' << line << ":" << std::endl;
  std::abort();
}

}  // namespace rigcal
