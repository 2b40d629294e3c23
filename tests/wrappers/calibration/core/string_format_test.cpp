/*
 * Checks that string_format returns printf-style text as a std::string of exactly the needed
 * length, from an empty format to a 5002-character result.
 */
#include "wrappers/calibration/core/string_format.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace quorlis {
namespace calibration {
namespace {

TEST(StringFormat, FormatsLikePrintfIntoAStringOfAnyLength) {
  const std::string prefix = string_format("Iteration %zu/%zu. ", std::size_t{3}, std::size_t{70});
  EXPECT_EQ(prefix, "Iteration 3/70. ");
  // Counts the characters without a terminating null: 10 for the word and its blank, 4 for 3/70, 2
  // for the dot and blank.
  EXPECT_EQ(prefix.size(), 16u);
  EXPECT_EQ(string_format("no conversions"), "no conversions");
  EXPECT_EQ(string_format(""), "");
  EXPECT_EQ(string_format("ffmpeg -i '%s'", "a b.mp4"), "ffmpeg -i 'a b.mp4'");
  // No fixed buffer: long results come back whole.
  const std::string longText(5000, 'x');
  EXPECT_EQ(string_format("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace
}  // namespace calibration
}  // namespace quorlis
