#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "slam/map/slam_map.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;

Eigen::Quaterniond about(const Eigen::Vector3d& axis, double degrees) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kDegree, axis.normalized()));
}

util::Transform rotation(const Eigen::Quaterniond& q) {
  return util::Transform::make(Eigen::Vector3d::Zero(), q);
}

Eigen::Vector3d apply(const util::Transform& transform, const Eigen::Vector3d& point) {
  return transform.translation + transform.rotation * point;
}

// The odometry's down direction as the map sees it from the key frame.
Eigen::Vector3d mapDown(const KeyFrame& keyFrame) {
  return keyFrame.pose.rotation *
         (keyFrame.odometryPose.rotation.conjugate() * Eigen::Vector3d(0, 0, -1));
}

double yaw(const Eigen::Quaterniond& q) {
  const Eigen::Matrix3d r = q.toRotationMatrix();
  return std::atan2(r(1, 0) - r(0, 1), r(0, 0) + r(1, 1));
}

// The difference of two headings, in (-π, π].
double headingDifference(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return std::remainder(yaw(a) - yaw(b), 2.0 * M_PI);
}

class MapAlignmentTest : public ::testing::Test {
 protected:
  // Key frames 1..count with odometry poses at random positions and headings, map poses equal to
  // them, an inertial state on every other key frame and two map points per key frame.
  void build(int count) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-5.0, 5.0);
    for (int id = 1; id <= count; ++id) {
      KeyFrame& keyFrame = map->addKeyFrame(id);
      keyFrame.time = id;
      keyFrame.odometryPose =
          util::Transform::make(Eigen::Vector3d(uniform(random), uniform(random), uniform(random)),
                                about(Eigen::Vector3d::UnitZ(), 36.0 * uniform(random)) *
                                    about(Eigen::Vector3d(1, 1, 0), 2.0 * uniform(random)));
      keyFrame.pose = keyFrame.odometryPose;
      if (id % 2 == 0) {
        map->addInertialState(id).values = {1, 2, 3, 4, 5, 6, 7, 8, 9};
      }
      for (int k = 0; k < 2; ++k) {
        map->addMapPoint(10 * id + k).position =
            Eigen::Vector3d(uniform(random), uniform(random), uniform(random));
      }
    }
  }

  std::unique_ptr<SlamMap> map = SlamMap::create();
};

TEST_F(MapAlignmentTest, UpdateKeyFramePosesMovesPosesVelocitiesAndPoints) {
  build(6);
  map->beginKeyFrame(7)->pose.translation = Eigen::Vector3d(1, 1, 1);
  const util::Transform transform =
      util::Transform::make(Eigen::Vector3d(0.3, -2.0, 1.5), about(Eigen::Vector3d(1, 2, 3), 40));
  const std::unique_ptr<SlamMap> before = SlamMap::create();
  for (const auto& [id, keyFrame] : map->keyFrames()) before->addKeyFrame(id).assign(keyFrame);
  std::map<std::int32_t, Eigen::Vector3d> points;
  for (const auto& [id, mapPoint] : map->mapPoints()) points[id] = mapPoint.position;

  map->updateKeyFramePoses(transform);
  double largest = 0.0;
  for (const auto& [id, keyFrame] : map->keyFrames()) {
    const KeyFrame& old = before->keyFrame(id, false);
    largest = std::max(largest,
                       (keyFrame.pose.translation - apply(transform, old.pose.translation)).norm());
    largest = std::max(largest, (keyFrame.pose.rotation.coeffs() -
                                 (transform.rotation * old.pose.rotation).coeffs())
                                    .norm());
    EXPECT_EQ(keyFrame.odometryPose, old.odometryPose);
    if (map->hasInertialState(id)) {
      const InertialState& state = map->inertialState(id);
      largest = std::max(largest,
                         (state.velocity() - transform.rotation * Eigen::Vector3d(1, 2, 3)).norm());
      for (int k = 3; k < 9; ++k) EXPECT_EQ(state.values[k], k + 1);
    }
  }
  for (const auto& [id, mapPoint] : map->mapPoints()) {
    largest = std::max(largest, (mapPoint.position - apply(transform, points[id])).norm());
  }
  EXPECT_LT(largest, 1e-12);
  std::printf("moving the map: largest difference from the transform applied directly %.2g\n",
              largest);
  EXPECT_EQ(map->pendingKeyFrame()->pose.translation, Eigen::Vector3d(1, 1, 1));
}

// An injected tilt of 5° about a horizontal axis is removed in both modes: every pose returns to
// its odometry pose, heading included, and the odometry poses stay as they were.
TEST_F(MapAlignmentTest, RemovesAnInjectedTilt) {
  for (const bool newestOnly : {true, false}) {
    map->clear();
    build(20);
    std::map<std::int32_t, util::Transform> odometry;
    for (const auto& [id, keyFrame] : map->keyFrames()) odometry[id] = keyFrame.odometryPose;
    map->updateKeyFramePoses(rotation(about(Eigen::Vector3d(0.6, -0.8, 0), 5.0)));
    const Eigen::Vector3d velocityBefore = map->inertialState(2).velocity();
    EXPECT_TRUE(map->alignPoses(newestOnly, 0.0));
    double position = 0.0;
    double angle = 0.0;
    for (const auto& [id, keyFrame] : map->keyFrames()) {
      EXPECT_EQ(keyFrame.odometryPose, odometry.at(id));
      position = std::max(position,
                          (keyFrame.pose.translation - keyFrame.odometryPose.translation).norm());
      angle =
          std::max(angle, keyFrame.pose.rotation.angularDistance(keyFrame.odometryPose.rotation));
      EXPECT_NEAR(headingDifference(keyFrame.pose.rotation, keyFrame.odometryPose.rotation), 0.0,
                  1e-9);
      EXPECT_LT((mapDown(keyFrame) - Eigen::Vector3d(0, 0, -1)).norm(), 1e-9);
    }
    EXPECT_LT(position, 1e-9);
    EXPECT_LT(angle, 1e-9);
    std::printf("5 degree tilt removed (%s): largest position error %.2g m, rotation %.2g rad\n",
                newestOnly ? "newest key frame" : "all key frames", position, angle);
    EXPECT_LT((map->inertialState(2).velocity() -
               about(Eigen::Vector3d(0.6, -0.8, 0), -5.0) * velocityBefore)
                  .norm(),
              1e-9);
    // Aligned: what remains is below any positive minimum angle.
    EXPECT_FALSE(map->alignPoses(newestOnly, 1e-3));
  }
}

TEST_F(MapAlignmentTest, DoesNothingWithoutTilt) {
  EXPECT_FALSE(map->alignPoses(true, 0.0));
  EXPECT_FALSE(map->alignPoses(false, 0.0));
  build(3);
  for (const bool newestOnly : {true, false}) {
    EXPECT_TRUE(map->alignPoses(newestOnly, 0.0));
    EXPECT_FALSE(map->alignPoses(newestOnly, 0.01));
  }
  for (const auto& [id, keyFrame] : map->keyFrames()) {
    EXPECT_LT((keyFrame.pose.translation - keyFrame.odometryPose.translation).norm(), 1e-12);
  }

  // A pure heading difference of the newest key frame has no tilt: nothing moves.
  KeyFrame& newest = map->keyFrame(3, false);
  newest.pose.rotation = about(Eigen::Vector3d::UnitZ(), 120.0) * newest.odometryPose.rotation;
  const util::Transform pose = newest.pose;
  const Eigen::Vector3d point = map->mapPoint(30).position;
  EXPECT_TRUE(map->alignPoses(true, 0.0));
  EXPECT_LT((newest.pose.rotation.coeffs() - pose.rotation.coeffs()).norm(), 1e-12);
  EXPECT_LT((map->mapPoint(30).position - point).norm(), 1e-12);

  // Turned by 180° about z the rotation has no tilt part left at all.
  newest.pose.rotation = about(Eigen::Vector3d::UnitZ(), 180.0) * newest.odometryPose.rotation;
  EXPECT_FALSE(map->alignPoses(true, 0.0));
}

// A newest key frame turned upside down about a horizontal axis is turned back: rounding puts the
// cosine of a 180° tilt just below -1 for many axes, where an unclamped acos gave NaN and the
// alignment was refused.
TEST_F(MapAlignmentTest, TurnsBackAHalfTurnTiltAboutAnyHorizontalAxis) {
  for (int step = 0; step < 36; ++step) {
    const double heading = 10.0 * step * kDegree;
    map->clear();
    build(1);
    KeyFrame& keyFrame = map->keyFrame(1, false);
    keyFrame.pose.rotation =
        about(Eigen::Vector3d(std::cos(heading), std::sin(heading), 0.0), 180.0) *
        keyFrame.odometryPose.rotation;
    ASSERT_TRUE(map->alignPoses(true, 0.0)) << "axis heading " << 10 * step << " degrees";
    EXPECT_LT((mapDown(keyFrame) - Eigen::Vector3d(0, 0, -1)).norm(), 1e-9);
  }
}

// 1° about y moves a point at (10, 0, 0) by about 0.17 in z and leaves the origin alone.
TEST_F(MapAlignmentTest, RotatesAboutTheOrigin) {
  KeyFrame& keyFrame = map->addKeyFrame(1);
  keyFrame.pose = rotation(about(Eigen::Vector3d::UnitY(), -1.0));
  map->addMapPoint(1).position = Eigen::Vector3d(10, 0, 0);
  map->addMapPoint(2).position = Eigen::Vector3d::Zero();
  EXPECT_FALSE(map->alignPoses(true, 1.01));
  EXPECT_TRUE(map->alignPoses(true, 0.99));
  const Eigen::Vector3d moved = map->mapPoint(1).position;
  EXPECT_NEAR(moved.z(), -10.0 * std::sin(kDegree), 1e-12);
  EXPECT_NEAR(std::abs(moved.z()), 0.1745, 1e-4);
  EXPECT_NEAR(moved.x(), 10.0 * std::cos(kDegree), 1e-12);
  EXPECT_EQ(map->mapPoint(2).position, Eigen::Vector3d::Zero());
  std::printf("1 degree about y moves (10, 0, 0) by %.4f in z\n", moved.z());
}

// Summed over the key frames: directions that cancel give up; a map upside down is turned back
// through a horizontal axis.
TEST_F(MapAlignmentTest, DirectionSumEdgeCases) {
  map->addKeyFrame(1);
  map->addKeyFrame(2).pose = rotation(about(Eigen::Vector3d::UnitX(), 180.0));
  EXPECT_FALSE(map->alignPoses(false, 0.0));

  map->clear();
  build(4);
  map->updateKeyFramePoses(rotation(about(Eigen::Vector3d::UnitX(), 180.0)));
  EXPECT_TRUE(map->alignPoses(false, 0.0));
  for (const auto& [id, keyFrame] : map->keyFrames()) {
    EXPECT_LT((mapDown(keyFrame) - Eigen::Vector3d(0, 0, -1)).norm(), 1e-9);
  }
}

}  // namespace
}  // namespace slam
