/*
 * Tests which key frame leaves a full sliding window, and what the pose-trail store reports for
 * the newest one. The window tests work on a chain of key frames and compare the id lists before
 * and after each call, so they see the choice only through the map. Choices depend on how many
 * calls a window has had, which is why the tests build a new window when they start over. The
 * store tests use a small map with hand-picked numbers, so each output field can be worked out
 * from the fixture.
 */
#include "slam/vio/vio_window.h"

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "slam/vio/pose_trail_module.h"
#include "slam/vio/vio_records.h"
#include "tests/support/camera_fixtures.h"

namespace {

using slam::VariableKey;
using slam::VariableKind;
using slam::VariableSet;
using slam::VioMapperMarginalization;

// A window of key frames 1 m apart along x, linked in a chain; each call adds the next one.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Key frames leave outright: no IMU factors to merge, no prior to fold them into.
    parameters_.slam.imuFactorsDisabled = true;
    map_ = slam::SlamMap::create();
    // Restarting the ids lets a test call SetUp again in mid-course and get the same chain, 1 to
    // 21, in a new map.
    nextId_ = 1;
    // One more than the window size of 20, so the first call has to remove one. The key frame at
    // position p from the newest has id 21 - p.
    for (int i = 0; i < 21; ++i) addKeyFrame();
  }

  void addKeyFrame() {
    const std::int32_t id = nextId_++;
    slam::KeyFrame& keyFrame = map_->addKeyFrame(id);
    keyFrame.pose.translation = Eigen::Vector3d(id, 0.0, 0.0);
    // Must come before last_ is updated, or the key frame would be linked to itself.
    if (id > 1) map_->setPreviousKeyFrame(id, lastId());
    last_ = id;
  }
  std::int32_t lastId() const { return last_; }

  std::vector<std::int32_t> ids() const {
    std::vector<std::int32_t> newestFirst;
    for (const auto& [id, keyFrame] : map_->keyFramesReversed()) newestFirst.push_back(id);
    return newestFirst;
  }

  // The position (from the newest) of the key frame one call removes; -1 when none.
  int removedPosition(VioMapperMarginalization& window) {
    const std::vector<std::int32_t> before = ids();
    EXPECT_TRUE(window.marginalizeIfNeeded(*map_));
    const std::vector<std::int32_t> after = ids();
    for (std::size_t p = 0; p < before.size(); ++p) {
      // The first mismatch marks the gap. If the oldest of 21 went, the other 20 entries all match
      // and p = 20 runs past the shorter list; testing the size first also keeps after[p] in
      // range.
      if (p >= after.size() || after[p] != before[p]) return static_cast<int>(p);
    }
    return -1;
  }

  odometry::Parameters parameters_;
  std::unique_ptr<slam::SlamMap> map_;
  std::int32_t nextId_ = 1;
  std::int32_t last_ = 0;
};

TEST_F(WindowTest, SpacingRuleRemovesAtGrowingDistancesAndTheOldestEverySixteenthCall) {
  // The positions below hold only for these defaults: the spacing rule starts at 20 - 4 = 16, and
  // an offset of 0 leaves the sparse band empty.
  ASSERT_EQ(parameters_.odometry.cameraTrailLength, 20);
  ASSERT_EQ(parameters_.odometry.sparseFrameCount, 4);
  ASSERT_EQ(parameters_.odometry.sparseFrameOffset, 0);
  const std::unique_ptr<VioMapperMarginalization> window =
      VioMapperMarginalization::create(parameters_, nullptr);
  // Call n removes position 16 plus the number of times 2 divides n: call 1 gives 16, call 2 gives
  // 17, call 12 gives 18, call 8 gives 19 and call 16 gives 20, the oldest.
  const std::vector<int> expected = {16, 17, 16, 18, 16, 17, 16, 19,
                                     16, 17, 16, 18, 16, 17, 16, 20};
  for (std::size_t call = 0; call < expected.size(); ++call) {
    EXPECT_EQ(removedPosition(*window), expected[call]) << "call " << call + 1;
    EXPECT_EQ(map_->keyFrameCount(), 20u);
    // Refills the map to 21, so the next call again has exactly one to remove.
    addKeyFrame();
  }
  // A window at its size is left alone.
  map_->removeKeyFrame(lastId(), false);
  EXPECT_EQ(removedPosition(*window), -1);
}

TEST_F(WindowTest, RedundantSecondNewestAndOddIdsInTheSparseBandGoFirst) {
  // The second-newest key frame (20) sits within 1 cm and 30° of key frame 5.
  map_->keyFrame(20, false).pose.translation = Eigen::Vector3d(5.005, 0.0, 0.0);
  std::unique_ptr<VioMapperMarginalization> window =
      VioMapperMarginalization::create(parameters_, nullptr);
  EXPECT_EQ(removedPosition(*window), 1);

  // Band of 2 with divisor 2: from position 20 - 1 - 2 - 4 = 13 on, the first odd id.
  SetUp();
  parameters_.odometry.sparseFrameOffset = 2;
  // A new window also restarts the call count on which the spacing rule depends.
  window = VioMapperMarginalization::create(parameters_, nullptr);
  const std::vector<std::int32_t> before = ids();
  // Position 13 holds id 21 - 13 = 8, which is even and passed over; position 14 holds id 7, the
  // first odd one.
  EXPECT_EQ(before[13] % 2, 0);
  EXPECT_EQ(removedPosition(*window), 14);
  // Divisor 1 switches the band off: the spacing rule's first choice.
  SetUp();
  parameters_.odometry.sparseFrameStride = 1;
  window = VioMapperMarginalization::create(parameters_, nullptr);
  EXPECT_EQ(removedPosition(*window), 16);
}

TEST_F(WindowTest, MergedKeyFramesAreNeverChosen) {
  // Key frame 5 (position 16) and 20 (position 1, redundant) are protected.
  map_->keyFrame(20, false).pose.translation = Eigen::Vector3d(5.005, 0.0, 0.0);
  // Declared ahead of the window, which receives its address, so the set is destroyed after the
  // window.
  VariableSet merged = {VariableKey{VariableKind::KEY_FRAME, 5},
                        VariableKey{VariableKind::KEY_FRAME, 20}};
  const std::unique_ptr<VioMapperMarginalization> window =
      VioMapperMarginalization::create(parameters_, &merged);
  // The spacing rule hits key frame 5; the newest unprotected one from position W = 20 down is
  // taken instead.
  EXPECT_EQ(removedPosition(*window), 20);
  // Every key frame protected but the oldest chain ones: position m.
  addKeyFrame();
  for (const auto& [id, keyFrame] : map_->keyFrames()) {
    merged.insert(VariableKey{VariableKind::KEY_FRAME, id});
  }
  EXPECT_EQ(removedPosition(*window), 20);
}

// A pose-trail module that knows one track: map point 12 follows track 7.
class OneTrack : public slam::PoseTrailModule {
 public:
  bool addImuSample(slam::SlamMap&, const slam::VioImuSample&) override { return false; }
  void addFrame(slam::SlamMap&, const slam::VioFrameInput&) override {}
  bool retrackNewestKeyFrame(slam::SlamMap&, const tracker::FrameSet&) override { return false; }
  // False even for map point 12, so the feature codes expected below follow from trackOfMapPoint
  // alone.
  bool isTrackedMapPoint(std::int32_t) const override { return false; }
  std::int32_t trackOfMapPoint(std::int32_t id) const override { return id == 12 ? 7 : -1; }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map_ = slam::SlamMap::create();
    slam::CameraRecord& camera = map_->addCamera(0);
    camera.model = slam::cameraModelFromTracker(
        parameters_,
        tracker::createCamera(
            test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 400, 400, 320, 240),
            640, 480));
    store_ = slam::PoseTrailStore::create(parameters_, poseTrail_);
    for (std::int32_t id = 1; id <= 3; ++id) {
      slam::KeyFrame& keyFrame = map_->addKeyFrame(id);
      // The newest key frame, 3, thus has time 1.5, frame number 13, position (3, 6, 0) and a turn
      // of 0.9 rad about z.
      keyFrame.time = 0.5 * id;
      keyFrame.frameNumber = 10 + id;
      keyFrame.pose.translation = Eigen::Vector3d(id, 2.0 * id, 0.0);
      keyFrame.pose.rotation =
          Eigen::Quaterniond(Eigen::AngleAxisd(0.3 * id, Eigen::Vector3d::UnitZ()));
    }
    slam::InertialState& state = map_->addInertialState(3);
    // Three velocity values, then the gyroscope bias, then the accelerometer bias; the tracking
    // test reads them back in that order.
    state.values = {0.1, 0.2, 0.3, 0.01, 0.02, 0.03, 0.4, 0.5, 0.6};
    for (const std::int32_t point : {12, 13}) {
      map_->addMapPoint(point).position = Eigen::Vector3d(point, 0, 4);
      // Seen by camera 0 in normalised coordinates. With focal length 400 and centre (320, 240)
      // this is pixel (400 * 0.1 + 320, 400 * -0.05 + 240) = (360, 220).
      map_->addObservation(3, point).entries.push_back({0, 0.1f, -0.05f});
    }
    sample_.gyroscope = {0.5f, -0.2f, 0.1f};
    sample_.accelerometer = {0.0f, 0.0f, 9.8f};
  }

  const slam::KeyFrame& newest() { return map_->keyFrame(3, false); }

  odometry::Parameters parameters_;
  OneTrack poseTrail_;
  std::unique_ptr<slam::SlamMap> map_;
  // Declared after the parameters and the module it is created from, so it is destroyed before
  // them.
  std::unique_ptr<slam::PoseTrailStore> store_;
  slam::VioImuSample sample_;
};

// Outputs carry the inverse of the key frame's rotation, with w first.
Eigen::Vector4d conjugate(const Eigen::Quaterniond& q) { return {q.w(), -q.x(), -q.y(), -q.z()}; }

TEST_F(StoreTest, StatusFollowsFailureAndFirstResultWithThePoseAlways) {
  struct Case {
    bool resultFlag;
    bool failed;
    std::int32_t status;
  };
  // Failure wins over the result flag. Without a failure, status 0 means no result yet; the flag
  // alone gives 2, as the next test checks.
  for (const Case& c : {Case{true, true, 3}, Case{false, true, 3}, Case{false, false, 0}}) {
    odometry::Output output;
    output.trackingQuality = 0.8f;
    store_->fillOutput(*map_, newest(), sample_, c.resultFlag, c.failed, output);
    EXPECT_EQ(output.status, c.status);
    EXPECT_EQ(output.time, 1.5);
    EXPECT_EQ(output.getPosition(), Eigen::Vector3d(3, 6, 0));
    EXPECT_TRUE(output.getOrientation().isApprox(conjugate(newest().pose.rotation)));
    if (c.failed) {
      EXPECT_EQ(output.trackingQuality, 0.0f);
    }
    // Outside normal tracking both pointers stay null, which differs from an empty list.
    EXPECT_EQ(output.poseTrail, nullptr);
    EXPECT_EQ(output.features, nullptr);
  }

  std::array<double, 3> position{};
  std::array<double, 4> orientation{};
  store_->keyFramePose(newest(), position, orientation);
  EXPECT_EQ(position, (std::array<double, 3>{3, 6, 0}));
  const Eigen::Vector4d expected = conjugate(newest().pose.rotation);
  EXPECT_EQ(orientation,
            (std::array<double, 4>{expected(0), expected(1), expected(2), expected(3)}));
}

TEST_F(StoreTest, TrackingOutputCarriesStateTrailAndFeaturePoints) {
  odometry::Output output;
  store_->fillOutput(*map_, newest(), sample_, true, false, output);
  EXPECT_EQ(output.status, 2);
  EXPECT_EQ(output.getVelocity(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(output.getGyroscopeBias(), Eigen::Vector3d(0.01, 0.02, 0.03));
  EXPECT_EQ(output.getAccelerometerBias(), Eigen::Vector3d(0.4, 0.5, 0.6));
  EXPECT_EQ(output.getAccelerometerTransform(), Eigen::Vector3d::Ones());
  EXPECT_EQ(output.getVelocityCovariance(), Eigen::Matrix3d::Zero());
  // The sample minus its bias, not rotated: (0 - 0.4, 0 - 0.5, 9.8 - 0.6).
  EXPECT_TRUE(output.acceleration.isApprox(Eigen::Vector3f(-0.4f, -0.5f, 9.2f)));
  // The rate has its bias removed too, 0.5 - 0.01 = 0.49 and so on, but is then turned by the key
  // frame's rotation.
  const Eigen::Vector3d rate = newest().pose.rotation * Eigen::Vector3d(0.49, -0.22, 0.07);
  EXPECT_TRUE(output.angularVelocity.isApprox(rate.cast<float>(), 1e-5f));

  // The trail: every other key frame, newest first.
  ASSERT_NE(output.poseTrail, nullptr);
  ASSERT_EQ(output.poseTrail->size(), 2u);
  const odometry::PoseTrailEntry& second = (*output.poseTrail)[0];
  EXPECT_EQ(second.time, 1.0);
  EXPECT_EQ(second.frameIndex, 12);
  EXPECT_EQ(second.position, Eigen::Vector3d(2, 4, 0));
  EXPECT_TRUE(second.orientation.isApprox(conjugate(map_->keyFrame(2, false).pose.rotation)));
  EXPECT_EQ((*output.poseTrail)[1].frameIndex, 11);

  // Map point 12 reports its track 7 with status 1; map point 13 has none: -13 with status 3.
  ASSERT_NE(output.features, nullptr);
  ASSERT_EQ(output.features->size(), 2u);
  const odometry::OutputFeature& tracked = (*output.features)[0];
  EXPECT_EQ(tracked.id, 7);
  EXPECT_EQ(tracked.code, 1);
  EXPECT_FLOAT_EQ(tracked.pixelX, 360.0f);
  EXPECT_FLOAT_EQ(tracked.pixelY, 220.0f);
  EXPECT_EQ(tracked.position, Eigen::Vector3d(12, 0, 4));
  // Without a track the map point's own id is reported, negated.
  EXPECT_EQ((*output.features)[1].id, -13);
  EXPECT_EQ((*output.features)[1].code, 3);

  // Only the newest key frame: an empty trail.
  map_->removeKeyFrame(1, false);
  map_->removeKeyFrame(2, false);
  store_->fillOutput(*map_, newest(), sample_, true, false, output);
  ASSERT_NE(output.poseTrail, nullptr);
  // The same output object is reused, so this also shows that the earlier two entries are
  // replaced.
  EXPECT_TRUE(output.poseTrail->empty());
}

}  // namespace
