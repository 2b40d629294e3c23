// Feature-tracking stage: the motion classes and their reference, the tracker chosen by the frame
// sets' layout, rejections reaching the tracker, and the feature-position predictor with and
// without a pose prior on the EuRoC rig's non-identity camera matrices.

#include "odometry/modules/feature_tracking_stage.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/modules/pose_trail.h"
#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/tracker_session.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"

namespace {

using odometry::MotionClass;

bool hasTrack(const odometry::TrackingResult& result, int id) {
  return std::any_of(result.tracks.begin(), result.tracks.end(),
                     [id](const tracker::Feature& track) { return track.id == id; });
}

// Mono feature input of the rig's left camera, tracked by the stage with no pose prior.
class TrackingStageTest : public ::testing::Test {
 protected:
  TrackingStageTest()
      : rig_(test_support::eurocStereoRig()),
        frames_(parameters_, {rig_.cameras[0]}, {rig_.imuToCamera[0]}),
        prior_(odometry::NoTrackingPrior::create()) {
    parameters_.tracker.useStereo = false;
    parameters_.odometry.visualStationaryDuration = 0.25f;
    stage_ = odometry::FeatureTrackingStage::create(parameters_);
  }

  // 20 features on a grid, all moved by `shift` pixels; the second half gets the feature ids
  // k + `idOffset`, so that another offset opens new tracks there.
  odometry::TrackingResult track(double time, float shift = 0.0f, int idOffset = 0) {
    const auto frameSet = frames_.frameSet(time, 1, [&](tracker::FrameSet& set) {
      tracker::CameraFrame& frame = *set.frames[0];
      frame.setReady(true);
      frame.setWidth(752);
      frame.setHeight(480);
      frame.camera = rig_.cameras[0];
      for (int k = 0; k < 20; ++k) {
        frame.monoFeatures.push_back({k < 10 ? k : k + idOffset,
                                      100.0f + 50.0f * static_cast<float>(k % 10) + shift,
                                      100.0f + 60.0f * static_cast<float>(k / 10)});
      }
    });
    odometry::TrackingResult result;
    stage_->track(*prior_, frameSet, std::nullopt, result);
    return result;
  }

  odometry::Parameters parameters_;
  test_support::StereoRig rig_;
  test_support::TrackerSession frames_;
  std::unique_ptr<odometry::NoTrackingPrior> prior_;
  std::unique_ptr<odometry::FeatureTrackingStage> stage_;
};

// A frame needs 100 x 0.15 = 15 tracks in common with the reference here; features that keep
// their pixels keep their rays, a 20 px shift turns them by about 2.5 degrees.
TEST_F(TrackingStageTest, MotionClassesFollowTheReferenceFrame) {
  parameters_.odometry.visualMotionMinTracks = 100;
  struct Step {
    double time;
    float shift;
    int idOffset;
    MotionClass motion;
    bool stationaryLong;
    double frameInterval;
  };
  // The first call: no interval, no reference. The tracker reports the session's first features
  // from its third frame set on (later ones from their second), so the first two frame sets
  // bring no rays.
  const odometry::TrackingResult first = track(-0.2);
  EXPECT_EQ(first.frameInterval, 0.0);
  EXPECT_EQ(first.motionClass, MotionClass::NO_REFERENCE);
  EXPECT_FALSE(first.stationaryLong);
  EXPECT_TRUE(track(-0.1).tracks.empty());
  const std::vector<Step> steps = {
      {0.0, 0.0f, 0, MotionClass::NO_REFERENCE, false, 0.1},  // the first rays: the reference
      {0.1, 0.0f, 0, MotionClass::STATIONARY, false, 0.1},
      {0.3, 0.0f, 0, MotionClass::STATIONARY, true, 0.2},  // 0.3 s after the reference
      {0.4, 20.0f, 0, MotionClass::MOVING, false, 0.1},    // the new reference
      {0.5, 20.0f, 0, MotionClass::STATIONARY, false, 0.1},
      {0.6, 20.0f, 100, MotionClass::NO_REFERENCE, false, 0.1},  // 10 tracks left in common
      {0.7, 20.0f, 100, MotionClass::NO_REFERENCE, false, 0.1},  // 10 in common with 0.6
      {0.8, 20.0f, 100, MotionClass::STATIONARY, false, 0.1},
      {1.0, 20.0f, 100, MotionClass::STATIONARY, true, 0.2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.time);
    const odometry::TrackingResult result = track(step.time, step.shift, step.idOffset);
    EXPECT_EQ(result.motionClass, step.motion);
    EXPECT_EQ(result.stationaryLong, step.stationaryLong);
    EXPECT_NEAR(result.frameInterval, step.frameInterval, 1e-12);
  }
  stage_->clearMotionReference();
  EXPECT_EQ(track(1.2, 20.0f, 100).motionClass, MotionClass::NO_REFERENCE);
  EXPECT_EQ(track(1.3, 20.0f, 100).motionClass, MotionClass::STATIONARY);
}

TEST_F(TrackingStageTest, ANonPositiveDurationMakesEveryFrameStationaryLong) {
  parameters_.odometry.visualStationaryDuration = 0.0f;
  EXPECT_TRUE(track(0.0).stationaryLong);
}

TEST_F(TrackingStageTest, RejectedTracksLeaveTheOpticalFlowTracker) {
  stage_->rejectTrack(3);  // before the tracker exists: nothing
  track(-0.2);
  track(-0.1);
  const odometry::TrackingResult first = track(0.0);
  ASSERT_EQ(first.tracks.size(), 20u);
  const int rejected = first.tracks[3].id;
  const int kept = first.tracks[4].id;
  stage_->rejectTrack(rejected);
  const odometry::TrackingResult second = track(0.1);
  EXPECT_FALSE(hasTrack(second, rejected));
  EXPECT_TRUE(hasTrack(second, kept));
}

// Frame sets whose frames carry ORB keypoints go to descriptor matching, the others to the
// optical-flow feature tracker; rejections reach only the latter.
TEST_F(TrackingStageTest, TheFrameSetLayoutChoosesTheTracker) {
  track(-0.2);
  track(-0.1);
  const odometry::TrackingResult flow = track(0.0);
  EXPECT_EQ(flow.tracks.size(), 20u);
  EXPECT_EQ(flow.descriptors.descriptorLength, 0u);

  parameters_.tracker.useOrbDetector = true;
  test_support::TrackerSession orbFrames(parameters_, {rig_.cameras[0]}, {rig_.imuToCamera[0]});
  const auto orbFrameSet = orbFrames.frameSet(0.1, 1, [&](tracker::FrameSet& set) {
    tracker::CameraFrame& frame = *set.frames[0];
    frame.setReady(true);
    frame.setWidth(752);
    frame.setHeight(480);
    frame.camera = rig_.cameras[0];
    for (int k = 0; k < 40; ++k) {
      tracker::CameraFrame::OrbKeypoint keypoint;
      keypoint.x = 50.0f + 15.0f * static_cast<float>(k);
      keypoint.y = 60.0f + 9.0f * static_cast<float>(k);
      for (std::size_t b = 0; b < keypoint.descriptor.size(); ++b) {
        keypoint.descriptor[b] = static_cast<std::uint8_t>(k * 37 + b * 11);
      }
      frame.orbKeypoints.push_back(keypoint);
    }
  });
  ASSERT_EQ(orbFrameSet->frameDescriptorKind(), tracker::FrameDescriptorKind::ORB);
  odometry::TrackingResult result;
  stage_->track(*prior_, orbFrameSet, std::nullopt, result);
  EXPECT_FALSE(result.tracks.empty());
  EXPECT_EQ(result.descriptors.descriptorLength, 32u);
}

// The predictor on the rig's two cameras, whose IMU-to-camera matrices are not the identity.
class FeaturePredictorTest : public ::testing::Test {
 protected:
  FeaturePredictorTest() : rig_(test_support::eurocStereoRig()) {
    frameSet_ = odometry_fakes::linkedFrameSet(parameters_, {rig_.cameras[0], rig_.cameras[1]},
                                               rig_.imuToCamera, {}, 0.0, 0);
    left_ = frameSet_->frames[0].get();
    right_ = frameSet_->frames[1].get();
    for (int k = 0; k < 12; ++k) {
      points_.emplace_back(80.0f + 50.0f * static_cast<float>(k), 90.0f + 25.0f * k);
      ids_.push_back(k);
    }
  }

  std::vector<cv::Point2f> predict(const odometry::TrackingPrior& prior,
                                   const tracker::CameraFrame* source,
                                   const tracker::CameraFrame* destination, int sourcePrevious,
                                   int destinationPrevious,
                                   const std::optional<double>& depthHint = std::nullopt) const {
    const odometry::FeaturePredictor predictor(parameters_, prior, depthHint);
    std::vector<cv::Point2f> result;
    predictor(points_, ids_, source, destination, sourcePrevious, destinationPrevious, result);
    return result;
  }

  static double largestDifference(const std::vector<cv::Point2f>& a,
                                  const std::vector<cv::Point2f>& b) {
    EXPECT_EQ(a.size(), b.size());
    double largest = 0.0;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k) {
      largest = std::max(largest, static_cast<double>(cv::norm(a[k] - b[k])));
    }
    return largest;
  }

  // A prior that has not moved since the previous frame, at a turned and shifted pose.
  static odometry_fakes::ScriptedPoseTrail stillPrior() {
    odometry_fakes::ScriptedPoseTrail prior;
    const Eigen::Quaterniond q(
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.3, -0.2, 1.0).normalized()));
    prior.current.position = Eigen::Vector3d(1.5, -2.0, 0.8);
    prior.current.orientation = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    prior.past.push_back(prior.current);
    return prior;
  }

  odometry::Parameters parameters_;
  test_support::StereoRig rig_;
  std::shared_ptr<tracker::FrameSet> frameSet_;
  const tracker::CameraFrame* left_ = nullptr;
  const tracker::CameraFrame* right_ = nullptr;
  std::vector<cv::Point2f> points_;
  std::vector<int> ids_;
};

TEST_F(FeaturePredictorTest, WithoutAPriorPointsMoveBetweenCamerasByTheCameraMatricesAlone) {
  const auto prior = odometry::NoTrackingPrior::create();
  const std::vector<cv::Point2f> across = predict(*prior, left_, right_, 0, 0);
  const Eigen::Matrix4d leftToRight = rig_.imuToCamera[1] * rig_.imuToCamera[0].inverse();
  ASSERT_EQ(across.size(), points_.size());
  for (std::size_t k = 0; k < points_.size(); ++k) {
    Eigen::Vector3d ray;
    ASSERT_TRUE(rig_.cameras[0]->pixelToRay(Eigen::Vector2d(points_[k].x, points_[k].y), ray));
    const Eigen::Vector3d point =
        leftToRight.topLeftCorner<3, 3>() * (parameters_.tracker.defaultFeatureDepth * ray) +
        leftToRight.topRightCorner<3, 1>();
    Eigen::Vector2d expected;
    ASSERT_TRUE(rig_.cameras[1]->rayToPixel(point, expected));
    EXPECT_NEAR(across[k].x, expected.x(), 1e-3);
    EXPECT_NEAR(across[k].y, expected.y(), 1e-3);
  }
  EXPECT_GT(largestDifference(across, points_), 1.0);
  for (const auto& [sourcePrevious, destinationPrevious] : {std::pair{1, 0}, std::pair{0, 1}}) {
    EXPECT_EQ(predict(*prior, left_, right_, sourcePrevious, destinationPrevious), points_);
  }
}

// With zero motion the prior's branch must move points exactly as the camera matrices do, both
// across cameras and from the previous frame set to the current one.
TEST_F(FeaturePredictorTest, WithAStillPriorBothBranchesAgree) {
  const odometry_fakes::ScriptedPoseTrail prior = stillPrior();
  const auto none = odometry::NoTrackingPrior::create();
  EXPECT_LT(
      largestDifference(predict(prior, left_, right_, 0, 0), predict(*none, left_, right_, 0, 0)),
      1e-3);
  EXPECT_LT(largestDifference(predict(prior, left_, left_, 1, 0), points_), 1e-3);
  EXPECT_LT(largestDifference(predict(prior, right_, right_, 0, 1), points_), 1e-3);
}

// A depth hint places points that deep below the camera along their rays when the ray looks
// down: with the camera looking straight down the hint is the distance along the optical axis.
TEST_F(FeaturePredictorTest, ADepthHintPlacesDownwardRaysThatDeepBelowTheCamera) {
  // Turn the device so that the left camera's optical axis points down the world z axis.
  const Eigen::Matrix3d cameraToImu = rig_.imuToCamera[0].topLeftCorner<3, 3>().transpose();
  const Eigen::Matrix3d cameraToWorld =
      Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Eigen::Matrix3d imuToWorld = cameraToWorld * cameraToImu.transpose();
  const Eigen::Quaterniond worldToImu(imuToWorld.transpose());
  odometry_fakes::ScriptedPoseTrail prior;
  prior.current.orientation =
      Eigen::Vector4d(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
  prior.past.push_back(prior.current);

  const double depth = 1.5;
  const std::vector<cv::Point2f> withHint = predict(prior, left_, right_, 0, 0, depth);
  const Eigen::Matrix4d leftToRight = rig_.imuToCamera[1] * rig_.imuToCamera[0].inverse();
  ASSERT_EQ(withHint.size(), points_.size());
  for (std::size_t k = 0; k < points_.size(); ++k) {
    Eigen::Vector3d ray;
    ASSERT_TRUE(rig_.cameras[0]->pixelToRay(Eigen::Vector2d(points_[k].x, points_[k].y), ray));
    const Eigen::Vector3d below = depth * ray / ray.z();  // 1.5 m down the optical axis
    Eigen::Vector2d expected;
    ASSERT_TRUE(rig_.cameras[1]->rayToPixel(
        leftToRight.topLeftCorner<3, 3>() * below + leftToRight.topRightCorner<3, 1>(), expected));
    EXPECT_NEAR(withHint[k].x, expected.x(), 1e-3);
    EXPECT_NEAR(withHint[k].y, expected.y(), 1e-3);
  }
}

}  // namespace
