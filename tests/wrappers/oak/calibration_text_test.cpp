/*
 * Covers the helpers that write a device calibration as JSON text: number formatting, 4x4 rigid
 * transforms, the table of IMU poses by board name, and the distortion list. Text is compared in
 * full, so a change of one digit or comma fails. The helpers that warn do so on stderr; the tests
 * capture it around the call and expect an empty string where no warning is due.
 */
#include "wrappers/oak/calibration_text.h"

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorlis {
namespace daiPlugin {
namespace {

TEST(CalibrationText, NumbersHaveSixSignificantDigits) {
  // Trailing zeros go and the exponent form starts at the seventh integer digit: 123456 stays
  // plain, 1234567 becomes 1.23457e+06. On the small side 0.0001 is still plain and 1e-05 is not.
  // 0.07499999832361937 rounds to 0.0750000 and so prints as 0.075.
  const std::vector<std::pair<double, const char*>> cases = {
      {452.8453, "452.845"}, {0.013662, "0.013662"}, {1.0, "1"}, {0.0, "0"}, {-0.5, "-0.5"},
      {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1.5e+06, "1.5e+06"}, {123456.0, "123456"},
      {1234567.0, "1.23457e+06"}, {0.07499999832361937, "0.075"}, {-1.25e-07, "-1.25e-07"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(jsonNumber(value), text) << value;
  std::ostringstream out;
  writeJsonNumber(out, "focalLengthX", 452.8453);
  EXPECT_EQ(out.str(), "\"focalLengthX\":452.845");
}

TEST(CalibrationText, MatrixLayoutAndRigidAlgebra) {
  const Matrix4 m = {{{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}, {0, 0, 0, 1}}};
  EXPECT_EQ(matrixToJsonText(m), "[[0,-1,0,0.052],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]]");
  const Matrix4 inverse = invertRigidTransform(m);
  const Matrix4 product = multiplyMatrix4(inverse, m);
  const Matrix4 identity = identityMatrix4();
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(product[r][c], identity[r][c], 1e-15);
  }
  // The inverse's translation is minus the transposed rotation times the old one: (0.052,
  // 0.013662, 0.0025) becomes (-0.013662, 0.052, -0.0025).
  EXPECT_DOUBLE_EQ(inverse[0][3], -0.013662);
  EXPECT_DOUBLE_EQ(inverse[1][3], 0.052);
  // Row 4 of the input does not matter.
  Matrix4 bent = m;
  bent[3] = {5, 6, 7, 8};
  EXPECT_EQ(invertRigidTransform(bent), inverse);
  // a x b, not b x a.
  const Matrix4 shift = {{{1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  // m turns the unit x shift into y before adding its own 0.013662; in the other order the shift
  // is added unturned to x, 0.052 + 1.
  EXPECT_DOUBLE_EQ(multiplyMatrix4(m, shift)[1][3], 1.013662);
  EXPECT_DOUBLE_EQ(multiplyMatrix4(shift, m)[0][3], 1.052);
}

TEST(CalibrationText, BoardTableIsTestedInOrder) {
  // Expected element [1][1], [3][3] and [1][4] of each row of the table, counted from 1.
  struct Row {
    const char* name;
    double r1c1, r3c3, r1c4;
    bool warns;
  };
  // BW1098OBC and the unknown names share the same checked values, so only the warning tells a
  // match from the fallback. OAK_D_SR is found behind a prefix, while xDM does not count as a DM
  // board.
  const std::vector<Row> rows = {
      {"BW1098OBC", 0, 1, 0.052, false},
      {"OAK-D-SR-POE", -1, 1, 0, false},
      {"XX_OAK_D_SR", -1, 1, 0, false},
      {"DM9095", 1, -1, 0, false},
      {"DM9098", 0, -1, 0.052, false},
      {"OAK-D-S2", 0, -1, 0.052, false},
      {"BC2087", 0.9999125272304522, 0.999963718960524, 0.11777870333665189, false},
      {"RAE-1", -0.026782301252137763, -0.4933418867797468, 0.021948639715667087, false},
      {"", 0, 1, 0.052, true},
      {"B", 0, 1, 0.052, true},
      {"xDM", 0, 1, 0.052, true},
  };
  for (const Row& row : rows) {
    testing::internal::CaptureStderr();
    const Matrix4 m = boardImuToLeftCamera(row.name);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m[0][0], row.r1c1) << row.name;
    EXPECT_EQ(m[2][2], row.r3c3) << row.name;
    EXPECT_EQ(m[0][3], row.r1c4) << row.name;
    EXPECT_EQ(m[3], (std::array<double, 4>{0, 0, 0, 1})) << row.name;
    EXPECT_EQ(err, row.warns ? std::string("Quorlis WARN: unrecoginzed OAK board name '") +
                                   row.name +
                                   "'\nyou may need to manually set IMU-to-camera extrinsics "
                                   "(configuration.imuToCameraLeft)\n"
                             : "")
        << row.name;
  }
}

TEST(CalibrationText, DistortionIsAlwaysFourteenCoefficients) {
  struct Case {
    std::vector<float> coefficients;
    const char* text;
    const char* warning;
  };
  // Short lists are padded with zeros and long ones cut after the 14th value, so 12 values gain
  // two zeros and 15 lose the last. Only a list of exactly 14 is silent.
  const std::vector<Case> cases = {
      {{}, "[0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
       "Quorlis WARN: Expected 14 distortion coefficients, but got 0. Appending 0s...\n"},
      {{0.125f, -0.5f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "[0.125,-0.5,1,2,3,4,5,6,7,8,9,10,0,0]",
       "Quorlis WARN: Expected 14 distortion coefficients, but got 12. Appending 0s...\n"},
      {std::vector<float>(14, 0.25f),
       "[0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25,0.25]", ""},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14]",
       "Quorlis WARN: Expected 14 distortion coefficients, but got 15. Tracking quality is "
       "impaired!\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    testing::internal::CaptureStderr();
    distortionToJson(out, c.coefficients);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    // The output is two members without braces, to be placed inside an object that the caller
    // opens and closes.
    EXPECT_EQ(out.str(),
              std::string("\"model\":\"brown-conrady\",\"distortionCoefficients\":") + c.text);
  }
}

}  // namespace
}  // namespace daiPlugin
}  // namespace quorlis
