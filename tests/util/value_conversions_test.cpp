/*
 * Converts between the public value types and Eigen's, covering quaternion component order, matrix
 * layout and small copies. Values chosen to differ by position expose swapped elements, and
 * negative zeros expose arithmetic where a plain copy is expected.
 */
#include "util/value_conversions.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

TEST(QuaternionOrder, ReordersWithoutChangingSigns) {
  const quorlis::Quaternion publicQ{1.0, -2.0, -0.0, 4.0};
  const Eigen::Vector4d internal = util::quaternionXyzwToWxyz(publicQ);
  EXPECT_EQ(internal, Eigen::Vector4d(4.0, 1.0, -2.0, -0.0));
  // -0.0 compares equal to 0.0, so the equality check above cannot notice a lost sign.
  EXPECT_TRUE(std::signbit(internal(3)));

  const quorlis::Quaternion back = util::quaternionWxyzToXyzw(internal);
  EXPECT_EQ(back.x, 1.0);
  EXPECT_EQ(back.y, -2.0);
  EXPECT_TRUE(std::signbit(back.z));
  EXPECT_EQ(back.w, 4.0);
}

TEST(MatrixStorage, PublicRowsKeepEveryElement) {
  Eigen::Matrix3d m3;
  m3.row(0) << 1, 2, 3;
  m3.row(1) << 4, 5, 6;
  m3.row(2) << 7, 8, 9;
  const quorlis::Matrix3d rows3 = util::transposed3(m3);
  EXPECT_EQ(rows3[0][1], 2);
  EXPECT_EQ(rows3[1][0], 4);
  EXPECT_EQ(rows3[2][0], 7);

  Eigen::Matrix4d m4;
  // Each element encodes its place: i = 6 lands in row 1, column 2, and 4·1 + 2 gives 6 back.
  for (int i = 0; i < 16; ++i) m4(i / 4, i % 4) = i;
  const quorlis::Matrix4d rows4 = util::transposed4(m4);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(rows4[r][c], 4 * r + c);
  }

  Eigen::Matrix3d back3 = Eigen::Matrix3d::Zero();
  EXPECT_EQ(&util::assignTransposed3(back3, rows3), &back3);
  EXPECT_EQ(back3, m3);
  Eigen::Matrix4d back4 = Eigen::Matrix4d::Zero();
  EXPECT_EQ(&util::assignTransposed4(back4, rows4), &back4);
  EXPECT_EQ(back4, m4);
}

TEST(MatrixStorage, AssigningFromTheDestinationsOwnStorageIsSafe) {
  // A public array laid over the very storage it is written back into.
  Eigen::Matrix3d m;
  m.row(0) << 1, 2, 3;
  m.row(1) << 4, 5, 6;
  m.row(2) << 7, 8, 9;
  Eigen::Matrix3d expected = m.transpose();
  // Eigen stores columns first, so the public view of this storage reads rows where Eigen has
  // columns: aliased[0][1] is m(1, 0) = 4. Writing that straight into m(0, 1) would overwrite the
  // 2 still to be read as aliased[1][0], so the source must be read in full first.
  auto& aliased = *reinterpret_cast<quorlis::Matrix3d*>(m.data());
  util::assignTransposed3(m, aliased);
  EXPECT_EQ(m, expected);
}

TEST(SmallValues, CopyUnchanged) {
  const Eigen::Vector3d v = util::makeVector3(1.5, -2.5, 3.25);
  EXPECT_EQ(v, Eigen::Vector3d(1.5, -2.5, 3.25));
  EXPECT_EQ(util::vectorX(v), 1.5);
  const quorlis::Vector3d copy = util::copyVector3(v);
  EXPECT_EQ(copy.x, 1.5);
  EXPECT_EQ(copy.y, -2.5);
  EXPECT_EQ(copy.z, 3.25);

  const Eigen::Vector4d q(0.5, -0.0, 1e300, -7);
  EXPECT_EQ(util::copyVector4(q), q);
  EXPECT_EQ(util::copyVector4Ref(q), q);
  EXPECT_TRUE(std::signbit(util::copyVector4(q)(1)));
}

TEST(SmallValues, TimedValues) {
  const util::TimedValue made = util::makeTimedValue(12.5, 0.25f);
  EXPECT_EQ(made.time, 12.5);
  EXPECT_EQ(made.value, 0.25f);

  struct Sample {
    double time;
    float value;
  };
  // Any type with suitable `time` and `value` members will do, even one local to a function.
  const util::TimedValue converted = util::toTimedValue(Sample{3.0, -1.5f});
  EXPECT_EQ(converted.time, 3.0);
  EXPECT_EQ(converted.value, -1.5f);
}

}  // namespace
