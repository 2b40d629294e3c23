/*
 * Checks how the module turns odometry requests into key frames, relative-pose constraints and map
 * points, by feeding it poses sampled from a known curve and comparing the map with that curve.
 * The fixture builds one camera and one module; `request` makes the input of a frame, and `add`
 * runs it through the map's pending key frame and commits it. Key frame ids and the odometry
 * correction carry over from one `add` to the next, so the order of calls in a test decides its
 * expected ids and poses.
 */
#include "slam/building/vio_constraint_module.h"

#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "slam/optimization/residuals/pose_graph_constraints.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace slam {
namespace {

using test_support::errorOf;

// The camera's pose along a curve: position and a turn that both change with time.
util::Transform truePose(double time) {
  return util::Transform::make(
      Eigen::Vector3d(0.5 * time, 0.2 * std::sin(time), 1.0 + 0.1 * time),
      Eigen::Quaterniond(Eigen::AngleAxisd(0.3 * time, Eigen::Vector3d(0.2, 0.3, 1).normalized())));
}

// The trail carries the inverse of the true pose, so the module has to invert it to reach the
// expected key frame poses. Position gets twice the orientation's uncertainty so that the two
// blocks can be told apart in a constraint.
Slam::TrailPose trailPose(double time, std::int32_t frameNumber, float uncertainty = 0.0f) {
  Slam::TrailPose pose;
  pose.cameraPose = util::Transform::toMatrix(util::Transform::inverse(truePose(time)));
  pose.orientationSpread = Eigen::Matrix3d::Identity() * uncertainty;
  pose.positionCovariance = Eigen::Matrix3d::Identity() * (2 * uncertainty);
  pose.time = time;
  pose.frameNumber = frameNumber;
  return pose;
}

// Only the first camera slot is tracked, as the fixture has a single camera. `depth` goes in
// unchecked, so a test can pass a negative or NaN value.
tracker::Feature track(std::int32_t id, float x, float y, float depth) {
  tracker::Feature feature;
  feature.id = id;
  feature.cameraIndex = {0, -1};
  feature.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::NONE};
  feature.pixel[0] = {x, y};
  feature.depth = depth;
  return feature;
}

// One camera with a blank image; requests are made per frame number from the true poses.
class VioConstraintModuleTest : public ::testing::Test {
 protected:
  // The frame gets its camera and bitmap before the layout is rebuilt from the set, and the module
  // is created last from the finished set. With focal length 300 and centre (160, 120), pixel x =
  // 190 lies at (190 - 160) / 300 = 0.1 in normalised coordinates.
  void SetUp() override {
    const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    auto frameSet = std::make_shared<tracker::FrameSet>();
    frameSet->reset(0, layout, 0.0);
    frameSet->resize(1);
    tracker::CameraFrame& frame = *frameSet->frames[0];
    frame.setReady(true);
    frame.camera = tracker::createCamera(
        test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 300, 300, 160, 120), 320,
        240);
    frame.bitmap = util::Bitmap::createZeroed(320, 240, quorlis::ColorFormat::GRAY);
    layout->rebuild(*frameSet, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    this->frameSet = frameSet;
    module = VioConstraintModule::create(&nextMapPointId, *frameSet, parameters, nullptr);
  }

  // The request of frame n at time n / 10 with trail poses of frames n, n - 1, ... `depth` long.
  Slam::Input request(std::int32_t n, int depth = 3) {
    Slam::Input input;
    input.frameSet = frameSet;
    input.frameNumber = n;
    // The newest pose comes first and the loop stops at frame 0, so `request(2, 6)` holds only
    // frames 2, 1 and 0. Entry k has its own uncertainty, 0.001 * (k + 1), so a sum in a
    // constraint shows which entries went into it.
    for (int k = 0; k < depth && n - k >= 0; ++k) {
      input.trailPoses.push_back(trailPose((n - k) * 0.1, n - k, 0.001f * (k + 1)));
    }
    return input;
  }

  // Adds and commits a key frame; returns its id.
  std::int32_t add(const Slam::Input& input, bool noConstraint = false) {
    module->addKeyFrame(*map, input, noConstraint);
    // The id has to be read before the commit, since the map has no pending key frame afterwards.
    const std::int32_t id = map->pendingKeyFrame()->id;
    map->commitPendingKeyFrame();
    module->resetCarriedMotion();
    return id;
  }

  // The planar test changes these settings after `SetUp` and expects the module to follow, so the
  // module must work from this object and not from a copy. Members are destroyed in reverse order,
  // so the parameters, frame set and counter outlive the module.
  odometry::Parameters parameters;
  std::shared_ptr<const tracker::FrameSet> frameSet;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::int32_t nextMapPointId = 1;
  std::unique_ptr<VioConstraintModule> module;
};

TEST_F(VioConstraintModuleTest, KeyFramesFollowTheTrailWithExactConstraints) {
  testing::internal::CaptureStderr();
  const std::int32_t first = add(request(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the first key frame needs no trail";
  EXPECT_EQ(first, 1);
  EXPECT_EQ(map->keyFrame(1, false).previous, nullptr);
  EXPECT_FALSE(map->hasConstraint(0, 1));
  ASSERT_EQ(std::distance(map->poseSources(1).begin(), map->poseSources(1).end()), 1);
  EXPECT_EQ(map->poseSources(1).begin()->kind, PoseSource::ODOMETRY_POSE_PRIOR);
  EXPECT_TRUE(map->hasCamera(0));

  // Key frames at frames 2, 3 (newest entry = the previous key frame's frame: i = 0) and 7.
  for (const std::int32_t n : {2, 3, 7}) add(request(n, 6));
  for (std::int32_t id = 2; id <= 4; ++id) {
    const KeyFrame& keyFrame = map->keyFrame(id, false);
    const double time = keyFrame.frameNumber * 0.1;
    EXPECT_NEAR((keyFrame.pose.translation - truePose(time).translation).norm(), 0.0, 1e-9);
    EXPECT_NEAR(keyFrame.pose.rotation.angularDistance(truePose(time).rotation), 0.0, 1e-9);
    // Compared by address, as the link must lead to the map's own key frame. A mismatch ends the
    // test because `previous` is dereferenced below.
    ASSERT_EQ(keyFrame.previous, &map->keyFrame(id - 1, false));

    // The pose-graph residual of the constraint vanishes at the true poses.
    const KeyFrameConstraint& constraint = map->constraint(id - 1, id);
    EXPECT_EQ(constraint.kind, KeyFrameConstraint::RELATIVE_POSE);
    const util::Transform measurement = constraint.extractMeasurement();
    const util::Transform a = truePose(keyFrame.previous->frameNumber * 0.1);
    const util::Transform b = truePose(time);
    std::array<float, 36> weight{};
    // Index k * 7 walks the diagonal of a flattened 6 x 6 matrix (0, 7, 14 up to 35), so the
    // weight is the identity and each residual shows its error unscaled.
    for (int k = 0; k < 6; ++k) weight[k * 7] = 1.0f;
    const std::array<double, 3> pa = {a.translation.x(), a.translation.y(), a.translation.z()};
    const std::array<double, 4> qa = {a.rotation.x(), a.rotation.y(), a.rotation.z(),
                                      a.rotation.w()};
    const std::array<double, 3> pb = {b.translation.x(), b.translation.y(), b.translation.z()};
    const std::array<double, 4> qb = {b.rotation.x(), b.rotation.y(), b.rotation.z(),
                                      b.rotation.w()};
    double residual[6];
    poseGraphResidual<double>(
        {measurement.translation.x(), measurement.translation.y(), measurement.translation.z()},
        {measurement.rotation.x(), measurement.rotation.y(), measurement.rotation.z(),
         measurement.rotation.w()},
        weight, {pa.data(), qa.data(), pb.data(), qb.data()}, residual, {});
    for (const double r : residual) EXPECT_NEAR(r, 0.0, 1e-9);
  }
  // i = 0: the identity motion and the newest entry's uncertainty alone.
  const std::array<float, 18> noise = map->constraint(2, 3).extractInformation();
  // The first nine values hold the orientation block and the next nine the position block, so 0
  // and 9 are their first diagonal entries. Frame 3 is one step after frame 2, which leaves only
  // entry k = 0, with 0.001 and 2 * 0.001.
  EXPECT_FLOAT_EQ(noise[0], 0.001f);
  EXPECT_FLOAT_EQ(noise[9], 0.002f);
  // Frame 7 after frame 3: the four newest entries' terms summed.
  EXPECT_FLOAT_EQ(map->constraint(3, 4).extractInformation()[0], 0.001f + 0.002f + 0.003f + 0.004f);
}

TEST_F(VioConstraintModuleTest, TrailWithoutThePreviousFrameWarnsAndSkipsTheConstraint) {
  add(request(0));
  testing::internal::CaptureStderr();
  add(request(9, 3));  // frames 9, 8, 7: frame 0 is gone
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: missing key frame in pose trail, skipping VIO constraint\n");
  // Losing the constraint does not cut the chain: the new key frame still points at its
  // predecessor, unlike the restart below, where the flag removes the link as well.
  EXPECT_EQ(map->keyFrame(2, false).previous, &map->keyFrame(1, false));
  EXPECT_FALSE(map->hasConstraint(1, 2));
  EXPECT_NEAR((map->keyFrame(2, false).pose.translation - truePose(0.9).translation).norm(), 0,
              1e-12)
      << "the corrected odometry pose";

  add(request(10), true);  // the odometry restarted its trail: no predecessor
  EXPECT_EQ(map->keyFrame(3, false).previous, nullptr);
}

// The curve has heights 1.0 and 1.02 at frames 0 and 2, so the exact zeros below come from the
// planar setting. The absolute prior is not flattened: its z stays 3.
TEST_F(VioConstraintModuleTest, PlanarMotionAndPoseSources) {
  parameters.slam.planarMotion = true;
  parameters.slam.useAbsolutePosePrior = true;
  Slam::Input input = request(0);
  input.globalPoseMatch.valid = true;
  input.globalPoseMatch.position = Eigen::Vector3d(1, 2, 3);
  add(input);
  add(request(2));
  EXPECT_EQ(map->keyFrame(1, false).pose.translation.z(), 0.0);
  EXPECT_EQ(map->keyFrame(2, false).pose.translation.z(), 0.0) << "also with a constraint";
  EXPECT_TRUE(map->hasConstraint(1, 2));
  const auto sources = map->poseSources(1);
  ASSERT_EQ(std::distance(sources.begin(), sources.end()), 2);
  EXPECT_EQ(sources.begin()->kind, PoseSource::ABSOLUTE_POSE);
  EXPECT_EQ(sources.begin()->sample.position, Eigen::Vector3d(1, 2, 3));

  // This request has no global match, so switching the odometry prior off leaves the key frame
  // with no source at all.
  parameters.slam.noOdometryPosePrior = true;
  add(request(4));
  EXPECT_TRUE(map->poseSources(3).empty());
}

// Of the four tracks only the first gives a point: 6 has a negative depth, 7 is LOST, and the
// second entry for 5 repeats an id already taken. The repeat has x = 161 instead of 190, so the
// position check shows that the first entry wins.
TEST_F(VioConstraintModuleTest, TracksBecomeMapPointsOnce) {
  Slam::Input input = request(0);
  input.tracks = {track(5, 190, 120, 2.0f), track(6, 200, 100, -1.0f), track(5, 161, 120, 2.0f),
                  track(7, 100, 100, 3.0f)};
  input.tracks[3].status[0] = tracker::Feature::Status::LOST;
  add(input);
  ASSERT_EQ(map->mapPointCount(), 1u) << "no depth: no point; the repeated track is dropped";
  const std::int32_t point = map->mapPoints().begin()->first;
  EXPECT_EQ(module->trackOfMapPoint(point), 5);
  EXPECT_EQ(module->trackOfMapPoint(point + 1), -1);
  // Depth is measured along the viewing ray, not along the camera's z axis: the ray (0.1, 0, 1) is
  // normalised before it is scaled by 2, which gives about (0.199, 0, 1.990) in the camera and
  // (0.199, 0, 2.990) in the world.
  EXPECT_NEAR((map->mapPoint(point).position -
               util::transformPoint(truePose(0), 2.0 * Eigen::Vector3d(0.1, 0, 1).normalized()))
                  .norm(),
              0.0, 1e-6);
  // The first track's pixel, in the normalised coordinates of the tracker camera's model.
  EXPECT_NEAR(map->observation(1, point).entries[0].x, 0.1f, 1e-6f);
  EXPECT_EQ(map->observation(1, point).distance, 2.0f);
  EXPECT_FALSE(module->isTrackedMapPoint(point));

  // The next key frame observes the same map point through the track.
  Slam::Input next = request(1);
  next.tracks = {track(5, 150, 120, 2.1f)};
  add(next);
  EXPECT_TRUE(map->hasObservation(2, point));
  EXPECT_EQ(map->mapPointCount(), 1u);
}

TEST_F(VioConstraintModuleTest, CorrectionMovesByTheSmoothingFactor) {
  add(request(0));
  const util::Transform odometry = map->keyFrame(1, false).odometryPose;
  const util::Transform optimised =
      util::Transform::make(odometry.translation + Eigen::Vector3d(1.0, 0, 0), odometry.rotation);
  module->updateOdometryCorrection(optimised, false);
  // Frame 0 is sent again with the same odometry pose, so the whole shift comes from the
  // correction: a hundredth of the 1.0 offset is 0.01.
  add(request(0, 1), true);
  EXPECT_NEAR((map->keyFrame(2, false).pose.translation - odometry.translation -
               Eigen::Vector3d(0.01, 0, 0))
                  .norm(),
              0.0, 1e-9)
      << "1 % of the way";

  module->updateOdometryCorrection(optimised, true);
  add(request(0, 1), true);
  EXPECT_NEAR((map->keyFrame(3, false).pose.translation - optimised.translation).norm(), 0.0,
              1e-12);
}

TEST_F(VioConstraintModuleTest, KeyFrameIdsOnlyGrow) {
  EXPECT_EQ(errorOf<std::runtime_error>([&] { module->setNextKeyFrameId(0); }),
            "Quorlis error: x:2301");
  // The bound includes equality: 40 may be set twice, 39 is refused, and after that refusal the
  // next key frame still gets 40.
  module->setNextKeyFrameId(40);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { module->setNextKeyFrameId(39); }),
            "Quorlis error: x:2302");
  module->setNextKeyFrameId(40);
  EXPECT_EQ(add(request(0)), 40);
}

TEST_F(VioConstraintModuleTest, NonFiniteRequestsAreRefusedBeforeTheMapChanges) {
  add(request(0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // `field` is both the trace label and the part of the expected message that names the bad value;
  // `spoil` damages just that value in a fresh request.
  struct Case {
    const char* field;
    std::function<void(Slam::Input&)> spoil;
  };
  const std::vector<Case> cases = {
      {"the newest trail pose", [&](Slam::Input& r) { r.trailPoses[0].cameraPose(0, 3) = nan; }},
      {"the velocity", [&](Slam::Input& r) { r.cameraMotion.linearVelocity.y() = nan; }},
      {"the angular velocity",
       [&](Slam::Input& r) { r.cameraMotion.angularVelocity.z() = INFINITY; }},
      {"the pixel of track 3", [&](Slam::Input& r) { r.tracks = {track(3, NAN, 1, 1)}; }},
      {"the depth of track 4", [&](Slam::Input& r) { r.tracks = {track(4, 1, 1, NAN)}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Slam::Input input = request(2);
    c.spoil(input);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { module->addKeyFrame(*map, input, false); }),
              std::string("Quorlis error: SLAM request of frame 2: ") + c.field + " is not finite");
    // Validation has to come before any map change, or a half-built pending key frame would be
    // left behind. The count of 1 is the key frame added at the start.
    EXPECT_EQ(map->pendingKeyFrame(), nullptr);
    EXPECT_EQ(map->keyFrameCount(), 1u);
  }
  Slam::Input empty = request(2);
  empty.trailPoses.clear();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { module->addKeyFrame(*map, empty, false); }),
            "Quorlis error: SLAM request of frame 2 has no pose trail");
  Slam::Input noFrames = request(2);
  noFrames.frameSet.reset();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { module->addKeyFrame(*map, noFrames, false); }),
            "Quorlis error: SLAM request of frame 2 has no frame set");
  EXPECT_EQ(map->pendingKeyFrame(), nullptr);
  EXPECT_EQ(add(request(2)), 2) << "refused requests take no id";
}

}  // namespace
}  // namespace slam
