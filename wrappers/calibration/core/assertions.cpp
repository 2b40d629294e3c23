/*
 * Hands a failed check to util::abortOnAssertion, which must not return because this function is
 * declared [[noreturn]].
 */
#include "wrappers/calibration/core/assertions.h"

#include "util/errors.h"

namespace rigcal {

void abortOnAssertion(const char* expression, const char* function, const char* file, long line) {
  util::abortOnAssertion(expression, function, file, line);
}

}  // namespace rigcal
