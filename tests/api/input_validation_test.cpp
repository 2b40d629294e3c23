/*
 * Checks which numbers and covariance matrices the API input checks accept and the exact text of
 * the errors for the others. The checks run inside errorOf, which turns a thrown
 * std::runtime_error into its message and a quiet return into "(no error)", so passing and failing
 * inputs are compared in the same way. The expected strings are compared almost entirely in full,
 * so a change of wording, number format or order of the checks shows up here. Composite inputs
 * carry two bad values at once to pin down which one is reported.
 */
#include "api/input_validation.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

using api::checkCovariance;
using api::checkInput;
using api::kInputMagnitudeLimit;
using test_support::errorOf;

const double kInfinity = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Gives the message for one double. The first argument of checkInput, here "addTrigger", comes
// back in parentheses at the end of the message.
std::string errorOfDouble(double value, double limit = kInputMagnitudeLimit) {
  return errorOf<std::runtime_error>([&] { checkInput("addTrigger", value, limit); });
}

// The limit itself is accepted, with either sign; only a larger magnitude fails.
TEST(InputValidation, NumbersUpToTheLimitPass) {
  EXPECT_EQ(errorOfDouble(1e20), "(no error)");
  EXPECT_EQ(errorOfDouble(-1e20), "(no error)");
  // Doubles near 1e20 lie 2^14 = 16384 apart, so the next one above the limit is
  // 100000000000000016384. It is the smallest double that must fail.
  EXPECT_EQ(errorOfDouble(std::nextafter(1e20, kInfinity)),
            "Quorlis error: Got unexpectedly large floating point input "
            "`100000000000000016384.000000` (addTrigger).");
  EXPECT_EQ(errorOfDouble(-1e21),
            "Quorlis error: Got unexpectedly large floating point input "
            "`-1000000000000000000000.000000` (addTrigger).");
}

TEST(InputValidation, NonFiniteNumbersFail) {
  // The beginning is compared on its own because the text of a NaN is not the same everywhere.
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              checkInput("addSpeed", kNan, 1e20);
            }).find("Quorlis error: Got non-finite floating point input `"),
            0u);
  const std::string nan = errorOf<std::runtime_error>([] { checkInput("addSpeed", kNan, 1e20); });
  // printf-style formatting may show the sign bit of a NaN, so both spellings are accepted.
  EXPECT_TRUE(nan == "Quorlis error: Got non-finite floating point input `nan` (addSpeed)." ||
              nan == "Quorlis error: Got non-finite floating point input `-nan` (addSpeed).")
      << nan;
  EXPECT_EQ(errorOfDouble(-kInfinity),
            "Quorlis error: Got non-finite floating point input `-inf` (addTrigger).");
  // Without a limit only finiteness is tested.
  EXPECT_EQ(errorOfDouble(1e300, 0), "(no error)");
  // A NaN limit acts like no limit: an ordering comparison with NaN is false, so a test for
  // "larger than" never fires.
  EXPECT_EQ(errorOfDouble(1e300, kNan), "(no error)");
  // Dropping the limit with 0 does not drop the finiteness test.
  EXPECT_EQ(errorOfDouble(kInfinity, 0),
            "Quorlis error: Got non-finite floating point input `inf` (addTrigger).");
}

// The limit has to be rounded to float before the comparison. The float 1e20f is really
// 100000002004087734272, a little more than the double 1e20, and would be refused if it were
// compared in double precision.
TEST(InputValidation, SinglePrecisionNumbersUseTheSinglePrecisionLimit) {
  const auto check = [](float value) {
    return errorOf<std::runtime_error>([&] { checkInput("addHeading", value, 1e20); });
  };
  EXPECT_EQ(check(1e20f), "(no error)");
  // Floats near 1e20 lie 2^43 = 8796093022208 apart, which gives the 100000010800180756480 in the
  // message.
  EXPECT_EQ(check(std::nextafter(1e20f, std::numeric_limits<float>::infinity())),
            "Quorlis error: Got unexpectedly large floating point input "
            "`100000010800180756480.000000` (addHeading).");
  EXPECT_EQ(check(std::numeric_limits<float>::infinity()),
            "Quorlis error: Got non-finite floating point input `inf` (addHeading).");
}

TEST(InputValidation, CompositesReportTheFirstFailingComponent) {
  quorlis::Pose pose{1, {1, 2, 3}, {0, 0, 0, 1}};
  EXPECT_EQ(errorOf<std::runtime_error>([&] { checkInput("addAbsolutePose", pose, 1e20); }),
            "(no error)");
  // Two components are bad now. The position is checked before the orientation, so the message
  // names 2e20 and not the infinity.
  pose.orientation.w = kInfinity;
  pose.position.y = 2e20;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { checkInput("addAbsolutePose", pose, 1e20); }),
            "Quorlis error: Got unexpectedly large floating point input "
            "`200000000000000000000.000000` (addAbsolutePose).");
  // With the position repaired, the infinity in the orientation comes to light.
  pose.position.y = 0;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { checkInput("addAbsolutePose", pose, 1e20); }),
            "Quorlis error: Got non-finite floating point input `inf` (addAbsolutePose).");

  // Longitude comes before altitude, so -inf is reported and 3e30 is not reached.
  const quorlis::WgsCoordinates wgs{1, -kInfinity, 3e30};
  EXPECT_EQ(errorOf<std::runtime_error>([&] { checkInput("addGlobalPose", wgs, 1e20); }),
            "Quorlis error: Got non-finite floating point input `-inf` (addGlobalPose).");
  // The order is x, y, z, w: the 5e20 in z hides the NaN in w.
  const quorlis::Quaternion q{0, 0, 5e20, kNan};
  EXPECT_EQ(errorOf<std::runtime_error>([&] { checkInput("addGlobalPose", q, 1e20); }),
            "Quorlis error: Got unexpectedly large floating point input "
            "`500000000000000000000.000000` (addGlobalPose).");
  const quorlis::Vector3d v{1, 2, -3e20};
  EXPECT_EQ(errorOf<std::runtime_error>([&] { checkInput("addVelocity", v, 1e20); }),
            "Quorlis error: Got unexpectedly large floating point input "
            "`-300000000000000000000.000000` (addVelocity).");
  quorlis::Matrix3d m = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // Rows are walked one after the other: [1][2] is met before [2][0], so the infinity is reported.
  // A walk by columns would report 2e20.
  m[2][0] = 2e20;
  m[1][2] = kInfinity;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { checkInput("addVelocity", m, 1e20); }),
            "Quorlis error: Got non-finite floating point input `inf` (addVelocity).");
}

// The name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. The error is the complete expected message.
struct CovarianceCase {
  const char* name;
  Eigen::Matrix3d matrix;
  std::string error;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const CovarianceCase& value, std::ostream* os) { *os << value.name; }

// Fills the matrix row by row. The list must hold at least nine values, as the loop reads nine
// without looking at its length.
Eigen::Matrix3d matrix(std::initializer_list<double> values) {
  Eigen::Matrix3d m;
  auto it = values.begin();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = *it++;
  }
  return m;
}

class CovarianceCheck : public testing::TestWithParam<CovarianceCase> {};

TEST_P(CovarianceCheck, Message) {
  const CovarianceCase& c = GetParam();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { checkCovariance("addVelocity", c.matrix); }),
            c.error);
}

// The determinant is tested before symmetry: singularAndAsymmetric fails both and reports the
// determinant. Symmetry allows a difference of 1e-6, so 0.0000005 passes and 0.000002 fails. Large
// positive entries get a relative allowance: 2000000 against 2000001 passes, while the same pair
// with minus signs is held to 1e-6. A positive determinant is not enough: negativeSecondMinor has
// (1 - 4) * -1 = 3, but its upper left 2x2 block has determinant -3.
INSTANTIATE_TEST_SUITE_P(
    InputValidation, CovarianceCheck,
    testing::Values(
        CovarianceCase{"identity", Eigen::Matrix3d::Identity(), "(no error)"},
        CovarianceCase{"zero", Eigen::Matrix3d::Zero(),
                       "Quorlis error: Got invalid covariance matrix [[0.0, 0.0, 0.0], [0.0, 0.0, "
                       "0.0], [0.0, 0.0, 0.0]] (zero or negative determinant) (addVelocity)."},
        CovarianceCase{"negativeDiagonal", matrix({1, 0, 0, 0, -1, 0, 0, 0, 1}),
                       "Quorlis error: Got invalid covariance matrix [[1.0, 0.0, 0.0], [0.0, "
                       "-1.0, 0.0], [0.0, 0.0, 1.0]] (zero or negative determinant) "
                       "(addVelocity)."},
        CovarianceCase{"singularAndAsymmetric", matrix({1, 5, 0, 0, 0, 0, 0, 0, 1}),
                       "Quorlis error: Got invalid covariance matrix [[1.0, 5.0, 0.0], [0.0, "
                       "0.0, 0.0], [0.0, 0.0, 1.0]] (zero or negative determinant) "
                       "(addVelocity)."},
        CovarianceCase{"withinAbsoluteTolerance", matrix({1, 0.0000005, 0, 0, 1, 0, 0, 0, 1}),
                       "(no error)"},
        CovarianceCase{"beyondAbsoluteTolerance", matrix({1, 0.000002, 0, 0, 1, 0, 0, 0, 1}),
                       "Quorlis error: Got invalid covariance matrix [[1.0, 0.0, 0.0], [0.0, 1.0, "
                       "0.0], [0.0, 0.0, 1.0]] (not symmetric: abs(0.000002 - 0.000000) > "
                       "0.000001) (addVelocity)."},
        CovarianceCase{"withinRelativeTolerance",
                       matrix({1e7, 0, 2000000, 0, 1e7, 0, 2000001, 0, 1e7}), "(no error)"},
        CovarianceCase{"negativeEntriesHaveAbsoluteTolerance",
                       matrix({1e7, 0, -2000000, 0, 1e7, 0, -2000001, 0, 1e7}),
                       "Quorlis error: Got invalid covariance matrix [[10000000.0, 0.0, "
                       "-2000000.0], [0.0, 10000000.0, 0.0], [-2000001.0, 0.0, 10000000.0]] (not "
                       "symmetric: abs(-2000000.000000 - -2000001.000000) > 0.000001) "
                       "(addVelocity)."},
        CovarianceCase{"laterPairReported", matrix({2, 0, 0, 0, 2, 1, 0, 0, 2}),
                       "Quorlis error: Got invalid covariance matrix [[2.0, 0.0, 0.0], [0.0, 2.0, "
                       "1.0], [0.0, 0.0, 2.0]] (not symmetric: abs(1.000000 - 0.000000) > "
                       "0.000001) (addVelocity)."},
        // Positive determinant and symmetric, yet two negative eigenvalues.
        CovarianceCase{"twoNegativeEigenvalues", matrix({-1, 0, 0, 0, -1, 0, 0, 0, 1}),
                       "Quorlis error: Got invalid covariance matrix [[-1.0, 0.0, 0.0], [0.0, "
                       "-1.0, 0.0], [0.0, 0.0, 1.0]] (not positive definite) (addVelocity)."},
        CovarianceCase{"negativeSecondMinor", matrix({1, 2, 0, 2, 1, 0, 0, 0, -1}),
                       "Quorlis error: Got invalid covariance matrix [[1.0, 2.0, 0.0], [2.0, 1.0, "
                       "0.0], [0.0, 0.0, -1.0]] (not positive definite) (addVelocity)."},
        CovarianceCase{"positiveDefinite", matrix({4, 1, 0.5, 1, 3, 0.2, 0.5, 0.2, 2}),
                       "(no error)"}),
    [](const testing::TestParamInfo<CovarianceCase>& info) { return info.param.name; });

// The determinant is -1e300, still finite, so this takes the determinant branch. One diagonal
// entry alone prints over 100 characters, and three of them exceed the limit.
TEST(InputValidation, LongMessagesAreCut) {
  const Eigen::Matrix3d huge = -1e100 * Eigen::Matrix3d::Identity();
  const std::string error =
      errorOf<std::runtime_error>([&] { checkCovariance("addAbsolutePose", huge); });
  // The 255 characters are counted without the "Quorlis error: " prefix.
  EXPECT_EQ(error.size(), std::string("Quorlis error: ").size() + 255);
  EXPECT_EQ(error.find("Quorlis error: Got invalid covariance matrix [[-1000000000000000015902"),
            0u);
  // The matrix text itself is not cut.
  EXPECT_GT(api::formatMatrix3(huge).size(), 255u);
}

TEST(InputValidation, MatrixText) {
  // One decimal, rounded from the exact binary value: 2.25 is a true tie and goes to the even
  // digit, 2.2, while 0.05 is stored slightly above 0.05 and becomes 0.1.
  EXPECT_EQ(api::formatMatrix3(matrix({1, 2.25, -3, 0.04, 0.05, 0.06, 7, 8, 9})),
            "[[1.0, 2.2, -3.0], [0.0, 0.1, 0.1], [7.0, 8.0, 9.0]]");
}

}  // namespace
