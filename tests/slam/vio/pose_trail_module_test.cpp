#include "slam/vio/pose_trail_module.h"

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/recording_debug_sink.h"
#include "tests/support/room_tour_vio_stream.h"

namespace {

using slam::PoseSource;

constexpr float kGravity = 9.819f;

slam::VioImuSample sample(double time, bool hasFrame,
                          const Eigen::Vector3f& accelerometer = {0.0f, 0.0f, kGravity}) {
  slam::VioImuSample s;
  s.time = time;
  s.hasFrame = hasFrame ? 1 : 0;
  s.accelerometer = {accelerometer.x(), accelerometer.y(), accelerometer.z()};
  return s;
}

class PoseTrailTest : public ::testing::Test {
 protected:
  void SetUp() override { map_ = slam::SlamMap::create(); }

  std::unique_ptr<slam::PoseTrailModule> create() {
    return slam::PoseTrailModule::create(&nextMapPointId_, parameters_, true, sink_);
  }

  std::vector<std::int32_t> poseSourceKinds(std::int32_t id) const {
    std::vector<std::int32_t> kinds;
    for (const PoseSource& source : map_->poseSources(id)) kinds.push_back(source.kind);
    return kinds;
  }

  odometry::Parameters parameters_;
  std::unique_ptr<slam::SlamMap> map_;
  std::int32_t nextMapPointId_ = 1;
  slam::DebugSink* sink_ = nullptr;
};

TEST_F(PoseTrailTest, FirstKeyFrameTakesItsTiltFromTheAccelerometer) {
  std::unique_ptr<slam::PoseTrailModule> module = create();
  slam::VioImuSample first = sample(0.1, true);
  first.position = {1.0, 2.0, 3.0};
  ASSERT_TRUE(module->addImuSample(*map_, first));
  const slam::KeyFrame& keyFrame = *map_->pendingKeyFrame();
  EXPECT_EQ(keyFrame.id, 1);
  EXPECT_EQ(keyFrame.time, 0.1);
  EXPECT_EQ(keyFrame.frameNumber, -1);
  EXPECT_EQ(keyFrame.pose.translation, Eigen::Vector3d(1, 2, 3));
  EXPECT_TRUE(keyFrame.pose.rotation.isApprox(Eigen::Quaterniond::Identity(), 1e-7));
  EXPECT_EQ(keyFrame.odometryPose, keyFrame.pose);
  EXPECT_EQ(keyFrame.previous, nullptr);
  EXPECT_EQ(poseSourceKinds(1),
            std::vector<std::int32_t>{PoseSource::INITIAL_INERTIAL_STATE_PRIOR});
  EXPECT_EQ(map_->inertialState(1).values, (std::array<double, 9>{}));

  // Whatever the accelerometer's direction, even straight down, the key frame turns it upwards;
  // the heading follows the sample orientation (here a yaw of 0.4 rad).
  const Eigen::Quaternionf heading(Eigen::AngleAxisf(0.4f, Eigen::Vector3f::UnitZ()));
  // Nearly opposite directions take a half turn about a horizontal axis, exact only for the
  // exactly opposite one.
  struct Case {
    Eigen::Vector3f direction;
    double tolerance;
  };
  for (const Case& c :
       {Case{{0, 0, 1}, 1e-6}, Case{{1, 0, 0}, 1e-6}, Case{{0.3f, -0.2f, 0.9f}, 1e-6},
        Case{{0, 0, -1}, 1e-6}, Case{{0.001f, 0, -1}, 2e-3}}) {
    const Eigen::Vector3f& direction = c.direction;
    SetUp();
    module = create();
    slam::VioImuSample tilted = sample(0.1, true, direction * kGravity);
    tilted.orientation = {heading.x(), heading.y(), heading.z(), heading.w()};
    ASSERT_TRUE(module->addImuSample(*map_, tilted));
    const Eigen::Quaterniond& q = map_->pendingKeyFrame()->pose.rotation;
    EXPECT_NEAR(q.norm(), 1.0, 1e-6) << direction.transpose();
    EXPECT_LT((q * direction.normalized().cast<double>() - Eigen::Vector3d::UnitZ()).norm(),
              c.tolerance)
        << direction.transpose();
    if (direction.z() > 0.5f) {
      const Eigen::Matrix3d r = q.toRotationMatrix();
      EXPECT_NEAR(std::atan2(r(1, 0) - r(0, 1), r(0, 0) + r(1, 1)), 0.4, 1e-3);
    }
  }
}

// A device in motion: the accelerometer at the first frame is off the vertical by the device's
// acceleration, and a flying one's shakes from sample to sample. The first key frame levels on the
// sum over the levelling window (initAccelerationWindow, 1 s) before it, as the filter does, and
// leaves out what is older.
TEST_F(PoseTrailTest, FirstKeyFrameLevelsOnTheAccelerometerOverTheWindowBeforeIt) {
  struct Case {
    const char* name;
    Eigen::Vector3f older;   // more than the window before the frame
    Eigen::Vector3f recent;  // within the window; every second sample mirrored in x
    Eigen::Vector3f atFrame;
    Eigen::Vector3f level;  // the direction the key frame should turn upwards
  };
  const Case cases[] = {
      {"AcceleratingAtTheFrame", {0, 0, 1}, {0, 0, 1}, {0.2f, 0, 1}, {0, 0, 1}},
      {"ShakingSamples", {0, 0, 1}, {0.3f, 0, 1}, {0.3f, 0, 1}, {0, 0, 1}},
      {"OlderThanTheWindow", {0, 1, 0}, {0, 0.1f, 1}, {0, 0.1f, 1}, {0, 0.1f, 1}},
  };
  constexpr double kRate = 200.0;
  constexpr double kFrameTime = 2.0;
  for (const Case& c : cases) {
    SetUp();
    std::unique_ptr<slam::PoseTrailModule> module = create();
    for (int k = 0; k < static_cast<int>(kFrameTime * kRate); ++k) {
      const double t = k / kRate;
      Eigen::Vector3f direction = kFrameTime - t < 1.0 ? c.recent : c.older;
      if (k % 2 == 1) direction.x() = -direction.x();
      EXPECT_FALSE(module->addImuSample(*map_, sample(t, false, direction.normalized() * kGravity)))
          << c.name;
    }
    ASSERT_TRUE(
        module->addImuSample(*map_, sample(kFrameTime, true, c.atFrame.normalized() * kGravity)))
        << c.name;
    const Eigen::Quaterniond& q = map_->pendingKeyFrame()->pose.rotation;
    EXPECT_LT((q * c.level.normalized().cast<double>() - Eigen::Vector3d::UnitZ()).norm(), 1e-3)
        << c.name;
  }
}

TEST_F(PoseTrailTest, KeyFramesFollowThePreintegratedMotionOnlyWhenSomethingWasIntegrated) {
  std::unique_ptr<slam::PoseTrailModule> module = create();
  ASSERT_TRUE(module->addImuSample(*map_, sample(1.0, true)));
  map_->commitPendingKeyFrame();
  // A frame at the same time integrates nothing: no key frame.
  EXPECT_FALSE(module->addImuSample(*map_, sample(1.0, true)));
  // Samples without a frame only integrate; one second of standing still.
  for (int k = 1; k < 200; ++k)
    EXPECT_FALSE(module->addImuSample(*map_, sample(1.0 + 0.005 * k, false)));
  ASSERT_TRUE(module->addImuSample(*map_, sample(2.0, true)));
  const slam::KeyFrame& second = *map_->pendingKeyFrame();
  EXPECT_EQ(second.id, 2);
  EXPECT_EQ(second.previous, map_->findKeyFrame(1, false));
  EXPECT_LT(second.pose.translation.norm(), 1e-3) << "standing still";
  EXPECT_EQ(second.odometryPose, second.pose);
  ASSERT_TRUE(map_->hasConstraint(1, 2));
  EXPECT_EQ(map_->constraint(1, 2).kind, slam::KeyFrameConstraint::IMU_FACTOR);
  EXPECT_TRUE(poseSourceKinds(2).empty());
  EXPECT_LT(Eigen::Map<const Eigen::Vector3d>(map_->inertialState(2).values.data()).norm(), 1e-3);

  // Not committed: the next key frame has no predecessor and is placed from gravity again.
  for (int k = 1; k < 20; ++k) module->addImuSample(*map_, sample(2.0 + 0.005 * k, false));
  ASSERT_TRUE(module->addImuSample(*map_, sample(2.1, true)));
  const slam::KeyFrame& third = *map_->pendingKeyFrame();
  EXPECT_EQ(third.id, 3);
  EXPECT_EQ(third.previous, nullptr);
  EXPECT_FALSE(map_->hasConstraint(2, 3));
  EXPECT_EQ(poseSourceKinds(3),
            std::vector<std::int32_t>{PoseSource::INITIAL_INERTIAL_STATE_PRIOR});
}

TEST_F(PoseTrailTest, WithoutPreintegrationKeyFramesCopyTheirPredecessor) {
  parameters_.slam.imuFactorsDisabled = true;
  std::unique_ptr<slam::PoseTrailModule> module = create();
  slam::VioImuSample first = sample(1.0, true, {kGravity, 0, 0});
  first.position = {4, 5, 6};
  ASSERT_TRUE(module->addImuSample(*map_, first));
  map_->commitPendingKeyFrame();
  slam::VioImuSample later = sample(1.0, true);
  later.position = {7, 8, 9};
  ASSERT_TRUE(module->addImuSample(*map_, later)) << "nothing integrated, yet a key frame";
  EXPECT_EQ(map_->pendingKeyFrame()->pose, map_->keyFrame(1, false).pose);
  EXPECT_EQ(map_->pendingKeyFrame()->pose.translation, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(map_->inertialStateCount(), 0u);
  EXPECT_FALSE(map_->hasConstraint(1, 2));
  EXPECT_TRUE(poseSourceKinds(1).empty());
}

TEST_F(PoseTrailTest, FramesBringCamerasTracksAndTheTrackModuleEveryEighthFrame) {
  test_support::RecordingDebugSink sink({0, 1, 2, 3});
  sink_ = &sink;
  std::unique_ptr<slam::PoseTrailModule> module = create();
  test_support::RoomTourVioStream stream(parameters_, {true, 2.0});
  std::vector<std::size_t> imagesPerFrame;
  std::int32_t frameNumber = 0;
  for (std::size_t k = 0; k < stream.samples().size(); ++k) {
    if (!module->addImuSample(*map_, stream.imuSample(k))) continue;
    const test_support::RoomTourVioStream::Frame frame = stream.frame(stream.samples()[k].time);
    slam::VioFrameInput input;
    input.frameSet = frame.frameSet.get();
    input.tracks = &frame.tracks;
    input.frameNumber = ++frameNumber;
    input.stationary = frameNumber == 2 ? 1 : 0;
    const std::size_t before = sink.images.size();
    module->addFrame(*map_, input);
    imagesPerFrame.push_back(sink.images.size() - before);
    const slam::KeyFrame& keyFrame = map_->commitPendingKeyFrame();
    EXPECT_EQ(keyFrame.frameNumber, frameNumber);
    EXPECT_EQ(keyFrame.time, frame.frameSet->time);
    // The import's association list; the track module files its keypoints there on its frames.
    if (imagesPerFrame.back() == 0) {
      EXPECT_EQ(map_->descriptorIndex(keyFrame.id).kind, 2);
    }
  }
  ASSERT_GE(imagesPerFrame.size(), 17u);
  for (std::size_t frame = 0; frame < imagesPerFrame.size(); ++frame) {
    EXPECT_EQ(imagesPerFrame[frame] > 0, frame % 8 == 0) << "frame " << frame + 1;
  }
  // The stationary frame's key frame asks for a velocity-and-biases prior.
  EXPECT_EQ(poseSourceKinds(2), std::vector<std::int32_t>{PoseSource::INERTIAL_STATE_PRIOR});

  // Both cameras with the rig's IMU-to-camera transforms; the tracks became map points.
  ASSERT_EQ(map_->cameraCount(), 2u);
  EXPECT_GT(map_->mapPointCount(), 100u);
  std::size_t tracked = 0;
  for (const auto& [id, mapPoint] : map_->mapPoints()) {
    EXPECT_FALSE(module->isTrackedMapPoint(id));
    tracked += module->trackOfMapPoint(id) >= 0 ? 1 : 0;
  }
  EXPECT_GT(tracked, 0u);
  EXPECT_EQ(module->trackOfMapPoint(-5), -1);
}

}  // namespace
