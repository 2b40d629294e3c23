#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "quorlis/types.h"

namespace {

using quorlis::Matrix4d;
using quorlis::Pose;

const double kSqrtHalf = std::sqrt(0.5);

double maxDifference(const Matrix4d& a, const Matrix4d& b) {
  double difference = 0;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) difference = std::max(difference, std::abs(a[r][c] - b[r][c]));
  }
  return difference;
}

TEST(Pose, AsMatrixIsLocalToWorld) {
  // A quarter turn about z: local x points along world y.
  const Pose pose{2.0, {1, 2, 3}, {0, 0, kSqrtHalf, kSqrtHalf}};
  const Matrix4d expected{{{0, -1, 0, 1}, {1, 0, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}};
  EXPECT_LT(maxDifference(pose.asMatrix(), expected), 1e-15);
}

TEST(Pose, AsMatrixDoesNotNormalise) {
  const Pose scaled{0, {0, 0, 0}, {0, 0, 0, 2}};
  const Matrix4d expected{{{4, 0, 0, 0}, {0, 4, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1}}};
  EXPECT_EQ(scaled.asMatrix(), expected);

  // A general quaternion of norm n gives n² times the rotation of the unit quaternion.
  const Pose unit{0, {0, 0, 0}, {0.1, -0.5, 0.3, 0.8}};
  const double n = std::sqrt(0.01 + 0.25 + 0.09 + 0.64);
  const Pose unitPose{0, {0, 0, 0}, {0.1 / n, -0.5 / n, 0.3 / n, 0.8 / n}};
  const Matrix4d general = unit.asMatrix();
  const Matrix4d rotation = unitPose.asMatrix();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(general[r][c], n * n * rotation[r][c], 1e-15);
  }
}

TEST(Pose, FromMatrixInvertsAsMatrix) {
  const std::vector<quorlis::Quaternion> orientations = {
      {0, 0, 0, 1}, {0.1, -0.5, 0.3, 0.8},        {1, 0, 0, 0},         {0, 1, 0, 0},
      {0, 0, 1, 0}, {kSqrtHalf, kSqrtHalf, 0, 0}, {0.5, 0.5, 0.5, -0.5}};
  for (quorlis::Quaternion q : orientations) {
    const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    q = {q.x / n, q.y / n, q.z / n, q.w / n};
    SCOPED_TRACE(testing::Message() << q.x << " " << q.y << " " << q.z << " " << q.w);
    const Pose pose{7.5, {-1, 0.5, 20}, q};
    const Pose back = Pose::fromMatrix(pose.time, pose.asMatrix());
    EXPECT_EQ(back.time, 7.5);
    EXPECT_LT(maxDifference(back.asMatrix(), pose.asMatrix()), 1e-14);
  }
}

TEST(Pose, FromMatrixTakesTheEigenBranches) {
  // A half turn about x has trace -1: the largest-diagonal branch gives x = 1.
  const Matrix4d halfTurn{{{1, 0, 0, 4}, {0, -1, 0, 5}, {0, 0, -1, 6}, {9, 9, 9, 9}}};
  const Pose pose = Pose::fromMatrix(1.0, halfTurn);
  EXPECT_EQ(pose.position.x, 4);
  EXPECT_EQ(pose.position.y, 5);
  EXPECT_EQ(pose.position.z, 6);
  EXPECT_EQ(pose.orientation.x, 1);
  EXPECT_EQ(pose.orientation.y, 0);
  EXPECT_EQ(pose.orientation.z, 0);
  EXPECT_EQ(pose.orientation.w, 0);

  // The tie between the first two diagonal elements keeps the first.
  const Matrix4d swap{{{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
  const Pose swapped = Pose::fromMatrix(0, swap);
  EXPECT_NEAR(swapped.orientation.x, kSqrtHalf, 1e-15);
  EXPECT_NEAR(swapped.orientation.y, kSqrtHalf, 1e-15);

  // Nothing is normalised: twice the identity has trace 6, so w = √7 / 2.
  const Matrix4d doubled{{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 1}}};
  EXPECT_DOUBLE_EQ(Pose::fromMatrix(0, doubled).orientation.w, std::sqrt(7.0) / 2);
}

}  // namespace
