// VIO initialisation: when the filter may start and with which state, on scripted steps, a
// simulated device at rest and the EuRoC recordings.

#include "odometry/initialization/vio_init.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/initialization/initial_orientation.h"
#include "odometry/modules/sensor_samples.h"
#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tests/support/euroc_data.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/shared_data.h"
#include "tracker/frames/frame_set.h"
#include "util/rotation.h"

namespace {

using odometry::VioInit;
using odometry::VioInitResult;

constexpr double kDegree = M_PI / 180.0;
// An accelerometer at rest measures the reaction to gravity, so a level device reads +9.81 on z.
// The reading therefore points along the world's up-direction.
const Eigen::Vector3d kGravityUp(0.0, 0.0, 9.81);

// Scalar first: w, x, y, z. Eigen's own coeffs() puts w last, so the parts are written out one by
// one.
Eigen::Vector4d toVector(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

// The angle between two directions.
double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // atan2 of the cross and dot products needs no unit vectors, so sums of samples can be passed as
  // they are. It also stays accurate for tiny angles, where acos of a value near 1 loses digits;
  // the 1e-9 rad check on the recording depends on that.
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// A device standing still with a fixed orientation.
class StillTrajectory : public test_support::Trajectory {
 public:
  explicit StillTrajectory(const Eigen::Matrix3d& imuToWorld) : imuToWorld_(imuToWorld) {}
  // The time is ignored, so the pose is the same at each instant and a simulated accelerometer
  // sees gravity and sensor errors only.
  test_support::TrajectoryPoint at(double) const override {
    test_support::TrajectoryPoint point;
    point.imuToWorld = imuToWorld_;
    return point;
  }

 private:
  Eigen::Matrix3d imuToWorld_;
};

// Builds the initialiser from `parameters_` and feeds it scripted steps. The outcomes the tests
// expect from process() are: 0 still waiting, 1 started without having both a position and a
// heading, 2 started with both, 3 with both and a velocity. googletest makes a new fixture for
// each test, so parameter changes do not carry over from one test to the next.
class VioInitTest : public testing::Test {
 protected:
  std::unique_ptr<VioInit> create(std::optional<Eigen::Vector3d> position = std::nullopt,
                                  std::optional<Eigen::Vector4d> orientation = std::nullopt,
                                  bool aligned = false) {
    return VioInit::create(parameters_, position, orientation, true, aligned);
  }

  // One step at `time` with the accelerometer reading `acceleration`, with or without frames.
  odometry::SyncedSample step(double time, bool frames,
                              const Eigen::Vector3d& acceleration = kGravityUp) {
    odometry::SyncedSample sample;
    sample.imu.time = time;
    sample.imu.accelerometer = acceleration;
    // One shared, default-constructed set serves as every frame; what matters to these tests is
    // whether a step carries a set, not what is in it.
    if (frames) sample.frameSet = frameSet_;
    return sample;
  }

  // 200 Hz steps without frames up to `end` (excluded), then one with frames at `end`.
  int run(VioInit& init, double start, double end, VioInitResult& result) {
    // The time is accumulated, so rounding could leave it a hair below `end` and give an extra
    // step there; the 1e-9 margin prevents that. From 0.0 to 0.05 this makes ten steps without
    // frames, at 0.000 to 0.045, and the step with frames is the eleventh sample.
    for (double t = start; t < end - 1e-9; t += 0.005) {
      EXPECT_EQ(init.process(step(t, false), result), 0);
    }
    return init.process(step(end, true), result);
  }

  static odometry::VelocitySample velocity(double time, const Eigen::Vector3d& v) {
    odometry::VelocitySample sample;
    sample.time = time;
    sample.velocity = v;
    return sample;
  }

  // The default all-zero quaternion is no rotation and marks a pose that has only a position. Such
  // a pose gives no heading, so a test that needs one must supply it separately.
  static odometry::GlobalPoseSample globalPose(const Eigen::Vector3d& p,
                                               const Eigen::Vector4d& q = Eigen::Vector4d::Zero()) {
    odometry::GlobalPoseSample sample;
    sample.position = p;
    sample.orientation = q;
    return sample;
  }

  // Some tests change this after create() and expect the existing object to follow, so it has to
  // stay alive and in place as long as the initialiser is used.
  odometry::Parameters parameters_;
  std::shared_ptr<tracker::FrameSet> frameSet_ = std::make_shared<tracker::FrameSet>();
};

TEST_F(VioInitTest, DefaultsLevelOnceThereIsEnoughAccelerometerData) {
  auto init = create();
  VioInitResult result;
  // Without frames nothing ever happens.
  for (int k = 0; k < 400; ++k) EXPECT_EQ(init->process(step(0.005 * k, false), result), 0);
  EXPECT_FALSE(result.ready);
  // Drops the 2 s of samples fed above; the steps below start again at time 0.0 and must count
  // their own 0.05 s.
  init->reset();
  // Frames before 0.05 s of samples: waiting.
  EXPECT_EQ(init->process(step(0.0, true), result), 0);
  // Two samples spanning 0.045 s are still too few. The bound is inclusive: the step at exactly
  // 0.05 s starts.
  EXPECT_EQ(init->process(step(0.045, true), result), 0);
  const Eigen::Vector3d tilted(1.0, -0.5, 9.7);
  EXPECT_EQ(init->process(step(0.05, true, tilted), result), 1);
  EXPECT_TRUE(init->isInitialized());
  EXPECT_TRUE(result.ready);
  // Gravity gives roll and pitch but says nothing about the rotation around the vertical, so a
  // levelled start leaves the heading open.
  EXPECT_FALSE(result.headingFixed);
  EXPECT_FALSE(result.hasVelocity);
  // -1 marks the absence of a velocity uncertainty; with external input the configured value
  // appears here instead.
  EXPECT_EQ(result.velocityStdDev, -1.0);
  EXPECT_EQ(result.position, Eigen::Vector3d::Zero());
  // Levelled on the sum of the three samples.
  EXPECT_TRUE(
      result.orientation.isApprox(odometry::levelOrientation(2 * kGravityUp + tilted), 1e-15));
}

TEST_F(VioInitTest, GlobalPoseWithOrientationStartsAtOnce) {
  auto init = create();
  VioInitResult result;
  const Eigen::Quaterniond deviceToWorld(
      Eigen::AngleAxisd(0.8, Eigen::Vector3d(0.1, 0.2, 1).normalized()));
  init->addGlobalPose(globalPose(Eigen::Vector3d(1, 2, 3), toVector(deviceToWorld)));
  // Even a complete pose does not start the filter on a step without frames.
  EXPECT_EQ(init->process(step(0.0, false), result), 0);
  // Only 0.005 s of samples have been seen, a tenth of what levelling needs: a pose with
  // orientation does not wait for the accelerometer.
  EXPECT_EQ(init->process(step(0.005, true), result), 2);
  EXPECT_EQ(result.position, Eigen::Vector3d(1, 2, 3));
  // Global poses carry device-to-world, the result world-to-device. Conjugation only flips signs,
  // so the comparison can be exact.
  EXPECT_EQ(result.orientation, toVector(deviceToWorld.conjugate()));
  EXPECT_TRUE(result.headingFixed);
  EXPECT_FALSE(result.hasVelocity);

  // With a velocity input the result carries it: 3.
  init = create();
  init->addGlobalPose(globalPose(Eigen::Vector3d(1, 2, 3), toVector(deviceToWorld)));
  odometry::SyncedSample withVelocity = step(0.0, true);
  // Here the velocity arrives inside the step itself, not through addVelocity(); both routes must
  // end in the result.
  withVelocity.hasVelocity = true;
  withVelocity.velocity = velocity(0.0, Eigen::Vector3d(0.5, 0, 0));
  EXPECT_EQ(init->process(withVelocity, result), 3);
  EXPECT_EQ(result.velocity, Eigen::Vector3d(0.5, 0, 0));

  // Orientations are ignored without `useGlobalPoseOrientation`.
  parameters_.odometry.useGlobalPoseOrientation = false;
  init = create();
  init->addGlobalPose(globalPose(Eigen::Vector3d(1, 2, 3), toVector(deviceToWorld)));
  // With the orientation ignored the start falls back to levelling, and a single sample spans no
  // time at all.
  EXPECT_EQ(init->process(step(0.0, true), result), 0);
}

TEST_F(VioInitTest, HeadingFromVelocityWaitsForOneMetrePerSecond) {
  // create() throws when headingFromVelocity is set without a forward axis.
  parameters_.imuForward = {1, 0, 0};
  parameters_.odometry.headingFromVelocity = true;
  auto init = create();
  init->addGlobalPose(globalPose(Eigen::Vector3d(5, 5, 0)));
  VioInitResult result;
  // Both speeds go to the same object, without a reset and with times starting at 0.0 again. The
  // global position given once must survive the refused first run. The limit is inclusive: 0.9 m/s
  // waits, 1.0 m/s starts.
  for (double speed : {0.9, 1.0}) {
    init->addVelocity(velocity(0.2, Eigen::Vector3d(0, speed, 0)));
    const int outcome = run(*init, 0.0, 0.2, result);
    if (speed < 1.0) {
      EXPECT_EQ(outcome, 0);
      continue;
    }
    EXPECT_EQ(outcome, 3);
    // The forward axis (IMU x) now points along the velocity, north.
    const Eigen::Vector3d forward =
        util::quaternionToRotation(result.orientation).transpose() * Eigen::Vector3d::UnitX();
    EXPECT_TRUE(forward.isApprox(Eigen::Vector3d(0, 1, 0), 1e-12)) << forward.transpose();
    EXPECT_EQ(result.velocity, Eigen::Vector3d(0, 1.0, 0));
  }
}

TEST_F(VioInitTest, StaleVelocityIsForgotten) {
  parameters_.odometry.initWaitForVelocity = true;  // mode 2
  parameters_.odometry.initialHeadingOffsetDegrees = 5.0f;
  auto init = create();
  init->addGlobalPose(globalPose(Eigen::Vector3d(1, 1, 1)));
  // Position and heading offset are already there, so the velocity alone decides the outcome of
  // the steps below.
  init->addVelocity(velocity(0.0, Eigen::Vector3d(1, 0, 0)));
  VioInitResult result;
  EXPECT_EQ(run(*init, 0.0, 1.25, result), 0);  // 1.25 s old
  // Stamped before the last processed step, yet accepted: at 1.3 s it is 0.3 s old, while the 1.25
  // s of the first one was too much.
  init->addVelocity(velocity(1.0, Eigen::Vector3d(1, 0, 0)));
  EXPECT_EQ(init->process(step(1.3, true), result), 3);
}

TEST_F(VioInitTest, AccelerationOverrideWarnsOncePerObject) {
  VioInitResult result;
  // Two values are not a vector; the override needs three, and a wrong length is passed over
  // without a warning.
  parameters_.odometry.initPoseAcceleration = {1.0, 2.0};  // ignored
  auto init = create();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(*init, 0.0, 0.05, result), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  parameters_.odometry.initPoseAcceleration = {0.0, 1.0, 1.0};
  parameters_.odometry.initWaitForGlobalReference = true;  // keeps it waiting
  init = create();
  // Capturing starts after create(), so the expected line must come from process(), and only once
  // although the loop calls it repeatedly.
  testing::internal::CaptureStderr();
  for (double t = 0.0; t < 0.5; t += 0.05) EXPECT_EQ(init->process(step(t, true), result), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: VIO init: -initPoseAcceleration=[0.00, 1.00, 1.00]\n");
  init->addGlobalPose(globalPose(Eigen::Vector3d::Zero()));
  // Set after create(): the waiting object has to read the parameters at each step to find this
  // heading source. Together with the global position it ends the wait with 2.
  parameters_.odometry.initialHeadingOffsetDegrees = 1.0f;
  EXPECT_EQ(init->process(step(0.5, true), result), 2);
  // The samples still read straight up, so a tilt of 45 degrees, up = (0, 0.707, 0.707) in the IMU
  // frame, can only come from the override.
  EXPECT_TRUE((util::quaternionToRotation(result.orientation) * Eigen::Vector3d::UnitZ())
                  .isApprox(Eigen::Vector3d(0, 1, 1).normalized(), 1e-12));
}

TEST_F(VioInitTest, InitialPositionFixesThePosition) {
  parameters_.odometry.initialPosition = {1.0, -2.0, 3.0};
  auto init = create();
  VioInitResult result;
  EXPECT_EQ(run(*init, 0.0, 0.05, result), 1);  // no heading source
  EXPECT_EQ(result.position, Eigen::Vector3d(1, -2, 3));
  // The offset counts as a heading source. With the position still configured both are known, and
  // the initial velocity raises the outcome from 2 to 3 without any velocity sample.
  parameters_.odometry.initialHeadingOffsetDegrees = 30.0f;
  parameters_.odometry.initialVelocity = {0.1, 0.2, 0.3};
  init = create();
  EXPECT_EQ(run(*init, 0.0, 0.05, result), 3);  // with a heading source and an initial velocity
  EXPECT_TRUE(result.headingFixed);
  EXPECT_EQ(result.velocity, Eigen::Vector3d(0.1, 0.2, 0.3));
}

TEST_F(VioInitTest, WaitingForGlobalReference) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*configure)(odometry::Parameters&);
    bool waits;  // for a global position and a heading source
  };
  const std::vector<Case> cases = {
      {"defaults", [](odometry::Parameters&) {}, false},
      {"initWaitForGlobalReference",
       [](odometry::Parameters& p) { p.odometry.initWaitForGlobalReference = true; }, true},
      {"expectGlobalPoseInput",
       [](odometry::Parameters& p) { p.odometry.expectGlobalPoseInput = true; }, true},
      {"expectGlobalPoseInput with heading alignment",
       [](odometry::Parameters& p) {
         p.odometry.expectGlobalPoseInput = true;
         p.odometry.globalPoseHeadingAlignment = true;
       },
       false},
  };
  for (const Case& c : cases) {
    // Starts each case from the defaults, so that switches set by the previous case do not leak
    // into it.
    parameters_ = odometry::Parameters();
    parameters_.imuForward = {1, 0, 0};
    c.configure(parameters_);
    auto init = create();
    VioInitResult result;
    EXPECT_EQ(run(*init, 0.0, 0.1, result) == 0, c.waits) << c.name;
    if (!c.waits) continue;
    init->addGlobalPose(globalPose(Eigen::Vector3d(3, 2, 1)));
    // The position alone must not end the wait; the heading added next is the last missing part.
    EXPECT_EQ(init->process(step(0.2, true), result), 0) << c.name;  // no heading source yet
    init->addHeading(odometry::HeadingSample{0.2, 45.0f});
    EXPECT_EQ(init->process(step(0.25, true), result), 2) << c.name;
    EXPECT_EQ(result.position, Eigen::Vector3d(3, 2, 1));
    const Eigen::Vector3d forward =
        util::quaternionToRotation(result.orientation).transpose() * Eigen::Vector3d::UnitX();
    // 45 degrees clockwise from north (+y) is also 45 degrees counter-clockwise from east (+x), so
    // the heading can be compared without conversion. The magnetometer check below uses 10
    // degrees, where the two differ.
    EXPECT_NEAR(std::atan2(forward.y(), forward.x()), 45 * kDegree, 1e-12);
  }
  // Without waitForGlobalPosition a heading is enough.
  parameters_ = odometry::Parameters();
  parameters_.odometry.initWaitForGlobalReference = true;
  parameters_.odometry.waitForGlobalPosition = false;
  parameters_.odometry.useMagnetometer = true;
  parameters_.odometry.magnetometerForInitialHeading = true;
  auto init = create();
  VioInitResult result;
  init->addMagnetometer(Eigen::Vector3d(0.3, 0.0, -0.4), 0.0, 10.0);
  // 1 and not 2: the heading is fixed, but no position was given.
  EXPECT_EQ(run(*init, 0.0, 0.1, result), 1);
  EXPECT_TRUE(result.headingFixed);
  const Eigen::Vector3d north =
      util::quaternionToRotation(result.orientation).transpose() * Eigen::Vector3d(0.3, 0, -0.4);
  // The device is level, so the field's vertical part stays in z and atan2 sees only its
  // horizontal part. That part must lie at the heading of 10 degrees passed with the sample.
  EXPECT_NEAR(std::atan2(north.y(), north.x()), util::headingToAngle(10.0), 1e-9);
}

TEST_F(VioInitTest, SamplesKeptOnlyWithTheirSwitches) {
  parameters_.imuForward = {1, 0, 0};
  parameters_.odometry.initWaitForGlobalReference = true;
  parameters_.odometry.waitForGlobalPosition = false;
  parameters_.odometry.useHeadingFusion = false;
  parameters_.odometry.magnetometerForInitialHeading = true;
  parameters_.odometry.useMagnetometer = false;
  auto init = create();
  init->addHeading(odometry::HeadingSample{0.0, 45.0f});
  init->addMagnetometer(Eigen::Vector3d(0.3, 0.0, -0.4), 0.0, 10.0);
  VioInitResult result;
  // A heading alone would end this wait, so 0 shows that neither sample was kept: the heading
  // needs useHeadingFusion, and the magnetometer needs useMagnetometer even when it is chosen for
  // the initial heading.
  EXPECT_EQ(run(*init, 0.0, 0.1, result), 0);
  parameters_.odometry.useVelocityInput = false;
  parameters_.odometry.initWaitForVelocity = true;
  init = create();
  init->addGlobalPose(globalPose(Eigen::Vector3d::Zero()));
  init->addVelocity(velocity(0.1, Eigen::Vector3d::Ones()));
  init->addHeading(odometry::HeadingSample{0.0, 45.0f});  // still not kept
  init->setExternalInput(true);
  parameters_.odometry.initialHeadingOffsetDegrees = 3.0f;
  // Velocity inputs are off, so mode 2 does not wait for one; none is kept either.
  EXPECT_EQ(run(*init, 0.0, 0.1, result), 2);
  EXPECT_FALSE(result.hasVelocity);
  EXPECT_TRUE(result.externalInput);
  // External input replaces the -1 by the configured deviation, although there is no velocity.
  EXPECT_EQ(result.velocityStdDev, parameters_.odometry.externalVelocityStdDev);
}

TEST_F(VioInitTest, CarriedPoseKeepsItsYawOnTheNewTilt) {
  // Yaw 1.0 rad, then roll 0.2 rad about the device's own x axis. That roll does not move the x
  // axis, so its direction in the world gives exactly the yaw to be kept.
  const Eigen::Quaterniond previous(Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()));
  const Eigen::Vector4d carried = toVector(previous.conjugate());
  for (bool aligned : {false, true}) {
    auto init = create(Eigen::Vector3d(4, 5, 6), carried, aligned);
    VioInitResult result;
    // The position is known in both cases; only an aligned pose brings a heading that counts as
    // fixed. The yaw itself is carried over either way.
    EXPECT_EQ(run(*init, 0.0, 0.05, result), aligned ? 2 : 1);
    EXPECT_EQ(result.position, Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(result.headingFixed, aligned);
    // Level now (the accelerometer says so), with the carried yaw.
    const Eigen::Matrix3d r = util::quaternionToRotation(result.orientation);
    // The samples read straight up, so the carried roll of 0.2 rad must be gone.
    EXPECT_TRUE((r * Eigen::Vector3d::UnitZ()).isApprox(Eigen::Vector3d::UnitZ(), 1e-12));
    const Eigen::Vector3d forward = r.transpose() * Eigen::Vector3d::UnitX();
    EXPECT_NEAR(std::atan2(forward.y(), forward.x()), 1.0, 1e-12);
  }
  // A carried pose is dropped outside mode 0: with heading alignment it becomes mode 2.
  parameters_.odometry.globalPoseHeadingAlignment = true;
  auto init = create(Eigen::Vector3d(4, 5, 6), carried, true);
  VioInitResult result;
  EXPECT_EQ(run(*init, 0.0, 0.05, result), 0);
  init->addGlobalPose(globalPose(Eigen::Vector3d::Zero()));
  init->addVelocity(velocity(0.05, Eigen::Vector3d::Ones()));
  EXPECT_EQ(init->process(step(0.1, true), result),
            0);  // no heading source: the carried yaw is gone
}

TEST_F(VioInitTest, ResetForgetsVelocityAndAccelerometerHistory) {
  parameters_.odometry.initialHeadingOffsetDegrees = 10.0f;
  auto init = create();
  init->addVelocity(velocity(0.05, Eigen::Vector3d(1, 1, 1)));
  VioInitResult result;
  EXPECT_EQ(run(*init, 0.0, 0.05, result), 1);  // heading fixed, position not
  // The velocity is reported even though the outcome is 1, so the outcome alone does not tell
  // whether there is one.
  EXPECT_TRUE(result.hasVelocity);
  init->reset();
  EXPECT_FALSE(init->isInitialized());
  EXPECT_EQ(init->process(step(0.06, true), result), 0);  // the history starts again
  // The span counts from the sample at 0.06 s above, so 0.11 s is where 0.05 s is reached again.
  // The heading offset is a parameter and outlives the reset; the velocity does not.
  EXPECT_EQ(run(*init, 0.065, 0.11, result), 1);
  EXPECT_FALSE(result.hasVelocity);
}

// The history is trimmed to the window, and also to 2000 samples when they all share one time.
TEST(InitAccelerometerWindowTest, SamplesAllAtOneTimeStayBounded) {
  odometry::Parameters parameters;
  odometry::InitAccelerometerWindow window(parameters);
  // Samples with equal times never grow older than the window, so only the limit on their number
  // can remove them. Each has length 1, which makes the sum a count.
  for (int i = 0; i < 5000; ++i) window.addSample(1.0, Eigen::Vector3d(0.0, 0.0, 1.0));
  EXPECT_EQ(window.accelerationSum(1.0), Eigen::Vector3d(0.0, 0.0, 2000.0));
  // An ordinary stream keeps every sample of the window.
  odometry::InitAccelerometerWindow stream(parameters);
  for (int i = 0; i < 5000; ++i) stream.addSample(0.005 * i, Eigen::Vector3d(0.0, 0.0, 1.0));
  // The number of 200 Hz samples in the window, with one sample of tolerance for its edge. This
  // holds for windows up to 10 s; beyond that the limit of 2000 samples would cut in.
  const double window1s = parameters.odometry.initAccelerationWindow / 0.005;
  EXPECT_NEAR(stream.accelerationSum(0.005 * 4999).z(), window1s, 1.0);
}

TEST_F(VioInitTest, CreationErrors) {
  parameters_.odometry.headingFromVelocity = true;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { create(); }),
            "Quorlis error: `headingFromVelocity: true` requires `imuForward` in "
            "`calibration.json`.\nSee the user manual on how to set it.");
  // Any forward axis other than zero is accepted, however short.
  parameters_.imuForward = {0, 0, 1e-9};
  EXPECT_NE(create(), nullptr);
}

// A device at rest, rolled by 10 and pitched by -20 degrees, 1 s of 200 Hz accelerometer samples
// with 0.02 m/s² noise.
TEST_F(VioInitTest, TiltOfASimulatedDeviceAtRest) {
  // Duration and window are both raised to 1 s, so the start waits for the whole run and averages
  // over it.
  parameters_.odometry.initMinImuDuration = 1.0;
  parameters_.odometry.initAccelerationWindow = 1.0;
  // Yaw, pitch and roll, applied to the device in that order. The yaw of 0.7 rad has no influence
  // on the up-direction in the IMU frame, which is all this test compares.
  const Eigen::Matrix3d imuToWorld = (Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) *
                                      Eigen::AngleAxisd(-20 * kDegree, Eigen::Vector3d::UnitY()) *
                                      Eigen::AngleAxisd(10 * kDegree, Eigen::Vector3d::UnitX()))
                                         .toRotationMatrix();
  test_support::ImuModel model;
  model.accelerometerNoise = 0.02;
  const auto samples = test_support::simulateImu(StillTrajectory(imuToWorld), model, 0.0, 1.0);
  auto init = create();
  VioInitResult result;
  int outcome = 0;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    // Only the last sample gets frames, so the filter cannot start earlier and `outcome` is that
    // of the full second.
    odometry::SyncedSample sample =
        step(samples[k].time, k + 1 == samples.size(), samples[k].accelerometer);
    outcome = init->process(sample, result);
  }
  ASSERT_EQ(outcome, 1);
  const Eigen::Vector3d up =
      util::quaternionToRotation(result.orientation) * Eigen::Vector3d::UnitZ();
  const double error = angleBetween(up, imuToWorld.transpose() * Eigen::Vector3d::UnitZ());
  std::printf("tilt error at rest after 1 s: %.4f degrees\n", error / kDegree);
  // About 200 samples bring the noise down to 0.02 / sqrt(200) = 0.0014 m/s², or roughly 0.008
  // degrees of tilt, well inside the bound.
  EXPECT_LT(error, 0.1 * kDegree);
}

// The EuRoC excerpt: IMU samples in order, a frame on every tenth.
TEST(VioInitEurocTest, LevelsOnTheSecondFrame) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocImuPath);
  const auto rows =
      test_support::readEurocImu(test_support::sharedDataPath(test_support::kEurocImuPath));
  const auto stamps = test_support::readEurocFrameStamps(
      test_support::sharedDataPath(test_support::kEurocFrameTimesPath));
  ASSERT_FALSE(stamps.empty());
  const std::int64_t origin = rows.front().stamp;
  const std::vector<test_support::ImuSample> samples = test_support::toImuSamples(rows, origin);
  Eigen::Vector3d restSum = Eigen::Vector3d::Zero();
  for (const test_support::ImuSample& s : samples) {
    // A sum serves as well as a mean, since only its direction is compared.
    if (s.time < 4.5) restSum += s.accelerometer;
  }
  const auto frameSet = std::make_shared<tracker::FrameSet>();
  for (double window : {0.05, 1.0}) {
    odometry::Parameters parameters;
    // The short case leaves the parameters alone and so tests the defaults.
    if (window > 0.5) {
      parameters.odometry.initMinImuDuration = window;
      parameters.odometry.initAccelerationWindow = window;
    }
    auto init = VioInit::create(parameters, std::nullopt, std::nullopt, true, false);
    VioInitResult result;
    std::size_t frame = 0;
    int outcome = 0;
    std::size_t used = 0;
    double time = 0.0;
    for (const auto& row : rows) {
      odometry::SyncedSample sample;
      sample.imu.time = test_support::secondsSince(row.stamp, origin);
      sample.imu.accelerometer = row.accelerometer;
      sample.imu.gyroscope = row.gyroscope;
      // Stamps are compared as integers, before the conversion to seconds can round them. `frame`
      // advances only on a match, so it also counts the frames fed so far.
      if (frame < stamps.size() && stamps[frame] == row.stamp) {
        sample.frameSet = frameSet;
        ++frame;
      }
      // Counted before the step is processed, so the sample that starts the filter is included, as
      // it is in the sum below.
      ++used;
      outcome = init->process(sample, result);
      time = sample.imu.time;
      if (outcome != 0) break;
    }
    ASSERT_EQ(outcome, 1);
    const Eigen::Matrix3d r = util::quaternionToRotation(result.orientation);
    const Eigen::Vector3d up = r * Eigen::Vector3d::UnitZ();
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (std::size_t k = 0; k < used; ++k) {
      // Rebuilds the window independently of the initialiser. The comparison is strict: a sample
      // exactly one window old is left out.
      if (time - samples[k].time < parameters.odometry.initAccelerationWindow) {
        sum += samples[k].accelerometer;
      }
    }
    const double toSum = angleBetween(up, sum);
    const double toRest = angleBetween(up, restSum);
    // Roll and pitch of the world's up-direction in the IMU frame.
    const double roll = std::atan2(up.y(), up.z());
    const double pitch = std::atan2(-up.x(), std::hypot(up.y(), up.z()));
    std::printf(
        "initMinImuDuration %.2f s: initialised at frame %zu (%.3f s, %zu samples), roll %.3f, "
        "pitch "
        "%.3f degrees; %.2e rad from the summed samples, %.4f degrees from the mean of "
        "t < 4.5 s\n",
        window, frame, time, used, roll / kDegree, pitch / kDegree, toSum, toRest / kDegree);
    EXPECT_LT(toSum, 1e-9);
    if (window < 0.5) {
      // Frames come with samples 1 and 11. At the first there is a single sample; at the second
      // ten intervals of 5 ms make up the required 0.05 s.
      EXPECT_EQ(frame, 2u);
      EXPECT_EQ(used, 11u);
      EXPECT_LT(toRest, 0.3 * kDegree);
    } else {
      // Averaging over 1 s instead of 0.05 s suppresses more noise, hence the tighter bound
      // against the long rest period.
      EXPECT_LT(toRest, 0.06 * kDegree);
    }

    // Against the ground truth of the moving recording, which starts with the same frames.
    const std::string truthPath =
        std::string(test_support::kEurocMovingFolder) + "/ground_truth_tum.txt";
    // Without the ground truth only this last comparison is left out; the loop still goes on to
    // the next window.
    if (!std::filesystem::exists(test_support::sharedDataPath(truthPath))) continue;
    const auto truth = test_support::readTumPoses(test_support::sharedDataPath(truthPath));
    ASSERT_FALSE(truth.empty());
    // The transpose turns the world's z axis into the IMU frame, the frame `up` is given in.
    const Eigen::Vector3d trueUp =
        truth.front().imuToWorld.toRotationMatrix().transpose() * Eigen::Vector3d::UnitZ();
    std::printf("  %.3f degrees from the ground truth's up-direction at the first frame\n",
                angleBetween(up, trueUp) / kDegree);
    EXPECT_LT(angleBetween(up, trueUp), 1.0 * kDegree);
  }
}

}  // namespace
