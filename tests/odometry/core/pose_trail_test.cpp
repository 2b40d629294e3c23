// Pose trails: the default nearest-index rule, the trails over the filter and over an output, and
// the camera matrix composition against the visual update's observation poses with the EuRoC rig's
// non-identity extrinsics.

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/output_pose_trail.h"
#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/observation_pose.h"
#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/tracker_session.h"
#include "util/rotation.h"

namespace {

using odometry_fakes::ScriptedPoseTrail;

// Puts the scalar part first, as the filter and the outputs expect; Eigen's own coefficient
// storage has it last. A zero rotation gives (1, 0, 0, 0).
Eigen::Vector4d quaternion(const Eigen::AngleAxisd& rotation) {
  const Eigen::Quaterniond q(rotation);
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

struct NearestCase {
  double t;
  // A limit of zero or below means no limit: t = 9.4 with 0.0 still finds the pose at 9.5,
  // although it is 0.1 away.
  double maxDifference;
  // Empty when no pose qualifies, which differs from index 0, the newest past pose.
  std::optional<int> expected;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const NearestCase& c, std::ostream* os) {
  *os << "t " << c.t << ", maxDifference " << c.maxDifference << ", expected ";
  if (c.expected) {
    *os << *c.expected;
  } else {
    *os << "none";
  }
}

class DefaultNearestIndexTest : public ::testing::TestWithParam<NearestCase> {};

TEST_P(DefaultNearestIndexTest, PicksTheNewestOfTheNearestPastPoses) {
  ScriptedPoseTrail trail;
  // Past poses are stored newest first, so indexes 0, 1 and 2 stand for 10.0, 9.5 and 9.0.
  for (double time : {10.0, 9.5, 9.0}) {
    ScriptedPoseTrail::Pose pose;
    pose.time = time;
    trail.past.push_back(pose);
  }
  EXPECT_EQ(trail.nearestIndex(GetParam().t, GetParam().maxDifference), GetParam().expected);
}

// 9.25 lies 0.25 from both 9.5 and 9.0 and yields index 1. 8.5 is older than the oldest pose and
// finds nothing even without a limit, while 10.5, newer than the newest, finds index 0 unless the
// limit of 0.25 rules out its distance of 0.5.
INSTANTIATE_TEST_SUITE_P(
    Examples, DefaultNearestIndexTest,
    ::testing::Values(NearestCase{9.4, 0.0, 1}, NearestCase{9.25, 0.0, 1},  // a tie keeps the newer
                      NearestCase{8.5, 0.0, std::nullopt}, NearestCase{10.5, 0.0, 0},
                      NearestCase{10.5, 0.25, std::nullopt}, NearestCase{10.5, -1.0, 0}));

TEST(NoTrackingPriorTest, IsInvalidWithIdentityPosesWhateverTheCameraMatrix) {
  const auto prior = odometry::NoTrackingPrior::create();
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  // A camera matrix other than the identity, so that an identity result shows the matrix is
  // ignored.
  T.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 0.2, 0.3);
  EXPECT_FALSE(prior->isValid());
  EXPECT_TRUE(prior->latestPose(T).isIdentity());
  EXPECT_TRUE(odometry::latestPoseInverse(*prior, T).isIdentity());
  // Recognisable values that show a failed lookup leaves the caller's point untouched.
  Eigen::Vector3d out(7, 7, 7);
  EXPECT_FALSE(prior->featurePosition(1, true, out, 0, 0, 0));
  EXPECT_EQ(out, Eigen::Vector3d(7, 7, 7));
}

TEST(OutputPoseTrailTest, BeforeAnyOutputItIsEmptyAndAnswersWithTheZeroPose) {
  odometry::Parameters parameters;
  const auto trail = odometry::OutputPoseTrail::create(parameters);
  EXPECT_FALSE(trail->isValid());
  EXPECT_EQ(trail->count(), 0);
  // Index 5 lies outside the empty trail, yet position() answers with zeros where timestamp()
  // throws; callers have to check count() or isValid() themselves.
  EXPECT_EQ(trail->position(5), Eigen::Vector3d::Zero());
  EXPECT_THROW(trail->timestamp(0), std::runtime_error);
}

TEST(OutputPoseTrailTest, KeepsTheLastFeatureOfEachIdAndOnePreviousPoseAfterSetPose) {
  odometry::Parameters parameters;
  const auto trail = odometry::OutputPoseTrail::create(parameters);
  odometry::Output output;
  output.status = static_cast<int>(odometry::OutputStatus::TRACKING);
  output.time = 1.0;
  output.setPosition(Eigen::Vector3d(1, 2, 3));
  output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  output.features = std::make_shared<odometry::OutputFeatureList>();
  // Three features for one stored point: the negative id is skipped, and the second feature with
  // id 4 replaces the first, so x ends as 3.0 and not 2.0.
  for (const auto& [id, x] : std::vector<std::pair<int, double>>{{-1, 1.0}, {4, 2.0}, {4, 3.0}}) {
    odometry::OutputFeature feature;
    feature.id = id;
    feature.position = Eigen::Vector3d(x, 0, 0);
    output.features->push_back(feature);
  }
  trail->setOutput(output);
  Eigen::Vector3d point;
  EXPECT_FALSE(trail->featurePosition(-1, true, point, 0, 0, 0));
  ASSERT_TRUE(trail->featurePosition(4, false, point, 0, 0, 0));
  EXPECT_EQ(point.x(), 3.0);

  // Each setPose makes its pose the current one, at index -1. After the second call (4, 5, 6) has
  // moved to index 0, and the output's own pose (1, 2, 3) is gone, since a single previous pose is
  // kept.
  trail->setPose(Eigen::Vector3d(4, 5, 6), Eigen::Vector4d(1, 0, 0, 0), 2.0);
  trail->setPose(Eigen::Vector3d(7, 8, 9), Eigen::Vector4d(1, 0, 0, 0), 3.0);
  ASSERT_EQ(trail->count(), 1);
  EXPECT_EQ(trail->position(0), Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(trail->position(-1), Eigen::Vector3d(7, 8, 9));
  EXPECT_EQ(trail->time(-1), 3.0);

  // A LOST output discards the history: the pose set after it becomes current without leaving a
  // previous one, so motion is not measured across the loss.
  output.status = static_cast<int>(odometry::OutputStatus::LOST);
  trail->setOutput(output);
  trail->setPose(Eigen::Vector3d(4, 5, 6), Eigen::Vector4d(1, 0, 0, 0), 2.0);
  EXPECT_EQ(trail->count(), 0);
}

// A filter with two trail poses along a turn, a frame trail in step with it and the EuRoC stereo
// rig's frames.
class EkfPoseTrailTest : public ::testing::Test {
 protected:
  EkfPoseTrailTest()
      : rig_(test_support::eurocStereoRig()),
        filter_(odometry::Ekf::create(parameters_)),
        frameTrail_(parameters_),
        session_(parameters_, {rig_.cameras[0], rig_.cameras[1]}, rig_.imuToCamera) {
    filter_->setTime(0.0);
    // Steps 0 and 1 become trail poses and step 2 stays the current one. Frames 10, 11 and 12 sit
    // at 0.0, 0.1 and 0.2 s with turns of 0.3, 0.5 and 0.7 rad about a tilted axis, so no two
    // views share a rotation or a position.
    for (int k = 0; k < 3; ++k) {
      const double t = 0.1 * k;
      // Moves the filter on to time t; the pose it predicts is then overwritten by setPose, which
      // makes the geometry exact.
      filter_->predict(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819), t);
      const Eigen::Vector4d q = quaternion(
          Eigen::AngleAxisd(0.3 + 0.2 * k, Eigen::Vector3d(0.2, -0.5, 1.0).normalized()));
      filter_->setPose(Eigen::Vector3d(1.0 + k, -0.5 * k, 0.3), q, -1);
      frameTrail_.setNewestFrame(10 + k, t, t + 0.005);
      if (k < 2) {
        // Both trails must grow together: the result of addFrame decides the argument of
        // addCameraPose, so that one index means the same frame in the filter and in the frame
        // trail.
        const int removed = frameTrail_.addFrame(10 + k, t, t + 0.005);
        filter_->addCameraPose(removed - 1);
      }
    }
    frameSet_ = session_.frameSet(0.2, 2, [&](tracker::FrameSet& set) {
      for (int c = 0; c < 2; ++c) {
        tracker::CameraFrame& frame = *set.frames[c];
        frame.setReady(true);
        frame.setWidth(752);
        frame.setHeight(480);
        frame.camera = rig_.cameras[c];
      }
    });
    // These are plain pointers into the frame set; frameSet_ is a member so that the frames live
    // as long as the list.
    for (auto& frame : frameSet_->frames) cameras_.push_back(frame.get());
    // Comes after the loop because the observation poses are worked out from the filter's and the
    // frame trail's contents.
    trail_ = odometry::EkfPoseTrail::create(*filter_, frameTrail_, parameters_);
    trail_->updateObservationPoses(cameras_);
  }

  // Declaration order matters: the filter, frame trail and session are constructed from
  // parameters_, and the session from rig_ too. trail_, built over the filter and the frame trail,
  // comes last and is therefore destroyed first.
  odometry::Parameters parameters_;
  test_support::StereoRig rig_;
  std::unique_ptr<odometry::Ekf> filter_;
  odometry::FrameTrail frameTrail_;
  test_support::TrackerSession session_;
  std::shared_ptr<tracker::FrameSet> frameSet_;
  odometry::CameraFrameList cameras_;
  std::unique_ptr<odometry::EkfPoseTrail> trail_;
};

TEST_F(EkfPoseTrailTest, IndexesFollowTheFrameTrailWithTheCurrentFrameAtMinusOne) {
  EXPECT_EQ(trail_->count(), 2);
  EXPECT_EQ(trail_->frameId(-1), 12);
  EXPECT_EQ(trail_->frameId(0), 11);
  // Index 1 is frame 10, whose time is 0.0; timestamp() returns the second time given to addFrame,
  // 0.005 s later.
  EXPECT_EQ(trail_->timestamp(1), 0.005);
  EXPECT_EQ(trail_->indexOfFrameId(12), -1);
  // Here the current frame competes with the past ones: 0.19 is nearest to the frame at 0.2 and
  // gives -1, while 0.11 gives index 0.
  EXPECT_EQ(trail_->nearestIndex(0.19, 0.0), -1);
  EXPECT_EQ(trail_->nearestIndex(0.11, 0.0), 0);
  EXPECT_EQ(trail_->position(0), filter_->cameraPosePosition(0));

  const Eigen::Matrix4d latest = odometry::latestTrailPose(*trail_);
  const Eigen::Vector3d translation = latest.topRightCorner<3, 1>();
  EXPECT_TRUE(translation.isApprox(filter_->position()));
  // The trail's pose maps body to world and the filter's quaternion gives the world-to-body
  // rotation, hence the transpose.
  const Eigen::Matrix3d R = util::quaternionToRotation(filter_->orientation());
  const Eigen::Matrix3d rotation = latest.topLeftCorner<3, 3>();
  EXPECT_TRUE(rotation.isApprox(R.transpose()));
}

// The mend of the camera matrix composition: with T the IMU-to-camera matrix, latestPose(T) is
// the camera's camera-to-world pose and latestPoseInverse(T) maps world points into the camera
// exactly as the visual update's observation poses do.
TEST_F(EkfPoseTrailTest, CameraPosesAgreeWithTheObservationPosesOfEveryCamera) {
  const Eigen::Vector3d world(2.5, 1.0, -0.7);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const Eigen::Matrix4d T = cameras_[c]->imuToCamera();
    // With an identity matrix a wrong order of composition would go unnoticed.
    ASSERT_FALSE(T.isIdentity(1e-6));
    for (int frame = 0; frame < 3; ++frame) {
      Eigen::Vector3d centre;
      Eigen::Matrix3d rotation;
      odometry::observationCameraPose(*filter_, cameras_, frame, c, centre, rotation);
      const Eigen::Vector3d expected = rotation * (world - centre);
      // Observation poses count the current frame as 0, the trail counts it as -1. Frame 0
      // therefore uses the latest pose, and frames 1 and 2 use trail indexes 0 and 1.
      const Eigen::Matrix4d worldToCamera =
          frame == 0 ? odometry::latestPoseInverse(*trail_, T)
                     : odometry::rigidInverse(trail_->pose(frame - 1, T));
      const Eigen::Vector3d actual =
          worldToCamera.topLeftCorner<3, 3>() * world + worldToCamera.topRightCorner<3, 1>();
      EXPECT_LT((actual - expected).norm(), 1e-12);
    }
    EXPECT_TRUE(odometry::previousPoseInverse(*trail_, T)
                    .isApprox(odometry::rigidInverse(trail_->previousPose(T))));
  }
}

TEST_F(EkfPoseTrailTest, FeaturePositionsNeedAStoredPointOrPermissionToTriangulate) {
  Eigen::Vector3d out(7, 7, 7);
  EXPECT_FALSE(trail_->featurePosition(99, false, out, 0.0, 0.0, 0.0));
  // Permission to triangulate is not enough: no frame holds an observation of track 99.
  EXPECT_FALSE(trail_->featurePosition(99, true, out, 0.0, 0.0, 0.0));
  EXPECT_EQ(out, Eigen::Vector3d(7, 7, 7));
}

// A track seen by the left camera in the newest and the oldest frame is triangulated from those
// two views; the distance gates apply to its distance from the newest camera.
TEST_F(EkfPoseTrailTest, TracksWithoutStereoPointsAreTriangulatedFromTheirNewestAndOldestViews) {
  constexpr int kTrack = 77;
  Eigen::Vector3d centre;
  Eigen::Matrix3d rotation;
  odometry::observationCameraPose(*filter_, cameras_, 0, 0, centre, rotation);
  // Inverts rotation * (world - centre), which places the point 4 m in front of the newest left
  // camera.
  const Eigen::Vector3d world = centre + rotation.transpose() * Eigen::Vector3d(0.2, -0.1, 4.0);
  // Frame 1 lies between the two and gets no observation, so the result can only come from the
  // newest and the oldest view.
  for (int frame : {0, 2}) {
    odometry::observationCameraPose(*filter_, cameras_, frame, 0, centre, rotation);
    const Eigen::Vector3d inCamera = rotation * (world - centre);
    // Guards the division by depth below and makes sure the point is in front of both cameras.
    ASSERT_GT(inCamera.z(), 0.0);
    odometry::FrameTrail::Observation observation;
    // The -1 leaves the second camera's slot empty, so there is no stereo match to take a point
    // from.
    observation.cameraIndex = {0, -1};
    observation.camera[0].normalized = inCamera.head<2>() / inCamera.z();
    observation.camera[0].rawNormalized = observation.camera[0].normalized;
    // The same pixel in both views, not the true projection; the point is still recovered to 1e-9,
    // so triangulation works from the normalized coordinates.
    observation.camera[0].pixel = Eigen::Vector2d(100, 100);
    frameTrail_.frameAt(frame)->observations[kTrack] = observation;
  }
  trail_->updateObservationPoses(cameras_);
  // About 4.006 m, the length of the point's offset in the newest camera.
  const double distance = (Eigen::Vector3d(0.2, -0.1, 4.0)).norm();

  Eigen::Vector3d out(7, 7, 7);
  EXPECT_FALSE(trail_->featurePosition(kTrack, false, out, 0.0, 0.0, 0.0));
  EXPECT_EQ(out, Eigen::Vector3d(7, 7, 7));
  ASSERT_TRUE(trail_->featurePosition(kTrack, true, out, 0.0, 0.0, 0.0));
  EXPECT_LT((out - world).norm(), 1e-9);
  // The three trailing numbers are gates in metres. The first two are lower bounds, each refusing
  // the point when set 0.1 above its distance; the third is an upper bound, refusing it when set
  // 0.1 below. An upper bound of 0 means none, as the successful call above shows.
  EXPECT_FALSE(trail_->featurePosition(kTrack, true, out, distance + 0.1, 0.0, 0.0));
  EXPECT_TRUE(trail_->featurePosition(kTrack, true, out, distance - 0.1, 0.0, distance + 0.1));
  EXPECT_FALSE(trail_->featurePosition(kTrack, true, out, 0.0, distance + 0.1, 0.0));
  EXPECT_FALSE(trail_->featurePosition(kTrack, true, out, 0.0, 0.0, distance - 0.1));
}

}  // namespace
