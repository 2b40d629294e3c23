#ifndef QUORLIS_TESTS_SUPPORT_ERROR_TEXT_H
#define QUORLIS_TESTS_SUPPORT_ERROR_TEXT_H

#include <exception>
#include <functional>
#include <string>

namespace test_support {

// The what() of the exception of type `Exception` that `run` throws, or "(no error)". Other
// exceptions pass through and fail the test.
template <class Exception = std::exception>
std::string errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const Exception& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace test_support

#endif
