// The initial-pose estimator: its IMU integration, yaw alignment, readiness rule, anchors and
// rebuilt history, alone and behind the VIO initialiser, on the simulated room tour.

#include "odometry/initialization/initial_pose_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/initialization/internal/initial_pose_integration.h"
#include "odometry/initialization/vio_init.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/pose_trail.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/error_text.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/recording_visualization_sink.h"
#include "tests/support/room_tour.h"
#include "tests/support/start_from_rest.h"
#include "tests/support/tracker_session.h"
#include "util/rotation.h"

namespace {

using odometry::InitialPoseEstimator;

constexpr double kDegree = M_PI / 180.0;
constexpr double kFrameRate = 20.0;

Eigen::Vector4d toVector(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// Angle between the up directions of two world-to-device orientations.
double tiltError(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  const Eigen::Vector3d upA = util::quaternionToRotation(a) * Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d upB = util::quaternionToRotation(b) * Eigen::Vector3d::UnitZ();
  return std::acos(std::min(1.0, upA.normalized().dot(upB.normalized())));
}

// Heading of the device's x axis in the world (the room tour's IMU x points up at rest, so the
// heading is read from the z axis).
double headingOf(const Eigen::Vector4d& worldToDevice) {
  const Eigen::Vector3d forward =
      util::quaternionToRotation(worldToDevice).transpose() * Eigen::Vector3d::UnitZ();
  return std::atan2(forward.y(), forward.x());
}

// A constant rotation rate and a constant world-frame specific force: the integrated interval,
// propagated from a tilted and turned start, gives the closed-form velocity and position. The
// interval is integrated in the device frame at its start, so it is mapped to the world with the
// start orientation.
TEST(InitialPoseIntegration, ConstantRateAndForceMatchTheClosedForm) {
  const Eigen::Vector3d gravity(0, 0, -9.819);
  const Eigen::Vector3d acceleration(0.8, -0.3, 0.2);  // world frame
  const Eigen::Vector3d force = acceleration - gravity;
  const Eigen::Vector3d omega(0.3, -0.4, 1.1);  // rad/s, device frame
  const Eigen::Quaterniond start(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()));
  odometry::InitialPoseState state;
  state.orientation = toVector(start);
  state.position = Eigen::Vector3d(1, 2, 3);
  state.velocity = Eigen::Vector3d(0.5, 0.1, -0.2);

  const double dt = 0.005;
  const int steps = 200;
  odometry::InitialPoseIntegration integration;
  Eigen::Matrix4d propagation;
  util::quaternionPropagationMatrix(dt, omega, propagation);
  Eigen::Vector4d relative(1, 0, 0, 0);
  for (int k = 0; k < steps; ++k) {
    relative = propagation * relative;
    const Eigen::Quaterniond r(relative(0), relative(1), relative(2), relative(3));
    const Eigen::Matrix3d worldToDevice = util::quaternionToRotation(toVector(r * start));
    integration.add(worldToDevice * force, omega, dt);
  }
  const double T = steps * dt;
  const double S = dt * dt * steps * (steps - 1) / 2.0;
  EXPECT_NEAR(integration.elapsed, T, 1e-12);
  EXPECT_NEAR(integration.elapsedMoment, S, 1e-12);
  const odometry::InitialPoseState end =
      odometry::propagateInitialPose(state, integration, gravity, 5.0, 9);
  EXPECT_EQ(end.time, 5.0);
  EXPECT_EQ(end.frameIndex, 9);
  EXPECT_TRUE(end.velocity.isApprox(state.velocity + acceleration * T, 1e-9))
      << end.velocity.transpose();
  EXPECT_TRUE(end.position.isApprox(state.position + state.velocity * T + acceleration * S, 1e-9))
      << end.position.transpose();
  const Eigen::Quaterniond r(relative(0), relative(1), relative(2), relative(3));
  EXPECT_TRUE(end.orientation.isApprox(toVector(r * start), 1e-12));
}

TEST(AlignYaw, TakesTheReferenceHeadingAndKeepsTheTilt) {
  const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 0.5, 0).normalized()));
  struct Case {
    const char* name;
    double referenceYaw;
    double yaw;
  };
  const Case cases[] = {
      {"same orientation", 0.4, 0.4}, {"turned", 0.4, -1.2}, {"opposite", 3.0, -0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // World-to-device: the tilt applied after turning the world by -yaw.
    const Eigen::Vector4d reference = toVector(
        tilt * Eigen::Quaterniond(Eigen::AngleAxisd(-c.referenceYaw, Eigen::Vector3d::UnitZ())));
    const Eigen::Vector4d orientation =
        toVector(tilt * Eigen::Quaterniond(Eigen::AngleAxisd(-c.yaw, Eigen::Vector3d::UnitZ())));
    const Eigen::Vector4d aligned = odometry::alignYaw(reference, orientation);
    EXPECT_TRUE(aligned.isApprox(reference, 1e-9) || aligned.isApprox(-reference, 1e-9))
        << aligned.transpose();
  }
}

TEST(InitialPoseEstimatorLifecycle, CreationTrailAndAnchors) {
  odometry::Parameters parameters;
  parameters.odometry.initPoseFrameWindow = 0;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                [&] { InitialPoseEstimator::create(parameters, false); }),
            "Quorlis error: x:4102");
  parameters.odometry.initPoseFrameWindow = 10;
  parameters.odometry.initPoseImuWindow = -1;
  EXPECT_EQ(test_support::errorOf<std::length_error>(
                [&] { InitialPoseEstimator::create(parameters, false); }),
            "cannot create std::vector larger than max_size()");
  parameters.odometry.initPoseImuWindow = 100;

  auto estimator = InitialPoseEstimator::create(parameters, false);
  const odometry::PoseTrail& trail = estimator->trail();
  EXPECT_FALSE(trail.isValid());
  EXPECT_EQ(trail.count(), 0);
  EXPECT_EQ(trail.time(-1), -1.0);
  EXPECT_EQ(trail.orientation(3), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_EQ(trail.velocity(), Eigen::Vector3d::Zero());
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { trail.timestamp(0); }),
            "Quorlis error: x:4104");
  Eigen::Vector3d point;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                [&] { trail.featurePosition(1, true, point, 0, 0, 0); }),
            "Quorlis error: x:4103");

  // A frame before any IMU sample is ignored.
  auto frameSet = std::make_shared<tracker::FrameSet>();
  estimator->processFrame(frameSet, 0.0);
  EXPECT_FALSE(trail.isValid());

  // Only an orientation anchor: it is filled in, the result is false.
  const Eigen::Vector4d q =
      toVector(Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ())));
  Eigen::Vector3d position(7, 7, 7);
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  EXPECT_FALSE(estimator->anchorPose(position, orientation, covariance));
  EXPECT_EQ(orientation, Eigen::Vector4d::Zero());
  auto oriented = InitialPoseEstimator::create(parameters, false);
  oriented->addPose(Eigen::Vector3d(1, 2, 3), q, 2.0 * Eigen::Matrix3d::Identity());
  EXPECT_TRUE(oriented->anchorPose(position, orientation, covariance));
  EXPECT_EQ(position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(orientation, q);
  EXPECT_EQ(covariance, 2.0 * Eigen::Matrix3d::Identity());
  // A later pose does not move the anchors.
  oriented->addPose(Eigen::Vector3d(5, 5, 5), Eigen::Vector4d(1, 0, 0, 0), Eigen::Matrix3d::Zero());
  EXPECT_TRUE(oriented->anchorPose(position, orientation, covariance));
  EXPECT_EQ(position, Eigen::Vector3d(1, 2, 3));
}

// With a ready fraction of 0 the estimator is ready from its first frame on. That frame's record
// has integrated nothing, so the history is the start state alone; a sample repeating the
// previous time is not integrated.
TEST(InitialPoseEstimatorSteps, FirstFrameAndRepeatedSampleTimes) {
  odometry::Parameters parameters;
  parameters.odometry.initPoseReadyFraction = 0.0f;
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  test_support::TrackerSession frames(parameters, {rig.cameras[0]}, {rig.imuToCamera[0]});
  auto frameAt = [&](double time) {
    return frames.frameSet(time, 1, [&](tracker::FrameSet& set) {
      tracker::CameraFrame& frame = *set.frames[0];
      frame.setReady(true);
      frame.setWidth(752);
      frame.setHeight(480);
      frame.camera = rig.cameras[0];
      frame.monoFeatures = {{1, 100.0f, 100.0f}, {2, 300.0f, 200.0f}, {3, 500.0f, 400.0f}};
    });
  };
  const Eigen::Vector3d still(0.0, 0.0, 9.819);
  const Eigen::Vector3d anchor(1, 2, 3);
  std::vector<std::unique_ptr<InitialPoseEstimator>> estimators;
  test_support::RecordingVisualizationSink sink;
  for (int k = 0; k < 2; ++k) {
    estimators.push_back(InitialPoseEstimator::create(parameters, false));
    InitialPoseEstimator& estimator = *estimators.back();
    estimator.addPosition(anchor, Eigen::Matrix3d::Identity());
    estimator.setVisualizationSink(&sink);
    for (int i = 0; i < 20; ++i) estimator.addImuSample(still, Eigen::Vector3d::Zero(), 0.005 * i);
    estimator.processFrame(frameAt(0.1), 0.1);
    ASSERT_TRUE(estimator.isReady());
    const odometry::PoseTrail& trail = estimator.trail();
    ASSERT_TRUE(trail.isValid());
    EXPECT_EQ(trail.count(), 0);
    EXPECT_EQ(trail.time(-1), 0.1);
    EXPECT_EQ(trail.position(-1), anchor);
    EXPECT_EQ(trail.velocity(), Eigen::Vector3d::Zero());
    EXPECT_TRUE(trail.orientation(-1).isApprox(Eigen::Vector4d(1, 0, 0, 0), 1e-12));

    estimator.addImuSample(still + Eigen::Vector3d(0.5, 0, 0), Eigen::Vector3d(0, 0, 0.1), 0.105);
    // The second estimator also gets a sample at the same time, which only enters the windows.
    if (k == 1) estimator.addImuSample(Eigen::Vector3d(30, 0, 0), Eigen::Vector3d(3, 0, 0), 0.105);
    estimator.addImuSample(still + Eigen::Vector3d(0.5, 0, 0), Eigen::Vector3d(0, 0, 0.1), 0.11);
  }
  // Each processed frame reaches the sink, with the history as it stood before the frame.
  EXPECT_EQ(sink.frameSetTimes, (std::vector<double>{0.1, 0.1}));
  const InitialPoseEstimator::Result a = estimators[0]->result();
  const InitialPoseEstimator::Result b = estimators[1]->result();
  ASSERT_TRUE(a.valid);
  EXPECT_TRUE(a.hasAnchorPosition);
  // Integrated from the last sample before the frame (0.095 s) to 0.11 s.
  EXPECT_NEAR(a.velocity.x(), 0.5 * 0.015, 1e-6);
  EXPECT_EQ(a.velocity, b.velocity);
  EXPECT_EQ(a.position, b.position);
  EXPECT_EQ(a.orientation, b.orientation);
}

// The device starting from rest in the room of the room tour, with IMU samples carrying constant
// biases and white noise, and exact feature input of the left EuRoC camera at 20 Hz.
class RoomTourEstimator : public testing::Test {
 protected:
  struct Run {
    std::optional<double> readyTime;
    int readyFrame = -1;
    InitialPoseEstimator::Result result;
    std::vector<bool> moving;  // the motion class of every frame, from a parallel stage
  };

  RoomTourEstimator()
      : rig_(test_support::eurocStereoRig()),
        landmarks_(test_support::roomLandmarks(1500, 11)),
        camera_(trajectory_, {rig_.cameras[0]}, {rig_.imuToCamera[0]}, 0.0, 3) {
    parameters_.tracker.useStereo = false;
    imu_.gyroscopeBias = Eigen::Vector3d(0.005, -0.004, 0.003);
    imu_.accelerometerBias = Eigen::Vector3d(0.05, -0.04, 0.03);
    imu_.gyroscopeNoise = 0.002;
    imu_.accelerometerNoise = 0.02;
  }

  // Feeds the estimator until it is ready (or until `end`), each frame also through a tracking
  // stage with the estimator's motion settings.
  Run run(InitialPoseEstimator& estimator, double end,
          const std::function<void(double)>& beforeFrame = nullptr) {
    odometry::Parameters stageParameters = parameters_;
    stageParameters.tracker.visualMotionAngleDegrees = parameters_.odometry.initPoseMotionAngle;
    stageParameters.tracker.visualStationaryRatio =
        static_cast<float>(parameters_.odometry.initPoseStationaryRatio);
    auto stage = odometry::FeatureTrackingStage::create(stageParameters);
    auto noPrior = odometry::NoTrackingPrior::create();
    odometry::TrackingResult tracking;
    test_support::TrackerSession frames(parameters_, {rig_.cameras[0]}, {rig_.imuToCamera[0]});
    const std::vector<test_support::ImuSample> samples =
        test_support::simulateImu(trajectory_, imu_, 0.0, end);
    const int stride = static_cast<int>(test_support::ImuModel().rate / kFrameRate);
    Run out;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      const test_support::ImuSample& sample = samples[k];
      estimator.addImuSample(sample.accelerometer, sample.gyroscope, sample.time);
      if (k % static_cast<std::size_t>(stride) != 0) continue;
      std::vector<api::MonoFeature> features;
      for (std::size_t id = 0; id < landmarks_.size(); ++id) {
        const auto seen = camera_.observe(0, sample.time, landmarks_[id], 2.0);
        if (!seen) continue;
        features.push_back({static_cast<int>(id), static_cast<float>(seen->pixel.x()),
                            static_cast<float>(seen->pixel.y())});
      }
      auto frameSet = frames.frameSet(sample.time, 1, [&](tracker::FrameSet& set) {
        tracker::CameraFrame& frame = *set.frames[0];
        frame.setReady(true);
        frame.setWidth(752);
        frame.setHeight(480);
        frame.camera = rig_.cameras[0];
        frame.monoFeatures = features;
      });
      if (beforeFrame) beforeFrame(sample.time);
      estimator.processFrame(frameSet, sample.time);
      stage->track(*noPrior, frameSet, std::nullopt, tracking);
      out.moving.push_back(tracking.motionClass == odometry::MotionClass::MOVING);
      if (estimator.isReady() && !out.readyTime) {
        out.readyTime = sample.time;
        out.readyFrame = static_cast<int>(out.moving.size()) - 1;
        out.result = estimator.result();
        return out;
      }
    }
    return out;
  }

  // Moving frames among the (up to) 10 frames before frame `f`.
  static int movingBefore(const Run& run, int f) {
    int n = 0;
    for (int k = std::max(0, f - 10); k < f; ++k) n += run.moving[k] ? 1 : 0;
    return n;
  }

  odometry::Parameters parameters_;
  test_support::ImuModel imu_;
  const test_support::StereoRig rig_;
  const test_support::StartFromRest trajectory_;
  const std::vector<Eigen::Vector3d> landmarks_;
  test_support::CameraSimulator camera_;
};

TEST_F(RoomTourEstimator, ReadyOnceFourOfTheLastTenFramesMoved) {
  auto estimator = InitialPoseEstimator::create(parameters_, false);
  const Run run = this->run(*estimator, 6.0);
  ASSERT_TRUE(run.readyTime);
  EXPECT_GE(movingBefore(run, run.readyFrame), 4);
  EXPECT_LT(movingBefore(run, run.readyFrame - 1), 4);
  EXPECT_GT(*run.readyTime, 1.0);  // not while resting

  ASSERT_TRUE(run.result.valid);
  const test_support::TrajectoryPoint truth = trajectory_.at(*run.readyTime);
  const Eigen::Vector4d trueOrientation = util::rotationToQuaternion(truth.imuToWorld.transpose());
  // Without a heading source the estimate's world has its own heading: turn it onto the truth's.
  const Eigen::Matrix3d estimateToTrueWorld =
      util::quaternionToRotation(trueOrientation).transpose() *
      util::quaternionToRotation(run.result.orientation);
  const double velocityError = (estimateToTrueWorld * run.result.velocity - truth.velocity).norm();
  const double tilt = tiltError(run.result.orientation, trueOrientation);
  std::printf(
      "initial pose estimator: ready at %.2f s (frame %d), speed %.3f m/s, velocity error "
      "%.1f mm/s, tilt error %.3f deg\n",
      *run.readyTime, run.readyFrame, truth.velocity.norm(), 1000 * velocityError, tilt / kDegree);
  EXPECT_LT(velocityError, 0.05);
  EXPECT_LT(tilt, 0.5 * kDegree);
  EXPECT_FALSE(run.result.hasAnchorOrientation);
  EXPECT_FALSE(run.result.hasAnchorPosition);

  // The history, oldest first, ends at the newest frame; later stationary input keeps it valid.
  const odometry::PoseTrail& trail = estimator->trail();
  EXPECT_EQ(trail.count(), 9);
  EXPECT_LT(trail.time(-1), trail.time(trail.count() - 1));
  EXPECT_EQ(trail.time(trail.count() - 1), *run.readyTime);
  EXPECT_THROW(trail.position(trail.count()), std::out_of_range);
  EXPECT_TRUE(estimator->result().valid);
}

TEST_F(RoomTourEstimator, RequiredAnchorNeverComesWithoutAPosition) {
  auto estimator = InitialPoseEstimator::create(parameters_, true);
  const Run run = this->run(*estimator, 4.0);
  EXPECT_FALSE(run.readyTime);
  EXPECT_FALSE(estimator->result().valid);
  EXPECT_EQ(estimator->result().orientation, Eigen::Vector4d::Zero());
}

// An external position only: the history starts there, with the levelled orientation.
TEST_F(RoomTourEstimator, PositionAnchorStartsTheHistory) {
  auto estimator = InitialPoseEstimator::create(parameters_, false);
  const Eigen::Vector3d anchor(10, -4, 2);
  bool given = false;
  const Run run = this->run(*estimator, 6.0, [&](double) {
    if (!given) estimator->addPosition(anchor, Eigen::Matrix3d::Identity());
    given = true;
  });
  ASSERT_TRUE(run.readyTime);
  EXPECT_TRUE(run.result.hasAnchorPosition);
  EXPECT_FALSE(run.result.hasAnchorOrientation);
  // The first frame's record carried the position; it has left the window, the anchor stays.
  const odometry::PoseTrail& trail = estimator->trail();
  const Eigen::Vector3d first = trail.position(-1);
  EXPECT_LT((first - anchor).norm(), 0.05) << first.transpose();
}

// An external pose with a yaw, given as the global pose inputs give it (turning the IMU into the
// world), through the VIO initialiser: the estimator's history and result take that heading,
// and the provisional pose is the pose itself in the filter's convention.
TEST_F(RoomTourEstimator, AnchorPoseThroughTheVioInitialiser) {
  parameters_.odometry.useHeadingFromVelocityEstimator = true;
  auto init = odometry::VioInit::create(parameters_, std::nullopt, std::nullopt, true, false);
  const test_support::TrajectoryPoint start = trajectory_.at(0.0);
  // The whole scene turned by 35 degrees about the vertical: the pose the device reports.
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(35 * kDegree, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Matrix3d imuToWorld = turn * start.imuToWorld;
  const Eigen::Vector4d deviceToWorld = util::rotationToQuaternion(imuToWorld.transpose());
  odometry::GlobalPoseSample pose;
  pose.position = Eigen::Vector3d(3, 4, 1);
  pose.orientation =
      Eigen::Vector4d(deviceToWorld(0), -deviceToWorld(1), -deviceToWorld(2), -deviceToWorld(3));
  ASSERT_TRUE(util::quaternionToRotation(pose.orientation).isApprox(imuToWorld, 1e-12));
  pose.positionCovariance = 0.1 * Eigen::Matrix3d::Identity();
  init->addGlobalPose(pose);

  Eigen::Vector3d position;
  Eigen::Vector4d orientation;
  Eigen::Matrix3d covariance;
  ASSERT_TRUE(init->pendingPose(position, orientation, covariance));
  EXPECT_EQ(position, pose.position);
  EXPECT_TRUE(util::quaternionToRotation(orientation).isApprox(imuToWorld.transpose(), 1e-12));
  EXPECT_EQ(covariance, pose.positionCovariance);

  // Drive the initialiser's delegate route step by step until it starts the filter.
  test_support::TrackerSession frames(parameters_, {rig_.cameras[0]}, {rig_.imuToCamera[0]});
  const std::vector<test_support::ImuSample> samples =
      test_support::simulateImu(trajectory_, imu_, 0.0, 6.0);
  odometry::VioInitResult result;
  int state = 0;
  double time = 0.0;
  for (std::size_t k = 0; k < samples.size() && state == 0; ++k) {
    odometry::SyncedSample step;
    step.imu.time = samples[k].time;
    step.imu.gyroscope = samples[k].gyroscope;
    step.imu.accelerometer = samples[k].accelerometer;
    if (k % 10 == 0) {
      std::vector<api::MonoFeature> features;
      for (std::size_t id = 0; id < landmarks_.size(); ++id) {
        const auto seen = camera_.observe(0, samples[k].time, landmarks_[id], 2.0);
        if (seen)
          features.push_back({static_cast<int>(id), static_cast<float>(seen->pixel.x()),
                              static_cast<float>(seen->pixel.y())});
      }
      step.frameSet = frames.frameSet(samples[k].time, 1, [&](tracker::FrameSet& set) {
        tracker::CameraFrame& frame = *set.frames[0];
        frame.setReady(true);
        frame.setWidth(752);
        frame.setHeight(480);
        frame.camera = rig_.cameras[0];
        frame.monoFeatures = features;
      });
    }
    time = samples[k].time;
    state = init->process(step, result);
  }
  ASSERT_EQ(state, 3);  // heading and position fixed, with a velocity
  EXPECT_TRUE(result.headingFixed);
  EXPECT_TRUE(result.hasVelocity);
  const test_support::TrajectoryPoint truth = trajectory_.at(time);
  const Eigen::Vector4d expected =
      util::rotationToQuaternion((turn * truth.imuToWorld).transpose());
  const double headingError =
      std::remainder(headingOf(result.orientation) - headingOf(expected), 2 * M_PI);
  std::printf(
      "initial pose estimator behind the initialiser: started at %.2f s, heading error "
      "%.3f deg, tilt error %.3f deg\n",
      time, headingError / kDegree, tiltError(result.orientation, expected) / kDegree);
  EXPECT_LT(std::abs(headingError), 1.0 * kDegree);
  EXPECT_LT(tiltError(result.orientation, expected), 0.5 * kDegree);
}

}  // namespace
