// The EKF odometry's coupling to SLAM, with a scripted bridge made through the factory seam: which
// frames reach the bridge and as what, a LOST request and applied results, the SLAM points in the
// debug record and in the output, and outputs expressed in the SLAM map frame.

#include "odometry/core/slam_bridge.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/core/coordinate_transformer.h"
#include "odometry/core/ekf_odometry.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/visual_update_debug.h"
#include "parameters/parameters.h"
#include "tests/odometry/core/still_device_session.h"
#include "tracker/tracking/frame_set_debug_record.h"

namespace {

using odometry_test::StillDeviceSession;

// Answers as scripted and records every frame it is handed.
class ScriptedBridge : public odometry::SlamBridge {
 public:
  struct Call {
    int frameIndex;
    bool frameUsable;
    std::size_t trailFrames;
  };

  explicit ScriptedBridge(odometry::CoordinateTransformer& transformer)
      : transformer(transformer) {}

  bool processFrame(const Eigen::Vector3d&, odometry::Ekf&, odometry::FrameTrail& frameTrail,
                    odometry::EkfPoseTrail&, odometry::GlobalPoseFusion*, odometry::VisualUpdate&,
                    int, const std::shared_ptr<tracker::FrameSet>& frameSet,
                    const std::vector<std::shared_ptr<util::LidarSample>>&,
                    const std::vector<tracker::CameraFrame*>&, const odometry::TrackingResult&,
                    bool frameUsable, bool& requestMade, bool& lost) override {
    calls.push_back({frameSet->sequenceNumber, frameUsable, frameTrail.frameCount()});
    requestMade = requestSlam;
    lost = reportLost;
    return applyResult;
  }
  bool slamReady() const override { return ready; }
  bool isFilterCouplingOn() const override { return coupling; }
  const std::vector<odometry::SlamPoint>& slamPoints() const override { return points; }
  const odometry::TrackToSlamPoint& trackToSlamPoint() const override { return table; }
  std::shared_ptr<const mapping::MeshData> latestMesh() const override { return mesh; }
  void setVisualizationSink(odometry::VisualizationSink*) override {}

  odometry::CoordinateTransformer& transformer;
  bool ready = false;
  bool coupling = true;
  bool applyResult = false;
  bool reportLost = false;
  bool requestSlam = false;
  std::vector<odometry::SlamPoint> points;
  odometry::TrackToSlamPoint table;
  std::shared_ptr<const mapping::MeshData> mesh;
  std::vector<Call> calls;
};

class SlamBridgeTest : public ::testing::Test {
 protected:
  void build() {
    session_.parameters.slam.useSlam = true;
    session_.build([this](odometry::OdometrySession&, odometry::CoordinateTransformer& transformer,
                          odometry::LidarInput&) {
      auto bridge = std::make_unique<ScriptedBridge>(transformer);
      bridge_ = bridge.get();
      return bridge;
    });
  }

  StillDeviceSession session_;
  ScriptedBridge* bridge_ = nullptr;
};

// A stationary filter with a full trail hands frames to a ready bridge without adding them to the
// trail; to a bridge that is not ready it hands them after adding them, as every frame before.
TEST_F(SlamBridgeTest, AReadyBridgeTakesTheFramesThatAStationaryFullTrailRefuses) {
  session_.parameters.odometry.detectImuStationarity = true;
  session_.accelerometerNoise = 0.01;
  build();
  const int trailLength = session_.parameters.odometry.cameraTrailLength;
  session_.runFrames(trailLength + 3);
  ASSERT_TRUE(session_.backend->filter().isStationary());
  ASSERT_EQ(bridge_->calls.size(), static_cast<std::size_t>(trailLength + 3));
  for (const ScriptedBridge::Call& call : bridge_->calls) EXPECT_TRUE(call.frameUsable);
  const odometry::FrameTrail& trail = session_.backend->frameTrail();
  EXPECT_EQ(trail.frameId(1), bridge_->calls.back().frameIndex);  // added

  bridge_->ready = true;
  const std::vector<StillDeviceSession::Step> steps = session_.runFrames(3);
  ASSERT_EQ(bridge_->calls.size(), static_cast<std::size_t>(trailLength + 6));
  const int lastAdded = trailLength + 2;
  EXPECT_EQ(trail.frameId(1), lastAdded);  // not added any more
  EXPECT_EQ(trail.frameId(0), steps.back().output.tag);
  // No visual update has accepted a track, so the previous frame counts as kept.
  EXPECT_TRUE(bridge_->calls.back().frameUsable);
  EXPECT_EQ(bridge_->calls.back().trailFrames, static_cast<std::size_t>(trailLength + 1));
}

TEST_F(SlamBridgeTest, WithTheVisualUpdateOffEveryFrameIsAddedAndReachesTheBridge) {
  session_.parameters.odometry.visualUpdateEnabled = false;
  build();
  bridge_->ready = true;
  const std::vector<StillDeviceSession::Step> steps = session_.runFrames(4);
  ASSERT_EQ(bridge_->calls.size(), 4u);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    EXPECT_EQ(bridge_->calls[k].frameIndex, steps[k].output.tag);
    EXPECT_TRUE(bridge_->calls[k].frameUsable);
  }
  EXPECT_EQ(session_.backend->frameTrail().frameId(1), steps.back().output.tag);
}

// The output status while the bridge couples SLAM to the filter, the back end's initialisation by
// an applied result, and a LOST request of the bridge.
TEST_F(SlamBridgeTest, AppliedResultsInitialiseAndALostRequestSetsLost) {
  build();
  std::vector<StillDeviceSession::Step> steps = session_.runFrames(3);
  ASSERT_FALSE(session_.backend->isInitialized());
  EXPECT_EQ(steps.back().result, 1);
  EXPECT_EQ(steps.back().output.status,
            static_cast<int>(odometry::OutputStatus::TRACKING_UNINITIALIZED));

  bridge_->applyResult = true;
  bridge_->coupling = false;
  bridge_->ready = true;
  EXPECT_EQ(session_.runFrames(1).back().result, 2);
  EXPECT_FALSE(session_.backend->isInitialized());

  bridge_->coupling = true;
  bridge_->ready = false;
  session_.runFrames(1);
  EXPECT_FALSE(session_.backend->isInitialized());
  bridge_->ready = true;
  steps = session_.runFrames(1);
  EXPECT_TRUE(session_.backend->isInitialized());
  EXPECT_EQ(steps.back().output.status, static_cast<int>(odometry::OutputStatus::TRACKING));

  bridge_->reportLost = true;
  steps = session_.runFrames(1);
  EXPECT_EQ(steps.back().output.status, static_cast<int>(odometry::OutputStatus::LOST));
  const std::string text = session_.backend->statusText();
  EXPECT_EQ(text.substr(text.size() - 6), ", LOST");
}

// A coupled filter's tracking outputs wait for SLAM's map, but not for ever: after
// slamReadyTimeout seconds of held outputs the odometry's go out on their own, and the back end
// still counts as initialised only once SLAM is ready.
TEST_F(SlamBridgeTest, ACoupledFilterWaitsForSlamOnlyUntilTheTimeout) {
  session_.parameters.slam.slamReadyTimeout = 0.5;
  build();
  const int held = static_cast<int>(odometry::OutputStatus::TRACKING_UNINITIALIZED);
  const int tracking = static_cast<int>(odometry::OutputStatus::TRACKING);
  double firstHeld = NAN;
  double firstTracking = NAN;
  for (const StillDeviceSession::Step& step : session_.runFrames(12)) {
    if (step.output.status == held && std::isnan(firstHeld)) firstHeld = step.time;
    if (step.output.status == tracking && std::isnan(firstTracking)) firstTracking = step.time;
  }
  ASSERT_FALSE(std::isnan(firstHeld));
  ASSERT_FALSE(std::isnan(firstTracking));
  EXPECT_GE(firstTracking - firstHeld, 0.5 - 1e-6);
  EXPECT_LT(firstTracking - firstHeld, 0.6);
  EXPECT_FALSE(session_.backend->isInitialized());

  bridge_->applyResult = true;
  bridge_->ready = true;
  session_.runFrames(1);
  EXPECT_TRUE(session_.backend->isInitialized());
}

TEST_F(SlamBridgeTest, SlamPointsReachTheDebugRecordAndTheOutputInMapCoordinates) {
  build();
  session_.runFrames(2);
  // Track 3 has a map point; the other two points have no track in the trail.
  bridge_->points = {{7, 3, Eigen::Vector3d(1, 2, 3)},
                     {9, -1, Eigen::Vector3d(4, 5, 6)},
                     {11, 1000, Eigen::Vector3d(7, 8, 9)}};
  bridge_->table = {{3, 0}, {1000, 2}};
  const auto owner = std::make_shared<int>(0);
  bridge_->mesh = std::shared_ptr<const mapping::MeshData>(
      owner, reinterpret_cast<const mapping::MeshData*>(owner.get()));
  Eigen::Matrix4d B = Eigen::Matrix4d::Identity();
  B.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  B.topRightCorner<3, 1>() = Eigen::Vector3d(10, 0, 0);
  bridge_->transformer.odometryToSlam = B;
  bridge_->transformer.slamToOdometry = B.inverse();

  odometry::SyncedSample sample = session_.sample(session_.time());
  sample.frameSet = session_.frameSet(sample.imu.time);
  sample.frameSet->debugRecord = std::make_shared<tracker::FrameSetDebugRecord>();
  const StillDeviceSession::Step step = session_.process(sample);
  ASSERT_EQ(step.result, 1);

  const tracker::FrameSetDebugRecord& record = *sample.frameSet->debugRecord;
  ASSERT_NE(record.visualUpdate, nullptr);
  const std::vector<int>& indexes = record.visualUpdate->trackSlamPointIndex;
  ASSERT_EQ(indexes.size(), record.deliveredFeatures.size());
  for (std::size_t k = 0; k < indexes.size(); ++k) {
    EXPECT_EQ(indexes[k], record.deliveredFeatures[k].id == 3 ? 0 : -1);
  }

  ASSERT_NE(step.output.features, nullptr);
  const odometry::OutputFeatureList& features = *step.output.features;
  ASSERT_GE(features.size(), 3u);
  const auto inMap = [&](const Eigen::Vector3d& p) {
    return Eigen::Vector3d(B.topLeftCorner<3, 3>() * p + B.topRightCorner<3, 1>());
  };
  const std::vector<int> ids = {3, -9, 1000};  // no track: the negated point id
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(features[k].id, ids[k]);
    EXPECT_EQ(features[k].code, static_cast<int>(odometry::OutputFeatureCode::SLAM_MAP_POINT));
    EXPECT_LT((features[k].position - inMap(bridge_->points[k].position)).norm(), 1e-12);
  }
  const auto track3 = std::find_if(record.deliveredFeatures.begin(), record.deliveredFeatures.end(),
                                   [](const tracker::Feature& track) { return track.id == 3; });
  ASSERT_NE(track3, record.deliveredFeatures.end());
  EXPECT_EQ(features[0].pixelX, track3->pixel[0].x);
  EXPECT_EQ(features[0].pixelY, track3->pixel[0].y);
  EXPECT_EQ(features[1].pixelX, -1.0f);
  EXPECT_EQ(features[2].pixelY, -1.0f);
  EXPECT_EQ(step.output.mesh, bridge_->mesh);
}

// With the map frame tied to the odometry frame by A, the output pose and the pose trail are the
// filter's poses converted through A and the camera transform of the first camera.
TEST_F(SlamBridgeTest, OutputsAreExpressedInTheMapFrame) {
  session_.yawRate = 0.4;
  build();
  session_.runFrames(3);
  odometry::CoordinateTransformer& transformer = bridge_->transformer;
  ASSERT_TRUE(transformer.cameraTransformSet);
  ASSERT_FALSE(transformer.cameraTransform.isIdentity(1e-6));
  double tf = 0.0;
  ASSERT_TRUE(session_.backend->filter().time(tf));

  // Identity transforms: the filter's own pose and covariances.
  odometry::Output plain;
  session_.backend->computeOutputAt(plain, false, tf);
  const odometry::Ekf& filter = session_.backend->filter();
  EXPECT_LT((plain.getPosition() - filter.position()).norm(), 1e-9);
  EXPECT_LT(std::min((plain.getOrientation() - filter.orientation()).norm(),
                     (plain.getOrientation() + filter.orientation()).norm()),
            1e-9);
  const double s =
      session_.parameters.odometry.noiseScale * session_.parameters.odometry.noiseScale;
  EXPECT_TRUE(plain.getPositionCovariance().isApprox(filter.positionCovariance() / s, 1e-9));

  Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
  A.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.6, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  A.topRightCorner<3, 1>() = Eigen::Vector3d(-2, 3, 0.5);
  transformer.slamToOdometry = A;
  transformer.odometryToSlam = A.inverse();
  odometry::Output o;
  session_.backend->computeOutputAt(o, false, tf);
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  transformer.convertPose(filter.position(), filter.orientation(), p, q);
  EXPECT_LT((o.getPosition() - p).norm(), 1e-9);
  EXPECT_LT(std::min((o.getOrientation() - q).norm(), (o.getOrientation() + q).norm()), 1e-9);
  EXPECT_GT((p - filter.position()).norm(), 1.0);
  ASSERT_EQ(o.poseTrailSize(), plain.poseTrailSize());
  ASSERT_GT(o.poseTrailSize(), 0);
  for (int i = 0; i < o.poseTrailSize(); ++i) {
    transformer.convertPose(filter.cameraPosePosition(i), filter.cameraPoseOrientation(i), p, q);
    EXPECT_LT((o.poseTrailPosition(i) - p).norm(), 1e-9);
    EXPECT_LT((o.poseTrailOrientation(i) - q / q.norm()).norm(), 1e-9);
  }
}

}  // namespace
