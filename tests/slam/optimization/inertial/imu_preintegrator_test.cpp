/*
 * Tests the preintegrator, which folds inertial samples into a predicted end state with a 16 by 16
 * covariance and turns the two into the three kinds of factor. The order of use is start, then
 * addSample per interval, then reading the state, the covariance or a factor. Small cases compare
 * with closed formulas, others with a simulated rocking loop whose true states are known, and the
 * last repeats the propagation with random noise to check the covariance. The state vector holds
 * position, quaternion, velocity, gyroscope bias and accelerometer bias, starting at 0, 3, 7, 10
 * and 13.
 */
#include "slam/optimization/inertial/imu_preintegrator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/rotation_math.h"
#include "tests/slam/optimization/inertial/inertial_fixtures.h"
#include "tests/support/inertial_simulator.h"

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;
using test_support::KeyFrameState;
using test_support::residualOf;

using Matrix15 = Eigen::Matrix<double, 15, 15>;

const slam::NoiseWeights kDefaults = slam::NoiseWeights::fromDefaults();

// Weights are inverse standard deviations: a weight of 10 means a variance of 0.01. The cast makes
// the square a double product.
double variance(float weight) { return 1.0 / (static_cast<double>(weight) * weight); }

Matrix3d cross(const Vector3d& v) {
  Matrix3d out;
  out << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return out;
}

KeyFrameState someState() {
  KeyFrameState s;
  // The quaternion constructor takes w first, unlike coeffs(), which stores x, y, z, w. The given
  // numbers have the squared norm 0.95, hence the normalisation.
  s.pose = util::Transform::make(Vector3d(1, -2, 0.5),
                                 Eigen::Quaterniond(0.9, 0.1, -0.3, 0.2).normalized());
  s.state = {0.4, -0.1, 0.2, 0.01, 0.02, -0.03, 0.1, -0.05, 0.2};
  return s;
}

TEST(ImuPreintegrator, StartsAtTheGivenStateWithoutData) {
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  const KeyFrameState start = someState();
  preintegrator->start(start.pose, start.state.data());
  const KeyFrameState current = test_support::currentStateOf(*preintegrator);
  EXPECT_EQ(current.pose, start.pose);
  EXPECT_EQ(current.state, start.state);
  EXPECT_FALSE(preintegrator->hasData());
  EXPECT_EQ(preintegrator->covariance(), Eigen::MatrixXd::Zero(16, 16));
  Eigen::VectorXd expected(16);
  // The state vector counts position from the start, so it begins with zeros although the start
  // pose lies at (1, -2, 0.5); the current state above includes that translation.
  expected << 0, 0, 0, start.pose.rotation.coeffs(),
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(start.state.data());
  EXPECT_EQ(preintegrator->stateVector(), expected);
  EXPECT_EQ(preintegrator->timeSpan(), 0.0f);
  // No covariance yet, so no factor.
  vek::FullLinearImuFactor out{};
  EXPECT_FALSE(preintegrator->fullLinearFactor(out));
}

TEST(ImuPreintegrator, AtRestOnlyTheCovarianceMoves) {
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  KeyFrameState start;
  preintegrator->start(start.pose, start.state.data());
  const Eigen::VectorXd before = preintegrator->stateVector();
  // The accelerometer of a body at rest reads +gravity along the upward axis, which cancels
  // gravity under the identity orientation; with no rotation and no velocity nothing moves.
  for (int k = 0; k < 50; ++k)
    preintegrator->addSample({{0, 0, 0}, {0, 0, kDefaults.gravity}}, 0.01);
  EXPECT_EQ(preintegrator->stateVector(), before);
  EXPECT_TRUE(preintegrator->hasData());
  EXPECT_GT(preintegrator->covariance().norm(), 0);
  // The start state still enters the factor: the end position depends on the start velocity.
  vek::FullLinearImuFactor factor;
  ASSERT_TRUE(preintegrator->fullLinearFactor(factor));
  const Eigen::Map<const Matrix15> ja(factor.jacobianA.data()), jb(factor.jacobianB.data());
  // If the factor saw velocities just through their difference, the two blocks would cancel. What
  // remains is the effect of the start velocity times 0.5 s on the end position.
  EXPECT_GT((ja + jb).middleCols<3>(6).norm(), 1);
}

TEST(ImuPreintegrator, OneSampleGivesTheNoiseOfOneSample) {
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  KeyFrameState start = someState();
  // The rate equals the gyroscope bias, so the orientation does not move.
  const slam::ImuSample sample{{0.01f, 0.02f, -0.03f}, {0.3f, -1.0f, 9.5f}};
  // The bias takes the sample's own float value, so the difference of rate and bias is exactly
  // zero.
  for (int i = 0; i < 3; ++i) start.state[3 + i] = sample.angularRate[i];
  const double dt = 0.1;
  preintegrator->start(start.pose, start.state.data());
  preintegrator->addSample(sample, dt);
  const Eigen::MatrixXd p = preintegrator->covariance();

  // Position moves by the velocity from before the sample, which has no variance yet, so after one
  // sample this regularization is the whole position block: its variance times dt² = 0.01.
  const double positionRegularization = variance(kDefaults.imuNoiseWeightMax);
  EXPECT_LT((p.block(0, 0, 3, 3) - positionRegularization * dt * dt * Matrix3d::Identity()).norm(),
            1e-9 * positionRegularization * dt * dt);
  // The walks are added per sample without dt, and the drift constants are standard deviations
  // rather than weights, so they are squared directly.
  const double gyroWalk = static_cast<double>(kDefaults.imuDriftB) * kDefaults.imuDriftB;
  const double accWalk = static_cast<double>(kDefaults.imuDriftA) * kDefaults.imuDriftA;
  EXPECT_EQ(p.block(10, 10, 3, 3), gyroWalk * Matrix3d::Identity());
  EXPECT_EQ(p.block(13, 13, 3, 3), accWalk * Matrix3d::Identity());

  const Matrix3d r = start.pose.rotation.toRotationMatrix();
  const Vector3d force =
      Vector3d(0.3f, -1.0f, 9.5f) - Eigen::Map<const Vector3d>(start.state.data() + 6);
  const Matrix3d expected = dt * dt * variance(kDefaults.imuNoiseWeightA) * Matrix3d::Identity() +
                            std::pow(dt, 4) * variance(kDefaults.imuNoiseWeightB) * r *
                                cross(force) * cross(force).transpose() * r.transpose();
  EXPECT_LT((p.block(7, 7, 3, 3) - expected).norm(), 1e-9 * expected.norm());
}

TEST(ImuPreintegrator, BothIncrementFormsAgreeAtTheirBorder) {
  // |θ|² just below and just above (1e-5)²: the series and the trigonometric forms.
  for (const float rate : {9.99e-4f, 1.001e-3f}) {
    auto preintegrator = slam::createImuPreintegrator(kDefaults);
    KeyFrameState start;
    preintegrator->start(start.pose, start.state.data());
    // (1, 2, -2) has length 3, so direction is a unit vector and the angle is the rate times 0.01:
    // 9.99e-6 and 1.001e-5, on either side of 1e-5.
    const Vector3d direction = Vector3d(1, 2, -2) / 3;
    const slam::ImuSample sample{
        {static_cast<float>(rate * direction.x()), static_cast<float>(rate * direction.y()),
         static_cast<float>(rate * direction.z())},
        {0, 0, 0}};
    preintegrator->addSample(sample, 0.01);
    const Vector3d theta =
        0.01 * Vector3d(sample.angularRate[0], sample.angularRate[1], sample.angularRate[2]);
    const Eigen::Quaterniond exact(Eigen::AngleAxisd(theta.norm(), theta.normalized()));
    const KeyFrameState current = test_support::currentStateOf(*preintegrator);
    EXPECT_LT((current.pose.rotation.coeffs() - exact.coeffs()).norm(), 1e-16) << rate;
  }
}

TEST(ImuPreintegrator, SamplesWithoutPositiveIntervalsChangeNothing) {
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  const KeyFrameState start = someState();
  preintegrator->start(start.pose, start.state.data());
  const slam::ImuSample sample{{0.3f, -0.2f, 0.1f}, {1, 2, 9}};
  preintegrator->addSample(sample, 0.005);
  const Eigen::VectorXd state = preintegrator->stateVector();
  const Eigen::MatrixXd covariance = preintegrator->covariance();
  const float span = preintegrator->timeSpan();
  // NaN compares false with any number, so a check written as dt <= 0 would let it through; dt > 0
  // has to be what admits a sample.
  for (const double dt : {0.0, -0.01, std::nan("")}) {
    preintegrator->addSample(sample, dt);
    EXPECT_EQ(preintegrator->stateVector(), state) << dt;
    EXPECT_EQ(preintegrator->covariance(), covariance) << dt;
    EXPECT_EQ(preintegrator->timeSpan(), span) << dt;
  }
}

TEST(ImuPreintegrator, TheTimeSpanIsASinglePrecisionSum) {
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  const KeyFrameState start;
  preintegrator->start(start.pose, start.state.data());
  float expected = 0;
  for (int k = 0; k < 1000; ++k) {
    preintegrator->addSample({{0, 0, 0}, {0, 0, 9.8f}}, 0.001);
    // The sum is rounded to float after each addition, so the error builds up over 1000 steps. A
    // sum kept in double and rounded once at the end would give 1.0f, which the EXPECT_NE below
    // excludes.
    expected = static_cast<float>(static_cast<double>(expected) + 0.001);
  }
  EXPECT_EQ(preintegrator->timeSpan(), expected);
  EXPECT_NE(preintegrator->timeSpan(), 1.0f);
  EXPECT_NEAR(preintegrator->timeSpan(), 1.0, 1e-4);
}

TEST(ImuPreintegrator, FactorsNeedAPositiveDefiniteCovariance) {
  // Without an accelerometer bias walk its bias block stays zero.
  slam::NoiseWeights weights = kDefaults;
  weights.imuDriftA = 0;
  auto preintegrator = slam::createImuPreintegrator(weights);
  const KeyFrameState start = someState();
  preintegrator->start(start.pose, start.state.data());
  for (int k = 0; k < 20; ++k) preintegrator->addSample({{0.1f, 0, 0}, {0, 1, 9}}, 0.005);
  // Samples were accepted, so the refusals below come from the singular covariance and not from
  // missing data.
  ASSERT_TRUE(preintegrator->hasData());
  test_support::InertialRandom random(21);
  // Outputs start with random content, so that a write before the refusal shows in the byte
  // comparison.
  vek::FullLinearImuFactor full = random.fullFactor();
  vek::NormalizedLinearImuFactor normalized = random.normalizedFactor();
  vek::NonLinearRecoveredImuFactor recovered = random.recoveredFactor();
  const auto fullBefore = full;
  const auto normalizedBefore = normalized;
  const auto recoveredBefore = recovered;
  EXPECT_FALSE(preintegrator->fullLinearFactor(full));
  EXPECT_FALSE(preintegrator->normalizedLinearFactor(normalized));
  EXPECT_FALSE(preintegrator->nonLinearRecoveredFactor(recovered));
  EXPECT_EQ(std::memcmp(&full, &fullBefore, sizeof full), 0);
  EXPECT_EQ(std::memcmp(&normalized, &normalizedBefore, sizeof normalized), 0);
  EXPECT_EQ(std::memcmp(&recovered, &recoveredBefore, sizeof recovered), 0);
}

TEST(ImuPreintegrator, WithoutAPreintegratorOneSampleMovesThePoseAndVelocity) {
  const KeyFrameState start = someState();
  const slam::ImuSample sample{{0.3f, -0.2f, 0.1f}, {1, 2, 9}};
  const float dt = 0.02f;
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  preintegrator->start(start.pose, start.state.data());
  preintegrator->addSample(sample, dt);
  const KeyFrameState expected = test_support::currentStateOf(*preintegrator);
  KeyFrameState moved = start;
  slam::integrateImuSample(moved.pose, moved.state.data(), sample, kDefaults, dt);
  EXPECT_LT((moved.pose.translation - expected.pose.translation).norm(), 1e-12);
  // The increment is formed in single precision.
  EXPECT_LT((moved.pose.rotation.coeffs() - expected.pose.rotation.coeffs()).norm(), 1e-7);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(moved.state[i], expected.state[i], 1e-6);
  for (int i = 3; i < 9; ++i) EXPECT_EQ(moved.state[i], start.state[i]);
}

// Intervals of the rocking loop with constant biases and exact samples.
struct LoopIntervals {
  explicit LoopIntervals(double rate) {
    model.rate = rate;
    model.gravity = kDefaults.gravity;
    model.gyroscopeBias = Vector3d::Constant(0.01);
    model.accelerometerBias = Vector3d::Constant(0.1);
  }

  KeyFrameState truth(double time) const {
    // The true states and the samples take their biases from the same model; a start state with
    // other biases than the samples contain would show up as a prediction error.
    return test_support::trueState(trajectory, time, model.gyroscopeBias, model.accelerometerBias);
  }

  std::vector<test_support::ImuSample> samples(double start) const {
    return test_support::simulateImu(trajectory, model, start, start + kInterval);
  }

  static constexpr double kInterval = 0.5;
  static constexpr int kCount = 120;  // the whole minute
  test_support::RockingLoopTrajectory trajectory;
  test_support::ImuModel model;
};

struct PredictionErrors {
  double position = 0;  // m
  double velocity = 0;  // m/s
  double rotation = 0;  // degrees
};

PredictionErrors largestPredictionErrors(double rate) {
  const LoopIntervals loop(rate);
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  PredictionErrors worst;
  for (int k = 0; k < LoopIntervals::kCount; ++k) {
    const double t = k * LoopIntervals::kInterval;
    // Each interval starts again from the true state, so errors do not carry over and the figure
    // is the worst error of a single half second.
    test_support::integrate(*preintegrator, loop.truth(t), loop.samples(t));
    const KeyFrameState predicted = test_support::currentStateOf(*preintegrator);
    const KeyFrameState truth = loop.truth(t + LoopIntervals::kInterval);
    worst.position =
        std::max(worst.position, (predicted.pose.translation - truth.pose.translation).norm());
    worst.velocity = std::max(worst.velocity, (Eigen::Map<const Vector3d>(predicted.state.data()) -
                                               Eigen::Map<const Vector3d>(truth.state.data()))
                                                  .norm());
    worst.rotation = std::max(
        worst.rotation, test_support::angleBetween(predicted.pose.rotation, truth.pose.rotation));
  }
  return worst;
}

TEST(ImuPreintegrator, PredictsTheRockingLoopToFirstOrder) {
  const PredictionErrors at200 = largestPredictionErrors(200);
  const PredictionErrors at1000 = largestPredictionErrors(1000);
  std::printf("largest 0.5 s prediction errors at 200 Hz: %.3f mm, %.3f mm/s, %.3g deg\n",
              1e3 * at200.position, 1e3 * at200.velocity, at200.rotation);
  std::printf("largest 0.5 s prediction errors at 1000 Hz: %.3f mm, %.3f mm/s, %.3g deg\n",
              1e3 * at1000.position, 1e3 * at1000.velocity, at1000.rotation);
  EXPECT_LT(at200.position, 5e-3);
  EXPECT_LT(at200.velocity, 10e-3);
  EXPECT_LT(at200.rotation, 0.02);
  // A first-order method has errors proportional to the step, so five times the rate should give
  // about a fifth; the bound of a third leaves room for higher-order terms.
  EXPECT_LT(at1000.position, at200.position / 3);
  EXPECT_LT(at1000.velocity, at200.velocity / 3);
  EXPECT_LT(at1000.rotation, at200.rotation / 3);
}

TEST(ImuPreintegrator, FactorsVanishAtThePredictionAndStaySmallAtTheTruth) {
  const LoopIntervals loop(200);
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  double largestAtTruth = 0;
  // Steps of 7 take 18 of the 120 intervals, from 0 to 119.
  for (int k = 0; k < LoopIntervals::kCount; k += 7) {
    const double t = k * LoopIntervals::kInterval;
    const KeyFrameState start = loop.truth(t);
    test_support::integrate(*preintegrator, start, loop.samples(t));
    const KeyFrameState predicted = test_support::currentStateOf(*preintegrator);
    vek::FullLinearImuFactor full;
    vek::NormalizedLinearImuFactor normalized;
    vek::NonLinearRecoveredImuFactor recovered;
    ASSERT_TRUE(preintegrator->fullLinearFactor(full));
    ASSERT_TRUE(preintegrator->normalizedLinearFactor(normalized));
    ASSERT_TRUE(preintegrator->nonLinearRecoveredFactor(recovered));
    // At the prediction the offset cancels against the matrix times the coordinates, so rounding
    // errors scale with the offset and the bounds are relative to it.
    const auto scale = [](const std::array<double, 15>& c) {
      return Eigen::Map<const Eigen::Matrix<double, 15, 1>>(c.data()).norm();
    };
    EXPECT_LT(residualOf(recovered, start, predicted).norm(), 1e-9 * scale(recovered.offset));
    EXPECT_LT(residualOf(normalized, start, predicted).norm(), 1e-9 * scale(normalized.offset));
    // The full factor's references are the states' own orientations.
    EXPECT_LT(residualOf(full, start, predicted).norm(), 1e-9 * scale(full.offset));
    EXPECT_EQ(recovered.deltaTime, preintegrator->timeSpan());
    largestAtTruth =
        std::max(largestAtTruth,
                 residualOf(recovered, start, loop.truth(t + LoopIntervals::kInterval)).norm());
  }
  std::printf("largest recovered factor norm at the true end states: %.3f\n", largestAtTruth);
  // The residual is in units of standard deviations; fifteen independent unit errors would have a
  // norm of about √15 ≈ 3.9. The samples carry no noise, so what is measured here is integration
  // error.
  EXPECT_LT(largestAtTruth, 2);
}

TEST(ImuPreintegrator, TheFactorFollowsAChangeOfTheStartStateToFirstOrder) {
  const LoopIntervals loop(200);
  const double t = 12.5;
  const KeyFrameState start = loop.truth(t);
  const auto samples = loop.samples(t);
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  test_support::integrate(*preintegrator, start, samples);
  vek::FullLinearImuFactor factor;
  // The factor is taken before the lambda below reuses the same preintegrator, and keeps the
  // original start as its linearisation point.
  ASSERT_TRUE(preintegrator->fullLinearFactor(factor));

  Eigen::Matrix<double, 15, 1> direction;
  direction << 0.02, -0.01, 0.015, 0.01, -0.02, 0.01, 0.05, 0.03, -0.04, 0.004, -0.003, 0.002, 0.04,
      -0.03, 0.05;
  const auto residualAfter = [&](double scale) {
    // The perturbed start and the end re-integrated from it go in together. The factor's
    // first-order terms cancel, leaving a remainder quadratic in scale: halving the perturbation
    // divides it by about 4, which the ratios below test.
    const KeyFrameState perturbed = test_support::moved(start, scale * direction);
    test_support::integrate(*preintegrator, perturbed, samples);
    return residualOf(factor, perturbed, test_support::currentStateOf(*preintegrator)).norm();
  };
  const double first = residualAfter(1), half = residualAfter(0.5), quarter = residualAfter(0.25);
  std::printf("factor residual after re-integration: %.4g, %.4g, %.4g\n", first, half, quarter);
  // Without the start derivative the residual would be of the order of the whitened perturbation.
  EXPECT_GT(first, 1e-3);
  EXPECT_NEAR(first / half, 4, 0.4);
  EXPECT_NEAR(half / quarter, 4, 0.4);
}

// The discrete propagation with noisy inputs and bias walks, in tangent coordinates of the end
// state relative to the noiseless end state.
TEST(ImuPreintegrator, TheCovarianceMatchesMonteCarloPropagation) {
  const LoopIntervals loop(200);
  const double t = 31.0;
  const KeyFrameState start = loop.truth(t);
  const auto samples = loop.samples(t);
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  test_support::integrate(*preintegrator, start, samples);
  const Eigen::MatrixXd p = preintegrator->covariance();
  const Eigen::Quaterniond end = test_support::currentStateOf(*preintegrator).pose.rotation;
  Eigen::Matrix<double, 4, 3> plus;
  slam::quaternionPlusJacobian(plus.data(), end.coeffs().data());
  Eigen::Matrix<double, 15, 16> toTangent = Eigen::Matrix<double, 15, 16>::Zero();
  toTangent.block<3, 3>(0, 0).setIdentity();
  // Three tangent numbers replace the four of the quaternion, so from velocity on the rows lag the
  // columns by one, 6 against 7. The transpose maps back to the tangent because the columns of
  // plus are orthonormal.
  toTangent.block<3, 4>(3, 3) = plus.transpose();
  toTangent.block<9, 9>(6, 7).setIdentity();
  const Matrix15 expected = toTangent * p * toTangent.transpose();

  const double gravity = kDefaults.gravity;
  const double sigmaAcc = std::sqrt(variance(kDefaults.imuNoiseWeightA));
  const double sigmaGyro = std::sqrt(variance(kDefaults.imuNoiseWeightB));
  const double sigmaGyroWalk = kDefaults.imuDriftB, sigmaAccWalk = kDefaults.imuDriftA;
  std::mt19937 engine(5);
  std::normal_distribution<double> normal;
  const auto noise = [&](double sigma) {
    return Vector3d(sigma * normal(engine), sigma * normal(engine), sigma * normal(engine));
  };
  struct Nav {
    Vector3d p, v, bg, ba;
    Eigen::Quaterniond q;
  };
  const auto propagate = [&](bool noisy) {
    Nav s{Vector3d::Zero(), Eigen::Map<const Vector3d>(start.state.data()),
          Eigen::Map<const Vector3d>(start.state.data() + 3),
          Eigen::Map<const Vector3d>(start.state.data() + 6), start.pose.rotation};
    // The first sample just supplies the start time; a step uses the reading at its end with the
    // interval since the previous one.
    for (std::size_t k = 1; k < samples.size(); ++k) {
      const slam::ImuSample sample = test_support::toSample(samples[k]);
      const double dt = samples[k].time - samples[k - 1].time;
      Vector3d rate(sample.angularRate[0], sample.angularRate[1], sample.angularRate[2]);
      Vector3d force(sample.specificForce[0], sample.specificForce[1], sample.specificForce[2]);
      if (noisy) {
        rate += noise(sigmaGyro);
        force += noise(sigmaAcc);
      }
      // The order of the updates is part of what is checked: the new orientation turns the force,
      // but position advances with the old velocity. Swapping the lines for p and v would change
      // the covariance.
      const Eigen::Quaterniond q1 = s.q * test_support::exponential((rate - s.bg) * dt);
      s.p += s.v * dt;
      s.v += (q1 * (force - s.ba) + Vector3d(0, 0, -gravity)) * dt;
      s.q = q1;
      if (noisy) {
        // The walk is added after the step, so it acts from the next sample on, and once per
        // sample without dt, as in the one-sample test.
        s.bg += noise(sigmaGyroWalk);
        s.ba += noise(sigmaAccWalk);
      }
    }
    return s;
  };
  const Nav nominal = propagate(false);
  // A variance estimated from N runs scatters by about sqrt(2 / N), 2.2 % for 4000, so the 10 %
  // allowed below lies more than four such deviations away.
  constexpr int kRuns = 4000;
  Matrix15 sum = Matrix15::Zero();
  for (int run = 0; run < kRuns; ++run) {
    const Nav s = propagate(true);
    Eigen::Matrix<double, 15, 1> d;
    // The vector part of the relative quaternion is about half the rotation angle, matching the
    // tangent coordinates of the plus Jacobian: an error of 0.02 rad counts as 0.01.
    d << s.p - nominal.p, (nominal.q.conjugate() * s.q).vec(), s.v - nominal.v, s.bg - nominal.bg,
        s.ba - nominal.ba;
    sum += d * d.transpose();
  }
  // Deviations are from the noiseless run and not from a sample mean, so the divisor is the full
  // number of runs.
  const Matrix15 sampled = sum / kRuns;
  std::printf("sampled / propagated variances, rotation to accelerometer bias:");
  for (int i = 3; i < 15; ++i) std::printf(" %.3f", sampled(i, i) / expected(i, i));
  std::printf("\n");
  // Starts at 3 because the propagated position variance contains the regularization seen in the
  // one-sample test, which this simulation does not add.
  for (int i = 3; i < 15; ++i) {
    EXPECT_NEAR(sampled(i, i) / expected(i, i), 1, 0.1)
        << "tangent coordinate " << i << ": " << sampled(i, i) << " sampled, " << expected(i, i)
        << " propagated";
  }
}

}  // namespace
