// The gyroscope bias from rotations measured against reference instants: the gyroscope turned
// with a known bias, the rotations measured exactly or with noise, one reference or several.

#include "odometry/initialization/gyroscope_bias_from_rotations.h"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

constexpr double kRate = 200.0;  // Hz

// The true angular rate (rad/s, IMU frame) at time t.
using RateProfile = Eigen::Vector3d (*)(double);

Eigen::Vector3d steadyTurn(double) { return Eigen::Vector3d(0.1, -0.2, 0.6); }

Eigen::Vector3d swaying(double t) {
  return Eigen::Vector3d(0.8 * std::sin(5 * t), 0.5 * std::cos(3 * t), 1.2 * std::sin(2 * t));
}

Eigen::Vector3d still(double) { return Eigen::Vector3d::Zero(); }

Eigen::Matrix3d exponential(const Eigen::Vector3d& rotation) {
  const double angle = rotation.norm();
  if (angle == 0.0) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, rotation / angle).toRotationMatrix();
}

struct Scenario {
  const char* name;
  RateProfile rate;
  Eigen::Vector3d bias;        // of the gyroscope, rad/s
  double rotationNoise;        // rad, per axis of each measured rotation
  std::vector<int> references;  // frames (20 Hz) at which the reference restarts
  double tolerance;            // rad/s
};

// One linearisation over half a second: a bias of 80 mrad/s turns the IMU by 0.04 rad more than
// the linearisation bias, and the neglected second-order terms leave a few parts in a thousand.
constexpr double kExact = 5e-4;

// A run over `frames` frames at 20 Hz: every frame but a reference one measures the rotation since
// the latest reference.
Eigen::Vector3d estimateOver(const Scenario& scenario, int frames, bool& estimated) {
  odometry::GyroscopeBiasFromRotations estimator;
  std::mt19937 engine(3);
  std::normal_distribution<double> noise(0.0, scenario.rotationNoise);
  Eigen::Matrix3d sinceReference = Eigen::Matrix3d::Identity();
  const int samplesPerFrame = static_cast<int>(kRate) / 20;
  const double dt = 1.0 / kRate;
  for (int frame = 0; frame <= frames; ++frame) {
    const double time = frame * samplesPerFrame * dt;
    bool reference = false;
    for (int r : scenario.references) reference = reference || r == frame;
    if (reference) {
      estimator.restart(time, Eigen::Vector3d::Zero());
      sinceReference.setIdentity();
    } else if (frame > scenario.references.front()) {
      const Eigen::Vector3d error(noise(engine), noise(engine), noise(engine));
      estimator.addRelativeRotation(sinceReference * exponential(error));
    }
    for (int s = 1; s <= samplesPerFrame; ++s) {
      const double t = time + s * dt;
      // The true rotation over the interval that ends at the sample, at the sample's rate.
      sinceReference = sinceReference * exponential(scenario.rate(t) * dt);
      estimator.addSample(t, scenario.rate(t) + scenario.bias);
    }
  }
  Eigen::Vector3d bias = Eigen::Vector3d::Zero();
  estimated = estimator.estimate(bias);
  return bias;
}

TEST(GyroscopeBiasFromRotations, RecoversTheBias) {
  const Scenario scenarios[] = {
      {"steady turn, exact", steadyTurn, Eigen::Vector3d(-0.004, 0.021, 0.079), 0.0, {0}, kExact},
      {"swaying, exact", swaying, Eigen::Vector3d(0.05, -0.03, 0.08), 0.0, {0}, kExact},
      {"still, exact", still, Eigen::Vector3d(0.01, 0.02, -0.03), 0.0, {0}, 1e-9},
      {"no bias", swaying, Eigen::Vector3d::Zero(), 0.0, {0}, 1e-9},
      // PnP rotations good to 1 mrad over 0.5 s: a few mrad/s, against a bias of 80.
      {"swaying, 1 mrad noise", swaying, Eigen::Vector3d(-0.004, 0.021, 0.079), 1e-3, {0}, 4e-3},
      {"two references", swaying, Eigen::Vector3d(0.05, -0.03, 0.08), 0.0, {0, 4}, kExact},
      {"late reference", steadyTurn, Eigen::Vector3d(-0.004, 0.021, 0.079), 0.0, {3}, kExact},
  };
  for (const Scenario& scenario : scenarios) {
    bool estimated = false;
    const Eigen::Vector3d bias = estimateOver(scenario, 10, estimated);
    EXPECT_TRUE(estimated) << scenario.name;
    EXPECT_LT((bias - scenario.bias).norm(), scenario.tolerance)
        << scenario.name << ": estimated " << bias.transpose() << ", true "
        << scenario.bias.transpose();
  }
}

TEST(GyroscopeBiasFromRotations, NoEstimateWithoutMeasuredRotations) {
  odometry::GyroscopeBiasFromRotations estimator;
  Eigen::Vector3d bias(1, 2, 3);
  EXPECT_FALSE(estimator.estimate(bias));
  // Samples and rotations before the first reference count for nothing.
  estimator.addSample(0.1, Eigen::Vector3d(0.1, 0.2, 0.3));
  estimator.addRelativeRotation(exponential(Eigen::Vector3d(0.01, 0.0, 0.0)));
  EXPECT_FALSE(estimator.estimate(bias));
  // A rotation measured at the reference instant itself (nothing integrated) neither.
  estimator.restart(0.2, Eigen::Vector3d::Zero());
  estimator.addRelativeRotation(Eigen::Matrix3d::Identity());
  EXPECT_FALSE(estimator.estimate(bias));
  EXPECT_EQ(bias, Eigen::Vector3d(1, 2, 3));
}

// The linearisation bias is the one given at the first restart: a filter whose bias has already
// been moved to the estimate when a new reference comes does not shift the rows gathered before
// (with the linearisation moved to the new bias, the two references' rows disagree and the
// estimate lands half a bias off).
TEST(GyroscopeBiasFromRotations, KeepsTheFirstLinearisationBias) {
  const Eigen::Vector3d trueBias(0.02, -0.01, 0.05);
  odometry::GyroscopeBiasFromRotations estimator;
  Eigen::Matrix3d sinceReference = Eigen::Matrix3d::Identity();
  const double dt = 1.0 / kRate;
  int sample = 0;
  for (int reference = 0; reference < 2; ++reference) {
    estimator.restart(sample * dt, reference == 0 ? Eigen::Vector3d::Zero() : trueBias);
    sinceReference.setIdentity();
    for (int frame = 0; frame < 5; ++frame) {
      for (int s = 0; s < 10; ++s) {
        ++sample;
        const double t = sample * dt;
        sinceReference = sinceReference * exponential(swaying(t) * dt);
        estimator.addSample(t, swaying(t) + trueBias);
      }
      estimator.addRelativeRotation(sinceReference);
    }
  }
  Eigen::Vector3d bias;
  ASSERT_TRUE(estimator.estimate(bias));
  EXPECT_LT((bias - trueBias).norm(), kExact) << bias.transpose();
}

}  // namespace
