// IMU factors from the preintegrator in chains of key frames solved by the built-in problem, on
// the simulated rocking loop and on the EuRoC recording's IMU with its ground truth.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"
#include "slam/optimization/inertial/imu_factor_merge_engine.h"
#include "slam/optimization/inertial/imu_preintegrator.h"
#include "tests/slam/optimization/inertial/inertial_fixtures.h"
#include "tests/support/euroc_data.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/shared_data.h"

namespace {

using Eigen::Vector3d;
using test_support::KeyFrameState;

// Used by the preintegrators and as the source of the simulated gravity, so that simulation and
// integration agree on it.
const slam::NoiseWeights kDefaults = slam::NoiseWeights::fromDefaults();

// The variables of one key frame as the problem keeps them.
struct KeyFrameVariables {
  std::array<double, 3> position;
  std::array<double, 4> orientation;
  // Velocity in 0 to 2, gyroscope bias in 3 to 5, accelerometer bias in 6 to 8.
  std::array<double, 9> state;

  explicit KeyFrameVariables(const KeyFrameState& s) {
    for (int i = 0; i < 3; ++i) position[i] = s.pose.translation[i];
    // Eigen orders coeffs() as x, y, z, w, so the scalar part ends up in orientation[3].
    for (int i = 0; i < 4; ++i) orientation[i] = s.pose.rotation.coeffs()[i];
    state = s.state;
  }

  KeyFrameState value() const {
    KeyFrameState out;
    // Normalising on the way out gives a unit rotation even if the four stored numbers have
    // drifted from unit length.
    out.pose = util::Transform::make(Vector3d(position[0], position[1], position[2]),
                                     test_support::quaternionOf(orientation).normalized());
    out.state = state;
    return out;
  }
};

struct PosePrior {
  KeyFrameState pose;
  double positionSigma;  // m
  double rotationSigma;  // rad
};

// A chain of key frames tied by recovered IMU factors, with optional pose priors; the first
// pose is fixed.
struct Chain {
  // solve() hands the adapter raw pointers into these elements, so they must stay in place until
  // it returns.
  std::deque<KeyFrameVariables> keyFrames;
  // Needs at least one key frame more than there are factors, because solve() reads key frame k +
  // 1 without a check.
  std::vector<vek::NonLinearRecoveredImuFactor> factors;  // factor k: key frames k, k + 1
  // The number is the position in this chain's keyFrames, which differs from the original key
  // frame number once key frames have been merged out.
  std::vector<std::pair<int, PosePrior>> priors;
  // When this is false the priors have to hold the chain in place, since IMU factors alone leave
  // global position and heading undetermined.
  bool fixFirstPose = true;

  // Builds a new problem on each call, adding the variables before the factors and priors that
  // point at them. The solution is written back into keyFrames, so a second call would start from
  // the first one's result.
  slam::SolveResult solve() {
    odometry::Parameters parameters;
    auto adapter = slam::createSparseLmProblemAdapter(parameters, 0);
    for (std::size_t k = 0; k < keyFrames.size(); ++k) {
      KeyFrameVariables& v = keyFrames[k];
      // Holds position and orientation of the first key frame only; its velocity and biases are
      // still estimated.
      const bool fixed = fixFirstPose && k == 0;
      adapter->addPose({v.position.data(), v.orientation.data(), fixed, fixed});
      adapter->addVelocityAndBiases({v.state.data(), false}, true);
    }
    for (std::size_t k = 0; k < factors.size(); ++k) {
      KeyFrameVariables& a = keyFrames[k];
      KeyFrameVariables& b = keyFrames[k + 1];
      // The pointers run position, orientation, state for the earlier key frame and then for the
      // later one, matching the direction in which the factor was integrated.
      adapter->addRecoveredImuFactor({factors[k],
                                      {a.position.data(), a.orientation.data(), a.state.data(),
                                       b.position.data(), b.orientation.data(), b.state.data()}});
    }
    for (const auto& [index, prior] : priors) {
      // Only the diagonal of `weight` is written below, so the other entries rely on this
      // value-initialisation.
      slam::ProblemAdapter::ResidualBlock::PosePrior record{};
      for (int i = 0; i < 3; ++i) record.translation[i] = prior.pose.pose.translation[i];
      for (int i = 0; i < 4; ++i) record.rotation[i] = prior.pose.pose.rotation.coeffs()[i];
      for (int i = 0; i < 6; ++i) {
        // Stepping by 7 walks the diagonal of a 6x6 matrix: 0, 7, 14 for position and 21, 28, 35
        // for rotation. The weight is the inverse sigma, not its square, so 1e-3 gives 1000.
        record.weight[7 * i] =
            static_cast<float>(1 / (i < 3 ? prior.positionSigma : prior.rotationSigma));
      }
      KeyFrameVariables& v = keyFrames[index];
      record.variables = {v.position.data(), v.orientation.data()};
      adapter->addPosePrior(record);
    }
    // Has to wait until the last variable and residual have been added, and comes before the
    // solve.
    adapter->finalizeVariableOrdering();
    return adapter->solve(100, -1);
  }
};

struct StateDifference {
  double position = 0;  // m
  double rotation = 0;  // degrees
  double velocity = 0;  // m/s
  Vector3d gyroscopeBias = Vector3d::Zero();
  Vector3d accelerometerBias = Vector3d::Zero();
};

// Position, rotation and velocity shrink to magnitudes, while the biases stay signed vectors so
// that callers can judge them axis by axis.
StateDifference difference(const KeyFrameState& a, const KeyFrameState& b) {
  StateDifference d;
  d.position = (a.pose.translation - b.pose.translation).norm();
  d.rotation = test_support::angleBetween(a.pose.rotation, b.pose.rotation);
  const Eigen::Map<const Eigen::Matrix<double, 9, 1>> sa(a.state.data()), sb(b.state.data());
  d.velocity = (sa.head<3>() - sb.head<3>()).norm();
  d.gyroscopeBias = sa.segment<3>(3) - sb.segment<3>(3);
  d.accelerometerBias = sa.tail<3>() - sb.tail<3>();
  return d;
}

// Twenty key frames 0.5 s apart on the rocking loop, exact samples at 200 Hz with constant
// biases.
class RockingChain : public ::testing::Test {
 protected:
  // Has to stay even. The merge test steps by two and, at the last even key frame, takes the
  // single factor to the key frame after it; with an odd count that factor would not exist.
  static constexpr int kKeyFrames = 20;
  static constexpr double kInterval = 0.5;
  static constexpr double kStart = 3.0;

  RockingChain() {
    // Gravity and biases are set before the loop because the true states below carry these biases.
    model.gravity = kDefaults.gravity;
    model.gyroscopeBias = Vector3d::Constant(0.01);
    model.accelerometerBias = Vector3d::Constant(0.1);
    for (int k = 0; k < kKeyFrames; ++k) {
      truth.push_back(test_support::trueState(trajectory, time(k), model.gyroscopeBias,
                                              model.accelerometerBias));
    }
  }

  // Key frame 0 is at 3.0 s and key frame 19 at 12.5 s.
  static double time(int k) { return kStart + k * kInterval; }

  // A chain whose key frames start at `initial` and whose factors the preintegrator integrated
  // from those states.
  Chain chainFrom(const std::vector<KeyFrameState>& initial) const {
    Chain chain;
    auto preintegrator = slam::createImuPreintegrator(kDefaults);
    for (int k = 0; k < kKeyFrames; ++k) chain.keyFrames.emplace_back(initial[k]);
    for (int k = 0; k + 1 < kKeyFrames; ++k) {
      // The samples follow the true trajectory whatever `initial` holds. Only the state the
      // integration starts from, biases included, comes from `initial`.
      test_support::integrate(*preintegrator, initial[k],
                              test_support::simulateImu(trajectory, model, time(k), time(k + 1)));
      // The new factor is filled in place. ASSERT_TRUE is not possible here because it needs a
      // function returning void.
      EXPECT_TRUE(preintegrator->nonLinearRecoveredFactor(chain.factors.emplace_back()));
    }
    return chain;
  }

  // `keyFrames` lists original key frame numbers in the order of the chain. For the merged chain
  // 0, 2, 4, ..., 18, 19, prior 3 takes the true pose of key frame 6 and prior 10 that of key
  // frame 19.
  void addTruePosePriors(Chain& chain, const std::vector<int>& keyFrames) const {
    for (std::size_t i = 0; i < keyFrames.size(); ++i) {
      chain.priors.push_back({static_cast<int>(i), {truth[keyFrames[i]], 1e-3, 1e-3}});
    }
  }

  static std::vector<int> allKeyFrames() {
    std::vector<int> out(kKeyFrames);
    for (int k = 0; k < kKeyFrames; ++k) out[k] = k;
    return out;
  }

  // Poses stay true, velocities are off by 0.2 m/s in a direction that turns with k, and the
  // biases are set to zero. For k = 0 the offset is about (0.192, 0, 0.057).
  std::vector<KeyFrameState> offStates() const {
    std::vector<KeyFrameState> out = truth;
    for (int k = 0; k < kKeyFrames; ++k) {
      const double angle = 0.7 * k;
      const Vector3d offset = 0.2 * Vector3d(std::cos(angle), std::sin(angle), 0.3).normalized();
      for (int i = 0; i < 3; ++i) out[k].state[i] += offset[i];
      for (int i = 3; i < 9; ++i) out[k].state[i] = 0;
    }
    return out;
  }

  test_support::RockingLoopTrajectory trajectory;
  test_support::ImuModel model;
  std::vector<KeyFrameState> truth;
};

// Factors, priors and start all agree with the truth here, so the solve has next to nothing to
// correct. The bounds leave room for the error of stepping through 200 Hz samples.
TEST_F(RockingChain, StartedAtTheTruthNothingMoves) {
  Chain chain = chainFrom(truth);
  addTruePosePriors(chain, allKeyFrames());
  ASSERT_NE(chain.solve(), slam::SolveResult::FAILED);
  StateDifference worst;
  for (int k = 0; k < kKeyFrames; ++k) {
    const StateDifference d = difference(chain.keyFrames[k].value(), truth[k]);
    worst.position = std::max(worst.position, d.position);
    worst.rotation = std::max(worst.rotation, d.rotation);
    worst.velocity = std::max(worst.velocity, d.velocity);
  }
  std::printf("largest move from the truth: %.3f mm, %.4f deg, %.3f mm/s\n", 1e3 * worst.position,
              worst.rotation, 1e3 * worst.velocity);
  EXPECT_LT(worst.position, 2e-3);
  EXPECT_LT(worst.rotation, 0.05);
  EXPECT_LT(worst.velocity, 5e-3);
}

TEST_F(RockingChain, BiasesAndVelocitiesReturnAndMergingKeepsTheSolution) {
  const std::vector<KeyFrameState> initial = offStates();
  Chain chain = chainFrom(initial);
  addTruePosePriors(chain, allKeyFrames());
  ASSERT_NE(chain.solve(), slam::SolveResult::FAILED);
  double gyro = 0, acc = 0, velocity = 0;
  for (int k = 0; k < kKeyFrames; ++k) {
    const StateDifference d = difference(chain.keyFrames[k].value(), truth[k]);
    // Keeps the worst single axis over all key frames, not the length of the vector.
    gyro = std::max(gyro, d.gyroscopeBias.cwiseAbs().maxCoeff());
    acc = std::max(acc, d.accelerometerBias.cwiseAbs().maxCoeff());
    velocity = std::max(velocity, d.velocity);
  }
  std::printf(
      "largest errors after the solve: gyroscope bias %.2e rad/s, accelerometer bias "
      "%.2e m/s², velocity %.2f mm/s\n",
      gyro, acc, 1e3 * velocity);
  // The start was off by 0.01 rad/s, 0.1 m/s² and 0.2 m/s, so passing takes a more than tenfold
  // cut in the biases and a more than twentyfold one in velocity.
  EXPECT_LT(gyro, 1e-3);
  EXPECT_LT(acc, 0.01);
  EXPECT_LT(velocity, 0.01);

  // Merge out every second key frame at the solution and solve the rest from the same start.
  std::vector<KeyFrameState> solution;
  // The merge inputs below point into this vector, so it must be complete before the loop; a later
  // push_back could move its elements.
  for (const KeyFrameVariables& v : chain.keyFrames) solution.push_back(v.value());
  auto engine = slam::createImuFactorMergeEngine();
  Chain reduced;
  std::vector<int> kept;
  // At k = 0 factors 0 and 1 become one factor from key frame 0 to 2. At k = 18 there is no key
  // frame 20, so factor 18 is taken over unmerged. That gives ten factors for eleven key frames.
  for (int k = 0; k < kKeyFrames; k += 2) {
    kept.push_back(k);
    reduced.keyFrames.emplace_back(initial[k]);
    if (k + 2 < kKeyFrames) {
      // Poses and states come from the solved chain, not from the start values. The last entry is
      // the time across both intervals, 1 s.
      const slam::ImuFactorMergeInput<vek::NonLinearRecoveredImuFactor> input{
          &chain.factors[k],
          &chain.factors[k + 1],
          &solution[k].pose,
          &solution[k + 1].pose,
          &solution[k + 2].pose,
          solution[k].state.data(),
          solution[k + 1].state.data(),
          solution[k + 2].state.data(),
          static_cast<float>(time(k + 2) - time(k))};
      ASSERT_TRUE(engine->mergeNonLinearRecovered(input, reduced.factors.emplace_back()));
    } else {
      reduced.factors.push_back(chain.factors[k]);
    }
  }
  // The last key frame has an odd number, which the loop skips. It must be appended after the loop
  // so that the final factor joins the last two entries.
  kept.push_back(kKeyFrames - 1);
  reduced.keyFrames.emplace_back(initial[kKeyFrames - 1]);
  addTruePosePriors(reduced, kept);
  ASSERT_NE(reduced.solve(), slam::SolveResult::FAILED);
  StateDifference worst;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Measured against the full solution rather than the truth, so the estimation error both
    // chains share drops out and the effect of merging remains.
    const StateDifference d = difference(reduced.keyFrames[i].value(), solution[kept[i]]);
    worst.position = std::max(worst.position, d.position);
    worst.rotation = std::max(worst.rotation, d.rotation);
    worst.velocity = std::max(worst.velocity, d.velocity);
  }
  std::printf("merged chain against the full solution: %.3f mm, %.4f deg, %.3f mm/s\n",
              1e3 * worst.position, worst.rotation, 1e3 * worst.velocity);
  EXPECT_LT(worst.position, 1e-3);
  EXPECT_LT(worst.rotation, 0.02);
  EXPECT_LT(worst.velocity, 2e-3);
}

// The IMU of the EuRoC feature sequence with its ground truth. Frame k falls on IMU sample 10k.
class EurocImu : public ::testing::Test {
 protected:
  static constexpr int kSamplesPerFrame = 10;
  static constexpr int kFramesPerInterval = 10;  // 0.5 s
  // The device rests until about 5 s.
  static constexpr double kRestEnd = 4.5;
  // The gyroscope bias the recording's description gives.
  const Vector3d kDescribedGyroscopeBias{-0.0021, 0.0215, 0.0764};

  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
    const std::string folder = test_support::sharedDataPath(test_support::kEurocMovingFolder) + "/";
    const auto rows = test_support::readEurocImu(folder + "imu.csv");
    ASSERT_FALSE(rows.empty());
    // The first stamp serves as the time origin, which lets kRestEnd be counted from the start of
    // the recording. front() needs the check above.
    samples = test_support::toImuSamples(rows, rows.front().stamp);
    poses = test_support::readTumPoses(folder + "ground_truth_tum.txt");
    // The exact sizes matter because frameTime() indexes without a check: the last frame, 600,
    // falls on sample 6000, the last one.
    ASSERT_EQ(samples.size(), 6001u);
    ASSERT_EQ(poses.size(), 601u);
    int count = 0;
    // A resting gyroscope should read close to zero, so the mean over the rest is its bias. At 200
    // Hz this averages about 900 samples.
    for (const test_support::ImuSample& sample : samples) {
      if (sample.time >= kRestEnd) break;
      restGyroscopeBias += sample.gyroscope;
      ++count;
    }
    restGyroscopeBias /= count;
  }

  double frameTime(int k) const { return samples[kSamplesPerFrame * k].time; }

  // The ground-truth state of frame k: velocity by central differences (one-sided at the ends),
  // the given biases.
  KeyFrameState groundTruth(int k, const Vector3d& gyroscopeBias,
                            const Vector3d& accelerometerBias) const {
    // Inside the sequence the difference spans two frames. Frame 0 uses frames 0 and 1, and frame
    // 600 uses 599 and 600.
    const int before = std::max(k - 1, 0);
    const int after = std::min(k + 1, static_cast<int>(poses.size()) - 1);
    const Vector3d velocity =
        (poses[after].position - poses[before].position) / (frameTime(after) - frameTime(before));
    KeyFrameState out;
    out.pose = util::Transform::make(poses[k].position, poses[k].imuToWorld);
    Eigen::Map<Eigen::Matrix<double, 9, 1>>(out.state.data()) << velocity, gyroscopeBias,
        accelerometerBias;
    return out;
  }

  // From frame `first` to frame `last`: each step takes the mean of the samples at its ends.
  void integrate(slam::ImuPreintegrator& preintegrator, const KeyFrameState& start, int first,
                 int last) const {
    preintegrator.start(start.pose, start.state.data());
    // Starts one sample late because each step reaches back to the sample before. From frame 1 to
    // 11 it makes 100 steps over samples 10 to 110, and neighbouring intervals share the boundary
    // sample but no step.
    for (int i = kSamplesPerFrame * first + 1; i <= kSamplesPerFrame * last; ++i) {
      test_support::ImuSample mean;
      mean.gyroscope = (samples[i - 1].gyroscope + samples[i].gyroscope) / 2;
      mean.accelerometer = (samples[i - 1].accelerometer + samples[i].accelerometer) / 2;
      preintegrator.addSample(test_support::toSample(mean), samples[i].time - samples[i - 1].time);
    }
  }

  std::vector<test_support::ImuSample> samples;
  std::vector<test_support::TimedPose> poses;
  Vector3d restGyroscopeBias = Vector3d::Zero();
};

// Takes a copy so that sorting leaves the caller's order alone, and picks the nearest rank: with
// five values, q = 0.9 gives index 4 and q = 0.5 gives index 2. The input must not be empty, or
// size() - 1 wraps around.
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * (values.size() - 1) + 0.5)];
}

TEST_F(EurocImu, HalfSecondPredictionsFromTheGroundTruth) {
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  std::vector<double> position, rotation;
  // Starting at frame 1 gives every window a central-difference velocity. The windows overlap, and
  // the last one starts at frame 590.
  for (int k = 1; k + kFramesPerInterval < static_cast<int>(poses.size()); ++k) {
    // The prediction cannot correct a bias itself. Leaving out one of about 0.08 rad/s would turn
    // the result by some 2.3 degrees in 0.5 s, far beyond the bound of 0.2.
    integrate(*preintegrator, groundTruth(k, restGyroscopeBias, Vector3d::Zero()), k,
              k + kFramesPerInterval);
    const KeyFrameState predicted = test_support::currentStateOf(*preintegrator);
    const test_support::TimedPose& truth = poses[k + kFramesPerInterval];
    position.push_back((predicted.pose.translation - truth.position).norm());
    rotation.push_back(test_support::angleBetween(predicted.pose.rotation, truth.imuToWorld));
  }
  std::printf(
      "EuRoC 0.5 s predictions (%zu): position median %.1f mm, 90th percentile %.1f mm; "
      "rotation median %.3f deg, 90th percentile %.3f deg\n",
      position.size(), 1e3 * quantile(position, 0.5), 1e3 * quantile(position, 0.9),
      quantile(rotation, 0.5), quantile(rotation, 0.9));
  EXPECT_LT(quantile(rotation, 0.5), 0.2);
  EXPECT_LT(quantile(position, 0.5), 0.03);
  EXPECT_LT(quantile(position, 0.9), 0.1);
}

TEST_F(EurocImu, TheFlightChainFindsTheGyroscopeBias) {
  // 601 poses give 600 / 10 + 1 = 61 key frames, the last one on the last pose.
  const int keyFrames = static_cast<int>(poses.size() - 1) / kFramesPerInterval + 1;
  Chain chain;
  // Every key frame gets a pose prior below, so the first pose can move within its prior like the
  // others.
  chain.fixFirstPose = false;
  std::vector<KeyFrameState> initial;
  for (int i = 0; i < keyFrames; ++i) {
    // Both biases start at zero, and the factors are integrated from these states, so the
    // gyroscope bias has to come out of the solve.
    initial.push_back(groundTruth(kFramesPerInterval * i, Vector3d::Zero(), Vector3d::Zero()));
    chain.keyFrames.emplace_back(initial.back());
    // The sigmas are 1 cm and half a degree, the latter converted to about 0.0087 rad.
    chain.priors.push_back({i, {initial.back(), 0.01, 0.5 * 3.14159265358979323846 / 180}});
  }
  auto preintegrator = slam::createImuPreintegrator(kDefaults);
  for (int i = 0; i + 1 < keyFrames; ++i) {
    integrate(*preintegrator, initial[i], kFramesPerInterval * i, kFramesPerInterval * (i + 1));
    ASSERT_TRUE(preintegrator->nonLinearRecoveredFactor(chain.factors.emplace_back()));
  }
  ASSERT_NE(chain.solve(), slam::SolveResult::FAILED);
  Vector3d worst = Vector3d::Zero(), mean = Vector3d::Zero();
  for (const KeyFrameVariables& v : chain.keyFrames) {
    const Vector3d bias(v.state[3], v.state[4], v.state[5]);
    // Each bias is divided before it is added, so the sum is already the mean.
    mean += bias / keyFrames;
    worst = worst.cwiseMax((bias - kDescribedGyroscopeBias).cwiseAbs());
  }
  std::printf(
      "EuRoC flight chain of %d key frames: gyroscope bias mean (%.4f, %.4f, %.4f) rad/s, "
      "largest difference per axis (%.4f, %.4f, %.4f); rest estimate (%.4f, %.4f, "
      "%.4f)\n",
      keyFrames, mean.x(), mean.y(), mean.z(), worst.x(), worst.y(), worst.z(),
      restGyroscopeBias.x(), restGyroscopeBias.y(), restGyroscopeBias.z());
  // Applies to the worst axis of every key frame, not to the mean. The zero start is 0.0764 rad/s
  // away on z.
  EXPECT_LT(worst.maxCoeff(), 0.003);
}

}  // namespace
