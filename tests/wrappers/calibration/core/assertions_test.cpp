/*
 * Runs the assertion handler, directly and through RIGCAL_ASSERT, in child processes and matches
 * what they write to stderr before they die.
 */
#include "wrappers/calibration/core/assertions.h"

#include <gtest/gtest.h>

namespace rigcal {
namespace {

class AssertionDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for the child instead of continuing after a
  // bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AssertionDeathTest, HandlerWritesTwoLinesAndAborts) {
  EXPECT_DEATH(
      abortOnAssertion("width > 0 && height > 0", "void rigcal::CamCalibState::initCamIntrinsics()",
                       "src/cam_calib_state.cpp", 117),
      "^\\*\\*\\*\\*\\* Assertion \\(width > 0 && height > 0\\) failed in void "
      "rigcal::CamCalibState::initCamIntrinsics\\(\\):\nsrc/cam_calib_state.cpp:117:\n$");
}

int checkedHalf(int value) {
  RIGCAL_ASSERT(value % 2 == 0);
  return value / 2;
}

TEST_F(AssertionDeathTest, CheckNamesConditionFunctionAndPosition) {
  EXPECT_EQ(checkedHalf(8), 4);
  // The loose parts of the pattern admit the compiler's text for the unnamed namespace, any
  // directory prefix and a moving line number.
  EXPECT_DEATH(checkedHalf(3),
               "^\\*\\*\\*\\*\\* Assertion \\(value % 2 == 0\\) failed in int "
               "rigcal::.*checkedHalf\\(int\\):\n[^\n]*assertions_test\\.cpp:[0-9]+:\n$");
}

}  // namespace
}  // namespace rigcal
