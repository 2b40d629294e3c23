/*
 * Tests two steps that bring global poses into the map. slam::addPendingGlobalPose assigns an
 * incoming sample to a key frame and files it in a PendingGlobalPoses container under that key
 * frame's id. GlobalAlignmentModule::update reads the absolute poses attached to key frames and
 * reports NO_GLOBAL_POSE, COLLECTING or ALIGNED; once aligned, alignment() gives the transform
 * from map to global coordinates. The tests treat the steps apart: addSource() attaches poses to
 * key frames directly, without the pending container.
 */
#include "slam/vio/global_alignment.h"

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"

namespace {

using slam::GlobalAlignmentModule;
using slam::PendingGlobalPoses;
using slam::PoseSource;

constexpr double kPi = 3.14159265358979323846;

class GlobalPoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parameters_.slam.useAbsolutePosePrior = true;
    map_ = slam::SlamMap::create();
  }

  // Key frames 1, 2, 3 at times 1, 2, 3 s, one metre apart along x, turning 90° about z between
  // key frames 1 and 2.
  void addKeyFrames() {
    for (int id = 1; id <= 3; ++id) {
      slam::KeyFrame& keyFrame = map_->addKeyFrame(id);
      keyFrame.time = id;
      keyFrame.pose.translation = Eigen::Vector3d(id - 1.0, 0.0, 0.0);
      keyFrame.pose.rotation =
          id == 1 ? Eigen::Quaterniond::Identity()
                  : Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ()));
    }
  }

  // A sample with a position variance of 0.25 on each axis and an orientation variance of 0.01.
  // The orientation is in w, x, y, z order, and a zero vector means there is none.
  slam::VioFrameInput input(double time, const Eigen::Vector3d& position,
                            const Eigen::Vector4d& orientationWxyz) const {
    slam::VioFrameInput frame;
    frame.hasGlobalPose = 1;
    frame.globalPose.time = time;
    frame.globalPose.position = position;
    frame.globalPose.orientation = orientationWxyz;
    frame.globalPose.positionCovariance = Eigen::Matrix3d::Identity() * 0.25;
    frame.globalPose.orientationVariance = 0.01;
    return frame;
  }

  // A kind-1 pose source with `position` (and no orientation unless given) on key frame `id`,
  // made if missing at `mapPosition`.
  void addSource(std::int32_t id, const Eigen::Vector3d& mapPosition,
                 const Eigen::Vector3d& position, const Eigen::Quaterniond* orientation = nullptr) {
    // mapPosition counts only when the key frame is made here; an existing one keeps its pose and
    // just gets another source.
    if (map_->findKeyFrame(id, false) == nullptr) {
      slam::KeyFrame& keyFrame = map_->addKeyFrame(id);
      keyFrame.time = id;
      keyFrame.pose.translation = mapPosition;
    }
    PoseSource::Sample sample;
    sample.position = position;
    sample.hasOrientation = orientation != nullptr;
    if (orientation != nullptr) sample.orientation = *orientation;
    map_->appendPoseSource(id)->initFrom(sample);
  }

  odometry::Parameters parameters_;
  std::unique_ptr<slam::SlamMap> map_;
  PendingGlobalPoses pending_;
};

TEST_F(GlobalPoseTest, SampleGoesToTheKeyFrameAtOrAfterItsTimeWithinTheMap) {
  addKeyFrames();
  parameters_.slam.absolutePosePriorUseOrientation = false;
  const Eigen::Vector4d none = Eigen::Vector4d::Zero();
  struct Case {
    double time;
    std::int32_t keyFrame;  // -1: dropped
  };
  // The first key frame at or after the sample takes it, but another has to lie before the sample:
  // 1.5 goes to key frame 2 and 2.5 to 3, while 1.0 is dropped although key frame 1 has exactly
  // that time. At 3.5 no later key frame is left.
  for (const Case& c : {Case{2.0, 2}, Case{1.5, 2}, Case{2.5, 3}, Case{3.0, 3}, Case{1.0, -1},
                        Case{0.5, -1}, Case{3.5, -1}}) {
    pending_.clear();
    slam::addPendingGlobalPose(*map_, input(c.time, {5, 6, 7}, none), pending_, parameters_);
    if (c.keyFrame < 0) {
      EXPECT_TRUE(pending_.empty()) << c.time;
      continue;
    }
    ASSERT_EQ(pending_.size(), 1u) << c.time;
    EXPECT_EQ(pending_.begin()->first, c.keyFrame) << c.time;
    EXPECT_EQ(pending_.begin()->second.time, c.keyFrame)
        << "the key frame's time, not the sample's";
  }

  // Nothing without the switch, without a sample or in an empty map.
  pending_.clear();
  // The three calls use time 2.0, which was accepted above, so the one changed condition must be
  // what drops the sample. The switch is set back before the other two, or it would hide them.
  parameters_.slam.useAbsolutePosePrior = false;
  slam::addPendingGlobalPose(*map_, input(2.0, {5, 6, 7}, none), pending_, parameters_);
  parameters_.slam.useAbsolutePosePrior = true;
  slam::VioFrameInput absent = input(2.0, {5, 6, 7}, none);
  absent.hasGlobalPose = 0;
  slam::addPendingGlobalPose(*map_, absent, pending_, parameters_);
  slam::addPendingGlobalPose(*slam::SlamMap::create(), input(2.0, {5, 6, 7}, none), pending_,
                             parameters_);
  EXPECT_TRUE(pending_.empty());
}

TEST_F(GlobalPoseTest, ZeroQuaternionIsAPositionOnlyPriorAndALaterSampleOverwrites) {
  addKeyFrames();
  ASSERT_TRUE(parameters_.slam.absolutePosePriorUseOrientation);
  // Times 2.2 and 2.6 both belong to key frame 3. Only the first sample has an orientation, so a
  // record without one shows that the whole entry was replaced.
  slam::addPendingGlobalPose(*map_, input(2.2, {1, 2, 3}, Eigen::Vector4d(1, 0, 0, 0)), pending_,
                             parameters_);
  slam::addPendingGlobalPose(*map_, input(2.6, {5, 6, 7}, Eigen::Vector4d::Zero()), pending_,
                             parameters_);
  ASSERT_EQ(pending_.size(), 1u);
  const PoseSource::Sample& record = pending_.at(3);
  EXPECT_FALSE(record.hasOrientation);
  EXPECT_EQ(record.position, Eigen::Vector3d(5, 6, 7)) << "no motion compensation";
  EXPECT_EQ(record.orientation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
  // Infinite variance means that nothing is known about the orientation. The entries off the
  // diagonal must still be 0: an identity matrix times infinity would make them NaN.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(record.orientationCovariance.diagonal(), Eigen::Vector3d(inf, inf, inf));
  EXPECT_EQ(record.orientationCovariance(0, 1), 0.0);
  // The noise scale applies to the standard deviation, so the covariance grows by its square.
  const double scale = parameters_.globalPositionNoiseScale(0);
  EXPECT_TRUE(
      record.positionCovariance.isApprox(Eigen::Matrix3d::Identity() * 0.25 * scale * scale));
}

TEST_F(GlobalPoseTest, OrientedSampleIsCarriedAlongTheMapMotionToTheKeyFrame) {
  addKeyFrames();
  // Halfway between key frames 2 and 3, which share their orientation and lie 1 m apart along x.
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector4d orientation(yaw.w(), yaw.x(), yaw.y(), yaw.z());
  // At 2.5 s the map has the body at (1.5, 0, 0), and key frame 3 is at (2, 0, 0). In body axes
  // this step is (0, -0.5, 0); the sample's own yaw turns it into (0.5, 0, 0), which moves x from
  // 10 to 10.5.
  slam::addPendingGlobalPose(*map_, input(2.5, {10, 20, 30}, orientation), pending_, parameters_);
  ASSERT_EQ(pending_.count(3), 1u);
  const PoseSource::Sample& record = pending_.at(3);
  EXPECT_TRUE(record.hasOrientation);
  // Body motion from the sample to key frame 3: 0.5 m along the body's -y (the key frames face
  // +y after their 90° turn and move along world +x); the sample body turns it by another 90°.
  EXPECT_TRUE(record.position.isApprox(Eigen::Vector3d(10.5, 20, 30), 1e-12))
      << record.position.transpose();
  EXPECT_TRUE(record.orientation.isApprox(yaw, 1e-12));
  const double scale = parameters_.globalOrientationNoiseScale(0);
  EXPECT_NEAR(record.orientationCovariance(1, 1), 0.01 * scale * scale, 1e-15);
}

TEST_F(GlobalPoseTest, TrajectoryAlignmentWaitsForTheSpreadAndTurnsByTheMeanRatio) {
  parameters_.slam.absolutePosePriorUseOrientation = false;
  std::unique_ptr<GlobalAlignmentModule> module = GlobalAlignmentModule::create(parameters_);
  EXPECT_EQ(module->update(*map_), GlobalAlignmentModule::NO_GLOBAL_POSE);
  // Within 30 m of the first global position: collecting.
  addSource(1, {0, 0, 0}, {0, 0, 0});
  EXPECT_EQ(module->update(*map_), GlobalAlignmentModule::COLLECTING);
  addSource(2, {30, 0, 0}, {0, 30, 0});
  EXPECT_EQ(module->update(*map_), GlobalAlignmentModule::COLLECTING) << "exactly 30 m";

  // The worked example: 0.5 m spread, key frames at (0,0,0) and (1,0,0) seen at (0,0,0) and
  // (0,1,0) is a yaw of +90° with no translation.
  parameters_.slam.globalAlignmentMinSpread = 0.5;
  map_ = slam::SlamMap::create();
  module = GlobalAlignmentModule::create(parameters_);
  addSource(1, {0, 0, 0}, {0, 0, 0});
  addSource(2, {1, 0, 0}, {0, 1, 0});
  // Measured from their centroids, the map positions (-0.5, 0) and (0.5, 0) match the global ones
  // (0, -0.5) and (0, 0.5), a quarter turn for both. It takes the map centroid (0.5, 0, 0) to the
  // global one (0, 0.5, 0), which leaves no translation.
  ASSERT_EQ(module->update(*map_), GlobalAlignmentModule::ALIGNED);
  const util::Transform alignment = module->alignment();
  EXPECT_TRUE(alignment.rotation.isApprox(
      Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ())), 1e-12));
  EXPECT_LT(alignment.translation.norm(), 1e-12);
  // A new module answers NO_GLOBAL_POSE for an empty map, so this shows that the aligned state is
  // kept in the module.
  EXPECT_EQ(module->update(*slam::SlamMap::create()), GlobalAlignmentModule::ALIGNED)
      << "stays aligned";

  // Pairs at the centroid have no ratio: none counted, no alignment.
  map_ = slam::SlamMap::create();
  module = GlobalAlignmentModule::create(parameters_);
  addSource(1, {0, 0, 0}, {0, 0, 5});
  addSource(2, {0, 0, 1}, {0, 0, -5});
  // The global positions are 10 m apart, but only in height; seen from above, both pairs lie on
  // the centroid and give no heading.
  EXPECT_EQ(module->update(*map_), GlobalAlignmentModule::COLLECTING);
}

TEST_F(GlobalPoseTest, SinglePoseAlignsByYawUntilAPoseWithoutOrientationSwitchesToTrajectories) {
  std::unique_ptr<GlobalAlignmentModule> module = GlobalAlignmentModule::create(parameters_);
  // Tilted and yawed global orientation: only the yaw of G K⁻¹ is kept.
  const Eigen::Quaterniond orientation(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) *
                                       Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()));
  addSource(1, {1, 0, 0}, {5, 5, 0}, &orientation);
  ASSERT_EQ(module->update(*map_), GlobalAlignmentModule::ALIGNED);
  const util::Transform alignment = module->alignment();
  EXPECT_NEAR(Eigen::AngleAxisd(alignment.rotation).angle(), 0.7, 1e-9);
  // The full orientation gives the same result as its yaw here, because the tilt is about x and
  // leaves (1, 0, 0) alone. The point turns to about (0.765, 0.644, 0), so the translation is
  // about (4.235, 4.356, 0).
  EXPECT_TRUE(alignment.translation.isApprox(
      Eigen::Vector3d(5, 5, 0) - orientation.toRotationMatrix() * Eigen::Vector3d(1, 0, 0), 1e-12));

  // A first pose without orientation: 0 now, trajectory alignment from then on.
  map_ = slam::SlamMap::create();
  module = GlobalAlignmentModule::create(parameters_);
  // Set after the module was created: the 1 m spread below is enough only if the module sees this
  // change.
  parameters_.slam.globalAlignmentMinSpread = 0.5;
  addSource(1, {0, 0, 0}, {0, 0, 0});
  EXPECT_EQ(module->update(*map_), GlobalAlignmentModule::NO_GLOBAL_POSE);
  addSource(2, {1, 0, 0}, {0, 1, 0});
  map_->removePoseSources(1, PoseSource::ABSOLUTE_POSE);
  // Key frame 1 now has an orientation, with a yaw of 0.7 rad. The expected 90° can come only from
  // the trajectories, so the earlier switch to them has lasted.
  addSource(1, {0, 0, 0}, {0, 0, 0}, &orientation);
  EXPECT_EQ(module->update(*map_), GlobalAlignmentModule::ALIGNED);
  EXPECT_TRUE(module->alignment().rotation.isApprox(
      Eigen::Quaterniond(Eigen::AngleAxisd(kPi / 2, Eigen::Vector3d::UnitZ())), 1e-12));
}

// Noisy global positions (σ 0.5 m) of a world yawed by 37° and shifted, along a winding 1 m/s
// path: no alignment until they spread beyond 30 m, then the aligned key-frame positions lie within
// 1 m of the samples' frame.
TEST_F(GlobalPoseTest, NoisyPositionsOfAYawedShiftedWorldAlignTheMap) {
  parameters_.slam.absolutePosePriorUseOrientation = false;
  const auto path = [](double t) {
    return Eigen::Vector3d(t, 5.0 * std::sin(0.2 * t), 0.3 * std::sin(0.5 * t));
  };
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(37.0 * kPi / 180.0, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector3d shift(120.0, -45.0, 3.0);
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 0.5);
  std::unique_ptr<GlobalAlignmentModule> module = GlobalAlignmentModule::create(parameters_);
  std::int32_t aligned = 0;
  // At 0.25 s per key frame the path can reach 60 m in x, twice the required spread. Ids start at
  // 1, so 0 means not yet aligned.
  for (std::int32_t id = 1; id <= 240 && aligned == 0; ++id) {
    const Eigen::Vector3d position = path(0.25 * id);
    const Eigen::Vector3d global =
        yaw * position + shift + Eigen::Vector3d(noise(random), noise(random), noise(random));
    addSource(id, position, global);
    const std::int32_t state = module->update(*map_);
    if (state == GlobalAlignmentModule::ALIGNED) {
      aligned = id;
    } else {
      EXPECT_EQ(state, GlobalAlignmentModule::COLLECTING);
    }
  }
  ASSERT_GT(aligned, 0);
  double spread = 0.0;
  const Eigen::Vector3d first = map_->poseSources(1).begin()->sample.position;
  for (const auto& [id, keyFrame] : map_->keyFrames()) {
    // The key frame that brought the alignment is the one expected beyond 30 m; the earlier ones
    // must lie within it.
    if (id == aligned) continue;
    spread = std::max(spread, (map_->poseSources(id).begin()->sample.position - first).norm());
  }
  EXPECT_LE(spread, 30.0) << "aligned at the first key frame that passes 30 m";
  // Moves the key frames into the global frame. Their map positions had no noise, so the error
  // measured below is that of the alignment alone.
  map_->updateKeyFramePoses(module->alignment());
  for (const auto& [id, keyFrame] : map_->keyFrames()) {
    const Eigen::Vector3d truth = yaw * path(0.25 * id) + shift;
    EXPECT_LT((keyFrame.pose.translation - truth).norm(), 1.0) << "key frame " << id;
  }
}

}  // namespace
