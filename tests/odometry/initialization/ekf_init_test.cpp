// The stereo filter initialiser: its phases and edge cases on a scripted frame trail, a synthetic
// stereo rig moving in front of known landmarks with the real filter and PnP, and the feature
// tracker's stereo tracks on the EuRoC excerpt.

#include "odometry/initialization/ekf_init.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "odometry/ekf/ekf.h"
#include "parameters/camera_calibration.h"
#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/random_draws.h"
#include "tests/support/recording_visualization_sink.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"
#include "tracker/frames/feature.h"
#include "tracker/frames/frame_set.h"
#include "util/rotation.h"

namespace {

using RecordingSink = test_support::RecordingVisualizationSink;
using odometry_fakes::ScriptedFrameTrail;

constexpr double kDegree = M_PI / 180.0;

Eigen::Vector4d toVector(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Matrix4d rigid(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = rotation;
  m.topRightCorner<3, 1>() = translation;
  return m;
}

double rotationAngle(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a * b.transpose()).angle();
}

// Forward motion of 30 cm in 0.5 s with a gentle sway and rocking; the IMU frame has x forward,
// y left and z up, like the world at rest.
class SweepTrajectory : public test_support::Trajectory {
 public:
  test_support::TrajectoryPoint at(double t) const override {
    test_support::TrajectoryPoint p;
    p.position =
        Eigen::Vector3d(0.5 * t + 0.2 * t * t, 0.1 * std::sin(2 * t), 0.03 * (1 - std::cos(4 * t)));
    p.velocity = Eigen::Vector3d(0.5 + 0.4 * t, 0.2 * std::cos(2 * t), 0.12 * std::sin(4 * t));
    p.acceleration = Eigen::Vector3d(0.4, -0.4 * std::sin(2 * t), 0.48 * std::cos(4 * t));
    const double a = 0.2 * std::sin(2 * t), da = 0.4 * std::cos(2 * t);
    const double b = 0.05 * std::sin(3 * t), db = 0.15 * std::cos(3 * t);
    const double c = 0.04 * std::sin(4 * t), dc = 0.16 * std::cos(4 * t);
    const Eigen::Matrix3d rz = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d ry = Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Matrix3d rx = Eigen::AngleAxisd(c, Eigen::Vector3d::UnitX()).toRotationMatrix();
    p.imuToWorld = rz * ry * rx;
    p.angularRate = rx.transpose() * ry.transpose() * (da * Eigen::Vector3d::UnitZ()) +
                    rx.transpose() * (db * Eigen::Vector3d::UnitY()) +
                    dc * Eigen::Vector3d::UnitX();
    return p;
  }
};

// Two pinhole cameras looking along the IMU's x axis, 11 cm apart, slightly turned against the
// IMU, with 200 landmarks 2 to 4 m in front of them.
class StereoScene {
 public:
  StereoScene() {
    camera_ = tracker::createCamera(
        test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 400, 400, 320, 240), 640,
        480);
    Eigen::Matrix3d axes;
    axes << 0, -1, 0, 0, 0, -1, 1, 0, 0;  // camera z forward, x right, y down
    const Eigen::Matrix3d tilt =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    imuToCamera_.push_back(rigid(tilt * axes, Eigen::Vector3d(0.02, -0.01, 0.03)));
    imuToCamera_.push_back(rigid(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-0.11, 0, 0)) *
                           imuToCamera_[0]);
    std::mt19937 engine(21);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> depth(2.0, 4.0);
    const Eigen::Matrix4d cameraToWorld = imuToCamera_[0].inverse();
    for (int i = 0; i < 200; ++i) {
      const double z = depth(engine);
      const Eigen::Vector2d u = test_support::drawVector<2>(unit, engine);
      const Eigen::Vector3d inCamera(0.55 * z * u.x(), 0.4 * z * u.y(), z);
      landmarks_.push_back((cameraToWorld * inCamera.homogeneous()).head<3>());
    }
  }

  // The observations of the landmarks seen by both cameras from the IMU pose (position, IMU to
  // world), with pixel noise; the stereo points are triangulated from the noisy pixels.
  void observe(const Eigen::Vector3d& position, const Eigen::Matrix3d& imuToWorld, double noise,
               std::mt19937& engine, ScriptedFrameTrail::Frame& frame,
               std::vector<tracker::Feature>& tracks) const {
    std::normal_distribution<double> normal(0.0, noise > 0 ? noise : 1.0);
    const Eigen::Matrix4d worldToImu = rigid(imuToWorld, position).inverse();
    tracks.clear();
    for (std::size_t i = 0; i < landmarks_.size(); ++i) {
      Eigen::Vector2d normalized[2];
      bool visible = true;
      for (int c = 0; c < 2; ++c) {
        const Eigen::Vector3d p =
            (imuToCamera_[c] * worldToImu * landmarks_[i].homogeneous()).head<3>();
        Eigen::Vector2d pixel(400 * p.x() / p.z() + 320, 400 * p.y() / p.z() + 240);
        visible = visible && p.z() > 0.1 && pixel.x() > 0 && pixel.x() < 640 && pixel.y() > 0 &&
                  pixel.y() < 480;
        if (noise > 0) pixel += test_support::drawVector<2>(normal, engine);
        normalized[c] = (pixel - Eigen::Vector2d(320, 240)) / 400.0;
        if (c == 0) frame.observations[static_cast<int>(i)].pixel = pixel;
      }
      if (!visible) {
        frame.observations.erase(static_cast<int>(i));
        continue;
      }
      ScriptedFrameTrail::Observation& observation = frame.observations[static_cast<int>(i)];
      observation.cameraIndex[0] = 0;
      observation.cameraIndex[1] = 1;
      const double z = triangulatedDepth(normalized[0], normalized[1]);
      observation.stereoPoint = Eigen::Vector3d(normalized[0].x(), normalized[0].y(), 1.0 / z);
      tracker::Feature track;
      track.id = static_cast<int>(i);
      tracks.push_back(track);
    }
  }

  // The true camera-to-world pose of camera 0.
  Eigen::Matrix4d cameraToWorld(const Eigen::Vector3d& position,
                                const Eigen::Matrix3d& imuToWorld) const {
    return rigid(imuToWorld, position) * imuToCamera_[0].inverse();
  }

  std::shared_ptr<tracker::FrameSet> frameSet(const odometry::Parameters& parameters,
                                              std::size_t cameras, double time, int id) const {
    return odometry_fakes::linkedFrameSet(
        parameters, std::vector<std::shared_ptr<const tracker::Camera>>(cameras, camera_),
        tracker::Matrix4dList(imuToCamera_.begin(), imuToCamera_.begin() + cameras), {}, time, id);
  }

  static std::vector<tracker::CameraFrame*> framesOf(const tracker::FrameSet& frameSet) {
    std::vector<tracker::CameraFrame*> frames;
    for (const auto& frame : frameSet.frames) frames.push_back(frame.get());
    return frames;
  }

  const tracker::Camera& camera() const { return *camera_; }
  const std::vector<Eigen::Vector3d>& landmarks() const { return landmarks_; }

 private:
  // Depth in camera 0 of the point seen along the two rays.
  double triangulatedDepth(const Eigen::Vector2d& a, const Eigen::Vector2d& b) const {
    const Eigen::Matrix4d zeroToOne = imuToCamera_[1] * imuToCamera_[0].inverse();
    Eigen::Matrix<double, 3, 2> system;
    system.col(0) = zeroToOne.topLeftCorner<3, 3>() * a.homogeneous();
    system.col(1) = -b.homogeneous();
    const Eigen::Vector2d depths =
        system.colPivHouseholderQr().solve(-zeroToOne.topRightCorner<3, 1>());
    return depths[0];
  }

  std::shared_ptr<const tracker::Camera> camera_;
  tracker::Matrix4dList imuToCamera_;
  std::vector<Eigen::Vector3d> landmarks_;
};

// A filter started at a pose and held there (clock started, no prediction).
std::unique_ptr<odometry::Ekf> heldFilter(const odometry::Parameters& parameters,
                                          const Eigen::Vector3d& position,
                                          const Eigen::Matrix3d& imuToWorld) {
  auto filter = odometry::Ekf::create(parameters);
  filter->initializePose(position, toVector(Eigen::Quaterniond(imuToWorld).conjugate()), true);
  filter->setTime(0.0);
  return filter;
}

// The phases on a rig at rest: every frame sees the same observations.
class EkfInitPhasesTest : public testing::Test {
 protected:
  EkfInitPhasesTest() {
    filter_ = heldFilter(parameters_, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  }

  // One frame with the given observations of frame 0 (all of the scene's by default).
  bool frame(int keep = -1, int firstCamera = 0, bool dropReference = false) {
    ScriptedFrameTrail::Frame& current = trail_.pushFrame(nextId_, 21);
    std::mt19937 engine(1);
    scene_.observe(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), 0.0, engine, current,
                   tracks_);
    if (keep >= 0) {
      for (int i = keep; i < static_cast<int>(tracks_.size()); ++i) {
        current.observations.erase(tracks_[i].id);
      }
    }
    for (auto& entry : current.observations) entry.second.cameraIndex[0] = firstCamera;
    if (dropReference) trail_.frames.resize(1);
    const auto frameSet = scene_.frameSet(parameters_, 2, 0.05 * nextId_, nextId_);
    ++nextId_;
    const bool measured = init_->processFrame(*filter_, trail_, scene_.camera(), tracks_,
                                              StereoScene::framesOf(*frameSet), *frameSet);
    filter_->addCameraPose(-1);
    return measured;
  }

  void start() {
    init_ = odometry::EkfInit::create(parameters_);
    ASSERT_NE(init_, nullptr);
    init_->setSharedObject(&sink_);
  }

  odometry::Parameters parameters_;
  StereoScene scene_;
  std::unique_ptr<odometry::Ekf> filter_;
  std::unique_ptr<odometry::EkfInit> init_;
  RecordingSink sink_;
  ScriptedFrameTrail trail_;
  std::vector<tracker::Feature> tracks_;
  int nextId_ = 0;
};

TEST_F(EkfInitPhasesTest, Creation) {
  parameters_.odometry.useStereoPoints = false;
  parameters_.tracker.useStereo = false;
  EXPECT_EQ(odometry::EkfInit::create(parameters_), nullptr);
  parameters_.odometry.useStereoPoints = true;
  EXPECT_EQ(
      test_support::errorOf<std::runtime_error>([&] { odometry::EkfInit::create(parameters_); }),
      "Quorlis error: EkfInit requires -useStereo.");
}

TEST_F(EkfInitPhasesTest, FirstFrameSetWithoutACameraPairSwitchesItOff) {
  start();
  ScriptedFrameTrail::Frame& current = trail_.pushFrame(0);
  std::mt19937 engine(1);
  scene_.observe(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), 0.0, engine, current,
                 tracks_);
  const auto mono = scene_.frameSet(parameters_, 1, 0.0, 0);
  const Eigen::VectorXd before = filter_->state();
  EXPECT_TRUE(init_->processFrame(*filter_, trail_, scene_.camera(), tracks_,
                                  StereoScene::framesOf(*mono), *mono));
  EXPECT_TRUE(init_->isDone());
  EXPECT_EQ(filter_->state(), before);
}

TEST_F(EkfInitPhasesTest, TwentyReferencePointsStartTheMeasurements) {
  for (int points : {19, 20}) {
    start();
    sink_ = RecordingSink();
    EXPECT_FALSE(frame(points));  // reference phase
    EXPECT_TRUE(sink_.ekfInitPoints.empty());
    frame();
    EXPECT_EQ(sink_.ekfInitPoints.size(), points >= 20 ? 1u : 0u) << points;
  }
}

TEST_F(EkfInitPhasesTest, TwoMatchesDropTheReferenceThreeGoToPnp) {
  parameters_.odometry.ekfInitMinPnpInliers = 3;
  start();
  frame();   // reference
  frame(3);  // three matches go to the PnP estimator; the reference stays either way
  EXPECT_EQ(sink_.ekfInitPoints.size(), 1u);
  EXPECT_TRUE(frame());
  EXPECT_FALSE(frame(2));  // two matches: reference dropped, count reset
  EXPECT_EQ(sink_.ekfInitPoints.size(), 3u);
  EXPECT_FALSE(frame());  // a new reference
  EXPECT_EQ(sink_.ekfInitPoints.size(), 3u);
  for (int k = 0; k < 9; ++k) EXPECT_TRUE(frame()) << k;
  EXPECT_FALSE(init_->isDone());
  EXPECT_TRUE(frame());
  EXPECT_TRUE(init_->isDone());
}

TEST_F(EkfInitPhasesTest, DoneAfterHalfTheTrailLength) {
  for (int length : {20, 21, 8}) {
    parameters_.odometry.cameraTrailLength = length;
    filter_ = heldFilter(parameters_, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
    trail_ = ScriptedFrameTrail();
    start();
    frame();
    for (int k = 1; k <= length / 2; ++k) {
      EXPECT_FALSE(init_->isDone()) << length << " " << k;
      EXPECT_TRUE(frame());
    }
    EXPECT_TRUE(init_->isDone()) << length;
  }
}

TEST_F(EkfInitPhasesTest, ObservationsOfOtherCamerasAreIgnored) {
  start();
  EXPECT_FALSE(frame(-1, 1));
  EXPECT_FALSE(frame(-1, 1));  // still no reference
  EXPECT_TRUE(sink_.ekfInitPoints.empty());
  EXPECT_FALSE(frame());       // reference
  EXPECT_FALSE(frame(-1, 1));  // measurement phase, but no matches: reference dropped
  EXPECT_EQ(sink_.ekfInitPoints.size(), 1u);
}

TEST_F(EkfInitPhasesTest, MatchedPointsAccumulateUntilTheNextReference) {
  start();
  frame();
  const std::size_t seen = tracks_.size();
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(frame());
  ASSERT_EQ(sink_.ekfInitPoints.size(), 3u);
  EXPECT_EQ(sink_.ekfInitPoints[0].size(), 0u);
  EXPECT_EQ(sink_.ekfInitPoints[1].size(), seen);
  EXPECT_EQ(sink_.ekfInitPoints[2].size(), 2 * seen);
  EXPECT_EQ(sink_.ekfInitPoses.size(), 3u);
  // The reference frame leaves the trail: back to the reference phase, the count kept.
  EXPECT_FALSE(frame(-1, 0, true));
  EXPECT_FALSE(frame());  // new reference; the points start again
  EXPECT_TRUE(frame());
  EXPECT_EQ(sink_.ekfInitPoints.back().size(), 0u);
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(frame());
  EXPECT_FALSE(init_->isDone());  // 9 measurements
  EXPECT_TRUE(frame());
  EXPECT_TRUE(init_->isDone());
}

// Gliding at constant velocity while turning at a constant rate about the vertical: the filter's
// own integration follows this motion exactly, so its poses stay the truth.
class GlideTrajectory : public test_support::Trajectory {
 public:
  test_support::TrajectoryPoint at(double t) const override {
    test_support::TrajectoryPoint p;
    p.velocity = Eigen::Vector3d(0.5, 0.1, 0.05);
    p.position = Eigen::Vector3d(0.1, -0.2, 0.3) + t * p.velocity;
    p.imuToWorld = Eigen::AngleAxisd(0.1 + 0.3 * t, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    p.angularRate = Eigen::Vector3d(0, 0, 0.3);
    return p;
  }
};

// The moving rig with the real filter in step with the trail: a frame every tenth IMU sample
// (20 Hz) over 0.5 s.
struct Sweep {
  double pixelNoise = 0.0;
  // Accelerometer bias of the device; the filter starts with none.
  Eigen::Vector3d unknownAccelerometerBias = Eigen::Vector3d::Zero();
  // The filter's prior standard deviation of the accelerometer bias (m/s²); 0 keeps the default.
  double accelerometerBiasStd = 0.0;
  bool useInit = true;
  // The filter starts with the true velocity, or at rest (zero velocity, the default prior).
  bool velocityKnown = true;
  // The filter's start orientation is off by this turn about the IMU's x axis (a levelling error).
  double startRollError = 0.0;
  // Gyroscope bias of the device (rad/s); the filter starts with none.
  Eigen::Vector3d unknownGyroscopeBias = Eigen::Vector3d::Zero();
};

struct SweepResult {
  double maxPosition = 0.0;        // m, measured camera pose against the true one
  double maxRotation = 0.0;        // rad
  double maxMotionPosition = 0.0;  // m, filter motion since the reference frame against the truth
  double maxMotionRotation = 0.0;  // rad
  int measurements = 0;
  int doneAfter = -1;  // measurements when isDone first held
  double finalVelocityError = 0.0;  // m/s, at the last frame
  double finalGyroscopeBiasError = 0.0;  // rad/s, at the last frame
};

SweepResult runSweep(const test_support::Trajectory& trajectory, const Sweep& sweep) {
  odometry::Parameters parameters;
  if (sweep.accelerometerBiasStd > 0) {
    parameters.odometry.initialAccelerometerBiasStd = sweep.accelerometerBiasStd;
  }
  const StereoScene scene;
  test_support::ImuModel model;
  model.gravity = parameters.odometry.gravity;
  model.accelerometerBias = sweep.unknownAccelerometerBias;
  model.gyroscopeBias = sweep.unknownGyroscopeBias;
  const auto samples = test_support::simulateImu(trajectory, model, 0.0, 0.5);
  const test_support::TrajectoryPoint start = trajectory.at(0.0);
  auto filter = odometry::Ekf::create(parameters);
  const Eigen::Vector4d startOrientation =
      toVector(Eigen::Quaterniond(start.imuToWorld *
                                  Eigen::AngleAxisd(sweep.startRollError, Eigen::Vector3d::UnitX()))
                   .conjugate());
  if (sweep.velocityKnown) {
    filter->initializePoseAndVelocity(start.position, startOrientation, start.velocity, true, 1e-3);
  } else {
    filter->initializePose(start.position, startOrientation, true);
  }
  auto init = odometry::EkfInit::create(parameters);
  RecordingSink sink;
  init->setSharedObject(&sink);
  ScriptedFrameTrail trail;
  std::vector<tracker::Feature> tracks;
  std::mt19937 engine(5);
  SweepResult result;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    filter->predict(samples[s].gyroscope, samples[s].accelerometer, samples[s].time);
    filter->normalizeQuaternions(true);
    if (sweep.useInit) init->addGyroscopeSample(samples[s].time, samples[s].gyroscope);
    if (s % 10 != 0) continue;
    const int id = static_cast<int>(s / 10);
    const test_support::TrajectoryPoint truth = trajectory.at(samples[s].time);
    ScriptedFrameTrail::Frame& frame =
        trail.pushFrame(id, static_cast<std::size_t>(parameters.odometry.cameraTrailLength) + 1);
    scene.observe(truth.position, truth.imuToWorld, sweep.pixelNoise, engine, frame, tracks);
    const auto frameSet = scene.frameSet(parameters, 2, samples[s].time, id);
    if (sweep.useInit) {
      const std::size_t poses = sink.ekfInitPoses.size();
      if (init->processFrame(*filter, trail, scene.camera(), tracks,
                             StereoScene::framesOf(*frameSet), *frameSet)) {
        ++result.measurements;
        EXPECT_EQ(sink.ekfInitPoses.size(), poses + 1);
        const Eigen::Matrix4d measured = sink.ekfInitPoses.back().cast<double>();
        const Eigen::Matrix4d expected = scene.cameraToWorld(truth.position, truth.imuToWorld);
        result.maxPosition =
            std::max(result.maxPosition,
                     (measured.topRightCorner<3, 1>() - expected.topRightCorner<3, 1>()).norm());
        result.maxRotation =
            std::max(result.maxRotation,
                     rotationAngle(measured.topLeftCorner<3, 3>(), expected.topLeftCorner<3, 3>()));
      }
      if (result.doneAfter < 0 && init->isDone()) result.doneAfter = result.measurements;
    }
    if (id > 0) {
      // The filter's motion since the reference frame (trail frame `id`, filter pose id - 1).
      const test_support::TrajectoryPoint reference = trajectory.at(0.0);
      const int k = trail.indexOfFrame(0);
      const Eigen::Vector3d moved = filter->position() - filter->cameraPosePosition(k - 1);
      const Eigen::Matrix3d turned =
          util::quaternionToRotation(filter->cameraPoseOrientation(k - 1)) *
          util::quaternionToRotation(filter->orientation()).transpose();
      result.maxMotionPosition = std::max(result.maxMotionPosition,
                                          (moved - (truth.position - reference.position)).norm());
      result.maxMotionRotation =
          std::max(result.maxMotionRotation,
                   rotationAngle(turned, reference.imuToWorld.transpose() * truth.imuToWorld));
    }
    filter->addCameraPose(-1);
    result.finalVelocityError = (filter->velocity() - truth.velocity).norm();
    result.finalGyroscopeBiasError = (filter->gyroscopeBias() - sweep.unknownGyroscopeBias).norm();
  }
  return result;
}

// The same sweep with the initialiser and without it.
struct SweepComparison {
  SweepResult with;
  SweepResult without;
};

SweepComparison runWithAndWithout(const test_support::Trajectory& trajectory, Sweep sweep) {
  SweepComparison comparison;
  sweep.useInit = true;
  comparison.with = runSweep(trajectory, sweep);
  sweep.useInit = false;
  comparison.without = runSweep(trajectory, sweep);
  return comparison;
}

TEST(EkfInitSweepTest, NoiseFreeMeasurementsAreTheTrueCameraPoses) {
  const SweepResult result = runSweep(GlideTrajectory(), Sweep());
  std::printf(
      "noise-free: %d measurements, largest error of the measured camera pose %.2e m, "
      "%.2e rad\n",
      result.measurements, result.maxPosition, result.maxRotation);
  EXPECT_EQ(result.measurements, 10);
  EXPECT_LT(result.maxPosition, 1e-6);
  EXPECT_LT(result.maxRotation, 1e-6);
}

// The filter is told that its accelerometer bias is unknown to about the size of the error (a
// prior standard deviation of 0.5 m/s²); with the default 1e-4 m/s² it claims to know it and
// follows the measurements only through its pose (2.1 cm).
TEST(EkfInitSweepTest, AnchorsTheFilterAgainstAnUnknownAccelerometerBias) {
  Sweep sweep;
  sweep.pixelNoise = 0.3;
  sweep.unknownAccelerometerBias = Eigen::Vector3d(0.3, -0.4, 0.0);  // 0.5 m/s²
  sweep.accelerometerBiasStd = 0.5;
  const auto [with, without] = runWithAndWithout(SweepTrajectory(), sweep);
  std::printf(
      "0.3 px noise, 0.5 m/s² unknown accelerometer bias: motion since the reference "
      "frame off by %.4f m without the initialiser, by %.4f m and %.4f degrees with it; "
      "measured camera poses within %.4f m, %.4f degrees; done after measurement %d\n",
      without.maxMotionPosition, with.maxMotionPosition, with.maxMotionRotation / kDegree,
      with.maxPosition, with.maxRotation / kDegree, with.doneAfter);
  EXPECT_GT(without.maxMotionPosition, 0.05);
  EXPECT_LT(with.maxMotionPosition, 0.02);
  EXPECT_LT(with.maxMotionRotation, 0.3 * kDegree);
  EXPECT_EQ(with.measurements, 10);
  EXPECT_EQ(with.doneAfter, 10);
}

// A start while moving, levelled from an accelerometer that felt the motion: the filter starts at
// rest and 3 degrees off the vertical. The measurements stand on the reference frame's trail pose,
// tilt included, so they measure the motion since that pose; applied as the absolute pose of the
// current frame they held the tilt, gravity leaked into the horizontal acceleration and the
// velocity was 0.15 m/s off after all ten measurements.
TEST(EkfInitSweepTest, LearnsTheVelocityOfAMovingStart) {
  Sweep sweep;
  sweep.pixelNoise = 0.3;
  sweep.velocityKnown = false;
  sweep.startRollError = 3 * kDegree;
  const auto [with, without] = runWithAndWithout(SweepTrajectory(), sweep);
  std::printf(
      "moving start, filter at rest and 3 degrees off: velocity off by %.3f m/s after %d "
      "measurements (%.3f m/s without the initialiser); motion since the reference frame off by "
      "%.4f m\n",
      with.finalVelocityError, with.measurements, without.finalVelocityError,
      with.maxMotionPosition);
  EXPECT_EQ(with.measurements, 10);
  EXPECT_GT(without.finalVelocityError, 0.4);
  EXPECT_LT(with.finalVelocityError, 0.05);
  EXPECT_LT(with.maxMotionPosition, 0.01);
}

// An uncalibrated gyroscope (the EuRoC rig's bias, 82 mrad/s) under the default bias prior, which
// claims 0.1 mrad/s: the filter's bias follows the one that makes the gyroscope's rotations since
// the reference agree with the measured ones. Without that the gyroscope turned the pose away from
// the measurements frame after frame and the bias stayed at zero.
TEST(EkfInitSweepTest, LearnsTheBiasOfAnUncalibratedGyroscope) {
  Sweep sweep;
  sweep.pixelNoise = 0.3;
  sweep.unknownGyroscopeBias = Eigen::Vector3d(-0.0036, 0.0211, 0.079);
  const auto [with, without] = runWithAndWithout(SweepTrajectory(), sweep);
  std::printf(
      "gyroscope bias of 82 mrad/s: the filter's bias off by %.4f rad/s after %d measurements "
      "(%.4f without the initialiser); motion since the reference frame off by %.4f m and %.3f "
      "degrees (%.4f m, %.3f degrees without)\n",
      with.finalGyroscopeBiasError, with.measurements, without.finalGyroscopeBiasError,
      with.maxMotionPosition, with.maxMotionRotation / kDegree, without.maxMotionPosition,
      without.maxMotionRotation / kDegree);
  EXPECT_EQ(with.measurements, 10);
  EXPECT_GT(without.finalGyroscopeBiasError, 0.08);
  EXPECT_LT(with.finalGyroscopeBiasError, 0.005);
  EXPECT_GT(without.maxMotionRotation, 2 * kDegree);
  EXPECT_LT(with.maxMotionRotation, 0.3 * kDegree);
  EXPECT_LT(with.maxMotionPosition, 0.02);
}

// The feature tracker's stereo tracks on the EuRoC excerpt (a vehicle standing on the ground),
// their points triangulated with the calibration, and the filter held at the origin: the module
// starts at the first frame with 20 stereo points and measures the standing camera.
TEST(EkfInitEurocTest, MeasuresTheStandingCameraFromTrackedStereoPoints) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  odometry::Parameters parameters;
  parameters.tracker.useStereo = true;
  parameters.odometry.useStereoPoints = true;
  const api::CameraCalibrations calibrations = test_support::readEurocCalibration();
  ASSERT_EQ(calibrations.size(), 2u);
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  tracker::Matrix4dList imuToCamera;
  for (const api::CameraCalibration& calibration : calibrations) {
    cameras.push_back(
        tracker::createCamera(calibration, calibration.imageWidth, calibration.imageHeight));
    imuToCamera.push_back(calibration.imuToCamera);
  }
  const Eigen::Matrix4d zeroToOne = imuToCamera[1] * imuToCamera[0].inverse();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(test_support::sharedDataPath(
           std::string(test_support::kEurocFolder) + "/mav0/cam0/data"))) {
    if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());

  const auto filter = heldFilter(parameters, Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  const auto init = odometry::EkfInit::create(parameters);
  RecordingSink sink;
  init->setSharedObject(&sink);
  test_support::TrackerSession session(parameters, cameras, imuToCamera);
  ScriptedFrameTrail trail;
  const Eigen::Matrix4d cameraToWorld = imuToCamera[0].inverse();
  int firstStereoFrame = -1;
  int activeFrame = -1;
  int measurements = 0;
  double maxPosition = 0.0;
  double maxRotation = 0.0;
  for (std::size_t n = 0; n < names.size(); ++n) {
    std::vector<cv::Mat> images;
    for (int c = 0; c < 2; ++c) {
      images.push_back(test_support::readGreyPng(test_support::eurocFramePath(c, names[n])));
    }
    const double time = std::stoll(names[n].substr(0, names[n].size() - 4)) * 1e-9;
    const auto frameSet = session.frameSet(images, time);
    const std::vector<tracker::Feature> tracks = session.track(frameSet).tracks;
    ScriptedFrameTrail::Frame& frame =
        trail.pushFrame(frameSet->sequenceNumber,
                        static_cast<std::size_t>(parameters.odometry.cameraTrailLength) + 1);
    int stereoPoints = 0;
    for (const tracker::Feature& track : tracks) {
      if (!tracker::isValid(track.status[0]) || track.cameraIndex[0] != 0) continue;
      ScriptedFrameTrail::Observation& observation = frame.observations[track.id];
      observation.cameraIndex[0] = 0;
      observation.pixel = Eigen::Vector2d(track.pixel[0].x, track.pixel[0].y);
      if (!tracker::isValid(track.status[1])) continue;
      Eigen::Vector3d first;
      Eigen::Vector3d second;
      if (!cameras[0]->pixelToRay(observation.pixel, first) ||
          !cameras[1]->pixelToRay(Eigen::Vector2d(track.pixel[1].x, track.pixel[1].y), second)) {
        continue;
      }
      // Depths along the two rays that bring them closest (least squares).
      Eigen::Matrix<double, 3, 2> system;
      system.col(0) = zeroToOne.topLeftCorner<3, 3>() * first;
      system.col(1) = -second;
      const Eigen::Vector2d depths =
          system.colPivHouseholderQr().solve(-zeroToOne.topRightCorner<3, 1>());
      const Eigen::Vector3d point = depths[0] * first;
      if (depths[0] <= 0 || depths[1] <= 0 || point.z() <= 0) continue;
      observation.cameraIndex[1] = 1;
      observation.stereoPoint =
          Eigen::Vector3d(point.x() / point.z(), point.y() / point.z(), 1.0 / point.z());
      ++stereoPoints;
    }
    if (firstStereoFrame < 0 && stereoPoints >= 20) firstStereoFrame = static_cast<int>(n);
    std::vector<tracker::CameraFrame*> frames;
    for (const auto& cameraFrame : frameSet->frames) frames.push_back(cameraFrame.get());
    const std::size_t pointSets = sink.ekfInitPoints.size();
    if (init->processFrame(*filter, trail, *cameras[0], tracks, frames, *frameSet)) {
      ++measurements;
      const Eigen::Matrix4d measured = sink.ekfInitPoses.back().cast<double>();
      maxPosition =
          std::max(maxPosition,
                   (measured.topRightCorner<3, 1>() - cameraToWorld.topRightCorner<3, 1>()).norm());
      maxRotation = std::max(maxRotation, rotationAngle(measured.topLeftCorner<3, 3>(),
                                                        cameraToWorld.topLeftCorner<3, 3>()));
    }
    // The first measurement phase shows as the first set of matched points handed to the sink.
    if (activeFrame < 0 && sink.ekfInitPoints.size() > pointSets) {
      activeFrame = static_cast<int>(n) - 1;
    }
    filter->addCameraPose(-1);
  }
  std::printf(
      "EuRoC excerpt: first frame with 20 stereo points %d, reference built there: %s; "
      "%d measurements within %.4f m and %.4f degrees of the reference frame's pose; "
      "done: %s\n",
      firstStereoFrame, activeFrame == firstStereoFrame ? "yes" : "no", measurements, maxPosition,
      maxRotation / kDegree, init->isDone() ? "yes" : "no");
  ASSERT_GE(firstStereoFrame, 0);
  EXPECT_EQ(activeFrame, firstStereoFrame);
  EXPECT_GE(measurements, parameters.odometry.cameraTrailLength / 2);
  EXPECT_TRUE(init->isDone());
  EXPECT_LT(maxPosition, 0.02);
  EXPECT_LT(maxRotation, 0.3 * kDegree);
}

}  // namespace
