/*
 * Checks that a key frame made while lost is moved, together with points of its own, to where the
 * map says it is. SetUp builds a loop without drift and adds the lost key frame at a wrong start
 * pose, leaving it pending. relocalize() then works on that pending key frame and fills
 * `candidate`. The tests compare poses and points with the generator's truth, or with copies taken
 * before the call.
 */
#include "slam/loops/relocalization_module.h"

#include <cmath>
#include <memory>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/loops/loop_candidate.h"
#include "slam/map/pose_source.h"
#include "slam/map/slam_map.h"
#include "tests/support/loop_map.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;
constexpr std::int32_t kLost = 100;

// The loop without drift and a key frame made while not tracking: all its points are new, placed
// from a start pose 0.5 m and 20° away from the truth.
class RelocalizationTest : public ::testing::Test {
 protected:
  // The drift must be zeroed before the map is built, so that the poses already in the map agree
  // with the truth.
  void SetUp() override {
    options.positionDrift = 0.0;
    options.yawDrift = 0.0;
    loop = test_support::buildLoopMap(options);
    // Three tenths of a full turn, 108° along the loop.
    truth = test_support::loopPoseAt(options, 2.0 * M_PI * 0.3);
    // The offsets 0.3 and -0.4 give a distance of 0.5 m. The axis leans away from z, so the error
    // mixes tilt with heading.
    start = util::Transform::make(
        truth.translation + Eigen::Vector3d(0.3, -0.4, 0.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(20.0 * kDegree, Eigen::Vector3d(0.2, 0.3, 1.0).normalized())) *
            truth.rotation);
    pointCount = test_support::addLostKeyFrame(loop, kLost, 40.0, truth, start, options);
  }

  // Dereferences without a check, which relies on SetUp having left a key frame pending.
  KeyFrame& pending() { return *loop.map->pendingKeyFrame(); }

  bool relocalize() { return module->relocalize(*loop.map, loop.map->camera(0), candidate); }

  // Counts the odometry priors of the lost key frame, to tell whether a relocalization replaces
  // its prior or piles up another.
  std::size_t odometryPriors() {
    std::size_t count = 0;
    for (const PoseSource& source : loop.map->poseSources(kLost)) {
      count += source.kind == PoseSource::ODOMETRY_POSE_PRIOR ? 1 : 0;
    }
    return count;
  }

  test_support::LoopMapOptions options;
  test_support::LoopMap loop;
  util::Transform truth;
  util::Transform start;
  std::size_t pointCount = 0;
  odometry::Parameters parameters;
  std::unique_ptr<LandmarkVisibility> visibility = LandmarkVisibility::create(parameters, nullptr);
  std::unique_ptr<RelocalizationModule> module =
      RelocalizationModule::create(*visibility, parameters.slam);
  LoopCandidate candidate;
};

TEST_F(RelocalizationTest, MovesThePendingKeyFrameAndItsOwnPointsToTheTruth) {
  ASSERT_GT(pointCount, 100u);
  const std::vector<std::int32_t> points = loop.map->mapPointIdList(kLost);
  // A copy, because relocalizing moves the point in the map.
  const Eigen::Vector3d firstBefore = loop.map->mapPoint(points.front()).position;
  ASSERT_TRUE(relocalize());
  ASSERT_NE(candidate.keyFrame, nullptr);
  const double position = (pending().pose.translation - truth.translation).norm();
  const double rotation = pending().pose.rotation.angularDistance(truth.rotation);
  std::printf("relocalized within %.4f m and %.4f deg\n", position, rotation / kDegree);
  EXPECT_LT(position, 0.03);
  EXPECT_LT(rotation, 0.5 * kDegree);
  EXPECT_EQ(pending().odometryPose, pending().pose);
  EXPECT_EQ(odometryPriors(), 1u);
  // Its single-observer points moved along their rays onto their landmarks.
  EXPECT_GT((loop.map->mapPoint(points.front()).position - firstBefore).norm(), 0.1);
  for (std::int32_t id : points) {
    const Eigen::Vector3d& landmark = loop.landmarks[loop.landmarkOf.at(id)];
    EXPECT_LT((loop.map->mapPoint(id).position - landmark).norm(), 0.1) << id;
  }
  // Twice: still one odometry prior.
  ASSERT_TRUE(relocalize());
  // The second run must replace the prior of the first; adding one would give 2.
  EXPECT_EQ(odometryPriors(), 1u);
}

TEST_F(RelocalizationTest, PointsOthersObserveOrWithoutDistanceStay) {
  const std::vector<std::int32_t> points = loop.map->mapPointIdList(kLost);
  const std::int32_t shared = points[0];
  const std::int32_t undistanced = points[1];
  // A second observer makes the point shared. Moving it with the lost key frame would spoil what
  // key frame 1 sees.
  loop.map->addObservation(1, shared).entries.push_back({0, 1.0f, 1.0f});
  // A negative distance marks it as unknown, so there is no place along the ray to move the point
  // to.
  loop.map->observation(kLost, undistanced).distance = -1.0f;
  const Eigen::Vector3d sharedBefore = loop.map->mapPoint(shared).position;
  const Eigen::Vector3d undistancedBefore = loop.map->mapPoint(undistanced).position;
  // Must succeed, or the points would stay put for the wrong reason.
  ASSERT_TRUE(relocalize());
  EXPECT_EQ(loop.map->mapPoint(shared).position, sharedBefore);
  EXPECT_EQ(loop.map->mapPoint(undistanced).position, undistancedBefore);
}

TEST_F(RelocalizationTest, FailedDetectionLeavesThePendingKeyFrame) {
  // A vote count the map cannot reach, so no key frame qualifies.
  parameters.slam.loopMinVotes = 100000;
  ASSERT_FALSE(relocalize());
  EXPECT_EQ(pending().pose, start);
  // No prior exists before a success, so the single one counted in the first test comes from
  // relocalizing.
  EXPECT_EQ(odometryPriors(), 0u);
  EXPECT_TRUE(candidate.matches.empty());
  // Even without a match, the candidate carries the pose of the pending key frame.
  EXPECT_EQ(candidate.pose, start);
}

}  // namespace
}  // namespace slam
