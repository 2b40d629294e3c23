#ifndef QUORLIS_TESTS_SUPPORT_SHARED_DATA_H
#define QUORLIS_TESTS_SUPPORT_SHARED_DATA_H

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

// The folder of real recordings next to the project ("../shared/data" from the project root).
inline std::string sharedDataPath(const std::string& relative) {
  return std::string(QUORLIS_SHARED_DATA_DIR) + "/" + relative;
}

}  // namespace test_support

// Skips the current test, with a message naming the folder, when a shared data folder is absent.
#define QUORLIS_REQUIRE_SHARED_DATA(relative)                                       \
  do {                                                                              \
    if (!std::filesystem::exists(test_support::sharedDataPath(relative))) {         \
      GTEST_SKIP() << "shared test data " << test_support::sharedDataPath(relative) \
                   << " is not available";                                          \
    }                                                                               \
  } while (false)

#endif
