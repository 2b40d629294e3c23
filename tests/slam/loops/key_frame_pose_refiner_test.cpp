/*
 * Builds a synthetic map whose true poses are known, disturbs a key frame, runs the pose refiner
 * on the newest one and measures what error remains. Each test shapes the map through its options,
 * keeps the counts or poses it needs for comparison, and then calls the refiner, which changes
 * poses and observations inside the map itself. The truth is kept beside the map, so disturbing a
 * key frame leaves it intact. Besides accuracy, the tests pin down which observations get removed,
 * when a refinement is refused, and when it reaches beyond the newest key frame.
 */
#include "slam/loops/key_frame_pose_refiner.h"

#include <cmath>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/pose_source.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_tour_slam_map.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;

// The room-tour map with a descriptor on every map point; the newest key frame is refined.
class KeyFramePoseRefinerTest : public ::testing::Test {
 protected:
  void build(const test_support::RoomTourMapOptions& options) {
    room = test_support::buildRoomTourSlamMap(parameters, options);
    // Every point gets the same 32 bytes, so descriptors cannot tell one point from another.
    const std::vector<std::uint8_t> bytes(32, 0x5a);
    for (const auto& [id, point] : room.map->mapPoints()) {
      room.map->addDescriptor(id, FeatureRecord(), bytes.data(), bytes.size());
    }
    // Takes the key frame count as the newest id, which holds while ids run from 1 without gaps: 8
    // key frames make key frame 8 the newest.
    newest = static_cast<std::int32_t>(options.keyFrames);
  }

  KeyFrame& keyFrame() { return room.map->keyFrame(newest, true); }

  // Moves the key frame by 5 cm and 2°.
  void displace() {
    // The turn is multiplied on the left and leaves the translation alone, so the position is off
    // by exactly sqrt(0.03² + 0.04²) = 0.05. A second call would add to the first.
    KeyFrame& k = keyFrame();
    k.pose.translation += Eigen::Vector3d(0.03, -0.04, 0.0);
    k.pose.rotation =
        Eigen::Quaterniond(Eigen::AngleAxisd(2.0 * kDegree, Eigen::Vector3d(1, 1, 0).normalized())) *
        k.pose.rotation;
  }

  // Position error first, rotation error in radians second. Reads the key frame afresh, so it
  // gives the state after the latest refinement.
  std::pair<double, double> error() {
    return test_support::poseError(keyFrame().pose, room.truePoses.at(newest));
  }

  // Must stay declared before the refiner, which is created from it. Tests also change it after
  // that and count on the refiner seeing the new values.
  odometry::Parameters parameters;
  test_support::RoomTourSlamMap room;
  std::int32_t newest = 0;
  std::unique_ptr<KeyFramePoseRefiner> refiner = KeyFramePoseRefiner::create(parameters);
};

TEST_F(KeyFramePoseRefinerTest, ReturnsAMovedKeyFrameToItsMapPoints) {
  build({});
  displace();
  ASSERT_TRUE(refiner->refine(*room.map, keyFrame(), false));
  const auto [position, rotation] = error();
  EXPECT_LT(position, 0.005);
  EXPECT_LT(rotation, 0.1 * kDegree);
  for (const auto& [id, point] : room.map->mapPoints()) {
    EXPECT_FALSE(refiner->isRejectedMapPoint(id));
    EXPECT_FALSE(refiner->isTrackedMapPoint(id));
  }
}

// The displaced observations pull the first solve by about 5 mm; once they are removed, the next
// refinement lands within a millimetre.
TEST_F(KeyFramePoseRefinerTest, RemovesExactlyTheDisplacedObservations) {
  test_support::RoomTourMapOptions options;
  options.outlierFraction = 0.1;
  build(options);
  displace();
  std::set<std::int32_t> displaced;
  for (const auto& [keyFrameId, mapPointId] : room.displacedObservations) {
    // Other key frames have displaced observations too; only the newest one's may be removed.
    if (keyFrameId == newest) displaced.insert(mapPointId);
  }
  // Counted before refining, since the refinement itself shortens this list.
  const std::size_t observed = room.map->mapPointIdList(newest).size();
  ASSERT_GT(displaced.size(), 5u);

  ASSERT_TRUE(refiner->refine(*room.map, keyFrame(), false));
  EXPECT_LT(error().first, 0.01);
  EXPECT_LT(error().second, 0.1 * kDegree);
  std::set<std::int32_t> removed;
  for (const auto& [id, point] : room.map->mapPoints()) {
    if (refiner->isRejectedMapPoint(id)) removed.insert(id);
  }
  // Equality of the sets checks both directions: no displaced observation is missed and no good
  // one is lost.
  EXPECT_EQ(removed, displaced);
  EXPECT_EQ(room.map->mapPointIdList(newest).size(), observed - displaced.size());
  for (std::int32_t id : displaced) EXPECT_FALSE(room.map->hasObservation(newest, id));

  ASSERT_TRUE(refiner->refine(*room.map, keyFrame(), false));
  EXPECT_LT(error().first, 0.002);
  // Rejections describe the latest call only: a point rejected by the first refinement is no
  // longer reported after the second.
  EXPECT_TRUE(removed.empty() || !refiner->isRejectedMapPoint(*removed.begin()));
}

TEST_F(KeyFramePoseRefinerTest, ConstraintsOnlyIgnoresTheOdometryPriorAndRemovesNothing) {
  test_support::RoomTourMapOptions options;
  options.relativePoseConstraints = true;
  options.rotationVariance = 1e-6f;
  options.translationVariance = 1e-6f;
  options.outlierFraction = 0.1;
  build(options);
  // Moved along and about the vertical, where the gravity prior does not hold it, with an
  // odometry prior that holds the moved pose: that prior must not take part.
  KeyFrame& k = keyFrame();
  k.pose.translation += Eigen::Vector3d(0.03, -0.04, 0.0);
  k.pose.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(2.0 * kDegree, Eigen::Vector3d::UnitZ())) *
      k.pose.rotation;
  // Copied after the move, so the prior agrees with the wrong pose; if it took part, it would hold
  // the key frame there.
  k.odometryPose = k.pose;
  room.map->appendPoseSource(newest)->initKind3();
  const std::size_t observed = room.map->mapPointIdList(newest).size();

  ASSERT_TRUE(refiner->refine(*room.map, keyFrame(), true));

  const auto [position, rotation] = error();
  EXPECT_LT(position, 0.005);
  EXPECT_LT(rotation, 0.1 * kDegree);
  // A tenth of the observations are outliers, yet the count must not change in this mode.
  EXPECT_EQ(room.map->mapPointIdList(newest).size(), observed);
  // The prior is left out of the solve but stays attached to the key frame.
  EXPECT_NE(room.map->findPoseSource(newest, PoseSource::ODOMETRY_POSE_PRIOR), nullptr);
}

TEST_F(KeyFramePoseRefinerTest, TooFewMapPointsOrInliersLeaveThePose) {
  test_support::RoomTourMapOptions options;
  build(options);
  displace();
  const util::Transform before = keyFrame().pose;
  parameters.slam.baMinMapPoints = 100000.0f;
  EXPECT_FALSE(refiner->refine(*room.map, keyFrame(), false));
  // Exact equality: a refused refinement must not write the pose at all.
  EXPECT_EQ(keyFrame().pose, before);

  // Lowered again so that the map point minimum passes and the inlier minimum alone causes the
  // refusal.
  parameters.slam.baMinMapPoints = 10.0f;
  parameters.slam.poseRefinerMinInliers = 100000;
  EXPECT_FALSE(refiner->refine(*room.map, keyFrame(), false));
  EXPECT_EQ(keyFrame().pose, before);

  // With the local-map mode off no inlier minimum applies (and no map point enters).
  parameters.slam.poseRefinerLocalMap = false;
  // The inlier minimum is still 100000 here, so success shows that it is not consulted.
  EXPECT_TRUE(refiner->refine(*room.map, keyFrame(), false));
}

TEST_F(KeyFramePoseRefinerTest, AbsolutePoseSampleResolvesEveryKeyFrame) {
  test_support::RoomTourMapOptions options;
  options.keyFrames = 8;
  options.relativePoseConstraints = true;
  build(options);
  // Key frame 4 is shifted although key frame 8 is the one refined, so its error can only shrink
  // if the solve covers the earlier key frames as well.
  room.map->keyFrame(4, true).pose.translation += Eigen::Vector3d(0.03, 0.0, 0.0);
  PoseSource::Sample sample;
  sample.position = room.truePoses.at(newest).translation;
  // A variance of 1e-4 is a standard deviation of 1 cm per axis.
  sample.positionCovariance = 1e-4 * Eigen::Matrix3d::Identity();
  room.map->appendPoseSource(newest)->initFrom(sample);
  const std::pair<double, double> before =
      test_support::poseError(room.map->keyFrame(4, true).pose, room.truePoses.at(4));
  ASSERT_TRUE(refiner->refine(*room.map, keyFrame(), false));
  const std::pair<double, double> after =
      test_support::poseError(room.map->keyFrame(4, true).pose, room.truePoses.at(4));
  // The bound is relative: starting from the truth, the 3 cm shift would have to fall below 1.5
  // cm.
  EXPECT_LT(after.first, 0.5 * before.first);
}

}  // namespace
}  // namespace slam
