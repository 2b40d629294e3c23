/*
 * Checks that failConsistencyCheck, and checkConsistency with a false condition, throw the same
 * std::runtime_error text ending in the check's id, and that a true condition throws nothing.
 */
#include "util/errors.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

using test_support::errorOf;

TEST(ConsistencyCheck, FailureNamesTheCheckById) {
  // The ids reach from zero to the largest 32-bit int.
  for (const int id : {0, 28, 652, 2147483647}) {
    const std::string message = "Quorlis error: x:" + std::to_string(id);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { util::failConsistencyCheck(id); }), message);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { util::checkConsistency(false, id); }), message);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { util::checkConsistency(true, id); }), "(no error)");
  }
}

}  // namespace
