/*
 * Checks the simulated motions and IMU samples against independent calculations. Trajectory
 * derivatives are compared with central differences through one shared helper, and poses with
 * known points of the path. Sample averages are compared with a much finer sum, and noise is
 * isolated by subtracting a noiseless run. The tolerances depend on the step sizes and sample
 * counts chosen here, so they have to be changed together.
 */
#include "tests/support/inertial_simulator.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "tests/support/room_tour.h"
#include "util/rotation.h"
#include "util/so3.h"

namespace test_support {
namespace {

// The trajectory's velocity, acceleration and angular rate at t agree with central differences
// of step h.
void expectExactDerivatives(const Trajectory& trajectory, double t, double h, double tolerance,
                            double accelerationTolerance) {
  // A central difference has a truncation error that shrinks with h² and a rounding error that
  // grows as 1/h. With positions near 3 m and h = 1e-5, rounding is about 4e-16 / 2e-5 = 2e-11,
  // well under a tolerance of 1e-9. A much smaller step would make the check worse, not better.
  const TrajectoryPoint point = trajectory.at(t);
  const TrajectoryPoint before = trajectory.at(t - h);
  const TrajectoryPoint after = trajectory.at(t + h);
  EXPECT_LT(((after.position - before.position) / (2 * h) - point.velocity).norm(), tolerance) << t;
  EXPECT_LT(((after.velocity - before.velocity) / (2 * h) - point.acceleration).norm(),
            accelerationTolerance)
      << t;
  // Differencing the matrix entries gives d(imuToWorld)/dt, which must equal imuToWorld times the
  // hat matrix of the body rate. A rate expressed in the world frame would belong on the left
  // instead and fail here.
  const Eigen::Matrix3d rotationRate = (after.imuToWorld - before.imuToWorld) / (2 * h);
  EXPECT_LT((rotationRate - point.imuToWorld * util::SO3::hat(point.angularRate)).norm(), tolerance)
      << t;
}

TEST(RockingLoopTrajectory, DerivativesAgreeWithCentralDifferences) {
  const RockingLoopTrajectory trajectory;
  const double h = 1e-5;
  // Times spread over about three 20 s loops, so that the waves are met at different phases.
  for (double t : {0.0, 3.7, 11.2, 29.9, 58.4}) {
    expectExactDerivatives(trajectory, t, h, 1e-9, 1e-9);
    const TrajectoryPoint point = trajectory.at(t);
    // A rotation matrix times its transpose is the identity; this catches scaling or skew, which
    // the derivative checks would let through.
    EXPECT_LT(
        (point.imuToWorld.transpose() * point.imuToWorld - Eigen::Matrix3d::Identity()).norm(),
        1e-14)
        << t;
  }
}

// The room tour's loop: exact derivatives, and after 8π/3 of warped time (from 1 s of rest and 2 s
// of easing in, τ = t - 2) the device is back where it started, in the same attitude but for the
// small pitch and roll.
TEST(RoomTourTrajectory, TheLoopHasExactDerivativesAndComesBackToItsStart) {
  const RoomTourTrajectory loop(RoomTourTrajectory::Path::LOOP);
  const double h = 1e-5;
  for (double t : {0.5, 1.7, 2.9, 8.4, 20.0}) expectExactDerivatives(loop, t, h, 1e-8, 1e-8);
  const TrajectoryPoint start = loop.at(0.0);
  const double period = 8.0 * M_PI / 3.0;
  const TrajectoryPoint round = loop.at(2.0 + period);
  // Only x and y are compared, so a difference in height does not fail the test.
  EXPECT_LT((round.position.head<2>() - start.position.head<2>()).norm(), 1e-12);
  // The angle of the relative rotation, in radians; 0.1 is about 5.7 degrees and leaves room for
  // the pitch and roll.
  EXPECT_LT(Eigen::AngleAxisd(start.imuToWorld.transpose() * round.imuToWorld).angle(), 0.1);
  // Measured from 3 s, when the easing is over, to the end of the round: period - 1 = 7.38 s at
  // 1.5 m/s, about 11.07 m. Taking the difference leaves out the path covered while speeding up.
  EXPECT_NEAR(loop.pathLength(2.0 + period) - loop.pathLength(3.0), 1.5 * (period - 1.0), 0.05);
}

// The walk: exact derivatives, and the tour but for its bob, which shakes the device by several
// m/s² once it walks.
TEST(RoomTourTrajectory, TheWalkIsTheTourWithABob) {
  const RoomTourTrajectory tour;
  const RoomTourTrajectory walk(RoomTourTrajectory::Path::WALK);
  const double h = 1e-6;
  double peakBobAcceleration = 0.0;
  // The first time lies in the initial rest, the second in the easing and the others after it. The
  // last two are only 0.13 s apart, which samples the bob at two phases.
  for (double t : {0.5, 1.7, 2.9, 8.4, 20.0, 20.13}) {
    expectExactDerivatives(walk, t, h, 1e-8, 1e-7);
    const TrajectoryPoint point = walk.at(t);
    const TrajectoryPoint toured = tour.at(t);
    EXPECT_LT((point.position - toured.position).head<2>().norm(), 1e-12) << t;
    // The bob may move the device by at most 3 cm; the added 1e-12 allows for rounding in the
    // subtraction.
    EXPECT_LE(std::abs(point.position.z() - toured.position.z()), 0.03 + 1e-12) << t;
    EXPECT_LT((point.imuToWorld - toured.imuToWorld).norm(), 1e-12) << t;
    peakBobAcceleration =
        std::max(peakBobAcceleration, std::abs(point.acceleration.z() - toured.acceleration.z()));
  }
  // Exact equality holds because 0.5 s is still within the rest, where the bob must contribute
  // nothing.
  EXPECT_EQ(walk.at(0.5).position, tour.at(0.5).position);
  // The largest value over the sampled times is tested, as a single time could fall where the
  // bob's acceleration passes through zero.
  EXPECT_GT(peakBobAcceleration, 2.0);
}

TEST(RockingLoopTrajectory, FollowsTheStatedLoop) {
  const RockingLoopTrajectory trajectory;
  EXPECT_LT((trajectory.at(0).position - Eigen::Vector3d(3, 0, 0)).norm(), 1e-15);
  // 5 s is a quarter of the 20 s loop, so the angle is π/2 and the horizontal position is (0, 3).
  EXPECT_LT(
      (trajectory.at(5).position - Eigen::Vector3d(0, 3, 0.5 * std::sin(2 * M_PI * 5 / 7))).norm(),
      1e-14);
  // The filter's quaternion maps world vectors into the IMU frame.
  for (double t : {0.0, 7.5, 42.0}) {
    EXPECT_LT((util::quaternionToRotation(trajectory.worldToImuQuaternion(t)) -
               trajectory.at(t).imuToWorld.transpose())
                  .norm(),
              1e-14);
  }
  // An ideal accelerometer at rest senses +gravity along the world vertical.
  const Eigen::Vector3d force = trajectory.specificForce(2.0, 9.819);
  const TrajectoryPoint point = trajectory.at(2.0);
  // Rotated back into the world and freed of the motion's own acceleration, the reading must leave
  // just the upward gravity term.
  EXPECT_LT((point.imuToWorld * force - point.acceleration - Eigen::Vector3d(0, 0, 9.819)).norm(),
            1e-13);
}

TEST(SimulateImu, SamplesHoldTheIntervalMeansPlusBiases) {
  const RockingLoopTrajectory trajectory;
  // Noise deviations default to zero, so the samples differ from the pure means by the biases
  // alone.
  ImuModel model;
  model.gyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.015);
  model.accelerometerBias = Eigen::Vector3d(0.05, -0.03, 0.08);
  const std::vector<ImuSample> samples = simulateImu(trajectory, model, 1.0, 2.0);
  // 1 s at the default 200 Hz, both ends included: 200 + 1.
  ASSERT_EQ(samples.size(), 201u);
  EXPECT_EQ(samples.front().time, 1.0);
  EXPECT_DOUBLE_EQ(samples.back().time, 2.0);
  // The mean over (t - 1/rate, t] by a fine midpoint sum.
  for (const std::size_t k : {std::size_t(0), std::size_t(77), std::size_t(200)}) {
    const double t = samples[k].time;
    Eigen::Vector3d rate = Eigen::Vector3d::Zero(), force = Eigen::Vector3d::Zero();
    const int steps = 1000;
    for (int i = 0; i < steps; ++i) {
      // Midpoints of 1000 slices of the 5 ms interval, each 5 µs wide, beginning one interval
      // before t. Being a different quadrature from the simulator's, it does not repeat its
      // errors.
      const double s = t - 1 / model.rate + (i + 0.5) / (steps * model.rate);
      rate += trajectory.at(s).angularRate / steps;
      force += trajectory.specificForce(s, model.gravity) / steps;
    }
    EXPECT_LT((samples[k].gyroscope - model.gyroscopeBias - rate).norm(), 1e-10) << k;
    EXPECT_LT((samples[k].accelerometer - model.accelerometerBias - force).norm(), 1e-9) << k;
  }
}

TEST(SimulateImu, PointSamplesHoldTheValuesAtTheirTimes) {
  const RockingLoopTrajectory trajectory;
  ImuModel model;
  model.pointSamples = true;
  model.gyroscopeBias = Eigen::Vector3d(0.01, -0.02, 0.015);
  const std::vector<ImuSample> samples = simulateImu(trajectory, model, 3.0, 3.5);
  ASSERT_EQ(samples.size(), 101u);
  for (const ImuSample& sample : samples) {
    EXPECT_EQ(sample.gyroscope, trajectory.at(sample.time).angularRate + model.gyroscopeBias);
    EXPECT_EQ(sample.accelerometer, trajectory.specificForce(sample.time, model.gravity));
  }
}

TEST(SimulateImu, EachStreamHasItsOwnSeededNoise) {
  const RockingLoopTrajectory trajectory;
  ImuModel model;
  model.gyroscopeNoise = 0.01;
  model.accelerometerNoise = 0.1;
  const std::vector<ImuSample> first = simulateImu(trajectory, model, 0, 1);
  const std::vector<ImuSample> again = simulateImu(trajectory, model, 0, 1);
  model.accelerometerSeed = 99;
  const std::vector<ImuSample> otherAccelerometer = simulateImu(trajectory, model, 0, 1);
  // With both deviations at zero the motion is unchanged, so subtracting this run below leaves
  // noise only.
  model.accelerometerNoise = model.gyroscopeNoise = 0;
  const std::vector<ImuSample> clean = simulateImu(trajectory, model, 0, 1);
  double gyroscopeSquares = 0, accelerometerSquares = 0;
  for (std::size_t k = 0; k < first.size(); ++k) {
    EXPECT_EQ(first[k].gyroscope, again[k].gyroscope);
    EXPECT_EQ(first[k].accelerometer, again[k].accelerometer);
    // Another accelerometer seed leaves the gyroscope stream as it was.
    EXPECT_EQ(first[k].gyroscope, otherAccelerometer[k].gyroscope);
    // Guards against a seed that is ignored, which the equality checks above could not reveal.
    EXPECT_NE(first[k].accelerometer, otherAccelerometer[k].accelerometer);
    gyroscopeSquares += (first[k].gyroscope - clean[k].gyroscope).squaredNorm();
    accelerometerSquares += (first[k].accelerometer - clean[k].accelerometer).squaredNorm();
  }
  // 201 samples of three axes give 603 draws per stream. An estimated deviation then scatters by
  // about 1 / sqrt(2 * 603), or 3 %, so the 10 % tolerances leave a margin of more than three
  // times that.
  const double samples = 3.0 * first.size();
  EXPECT_NEAR(std::sqrt(gyroscopeSquares / samples), 0.01, 0.001);
  EXPECT_NEAR(std::sqrt(accelerometerSquares / samples), 0.1, 0.01);
}

}  // namespace
}  // namespace test_support
