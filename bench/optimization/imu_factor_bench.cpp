// The IMU factor path of the SLAM back end: preintegration per sample (time and heap allocations;
// the goal is none), making the recovered factor of a 0.5 s interval, and merging two recovered
// factors with the merge engine against a dense normal-equation Schur complement of the same two
// factors (Eigen LDLT of the middle key frame's block) in the same run. "allocations" is heap
// allocations per iteration after a warm-up.

#include <cmath>
#include <memory>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include "bench/heap_allocation_counter.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/inertial/block_square_root_system.h"
#include "slam/optimization/inertial/imu_factor_linearization.h"
#include "slam/optimization/inertial/imu_factor_merge_engine.h"
#include "slam/optimization/inertial/imu_preintegrator.h"

namespace {

constexpr double kRate = 200;
constexpr int kSamplesPerInterval = 100;

// A device swinging about all axes while it accelerates: sample k of a 200 Hz stream.
slam::ImuSample sampleAt(int k) {
  const double t = k / kRate;
  return {{static_cast<float>(0.3 * std::sin(1.3 * t)), static_cast<float>(0.2 * std::cos(0.9 * t)),
           static_cast<float>(0.5 * std::sin(0.7 * t + 0.4))},
          {static_cast<float>(0.4 * std::cos(1.1 * t)), static_cast<float>(0.3 * std::sin(0.8 * t)),
           static_cast<float>(9.81 + 0.2 * std::sin(2.1 * t))}};
}

struct KeyFrame {
  util::Transform pose = util::Transform::identity();
  std::array<double, 9> state{0.5, -0.2, 0.1, 0.01, -0.02, 0.005, 0.05, 0.02, -0.1};
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

void BM_PreintegrationPerSample(benchmark::State& state) {
  auto preintegrator = slam::createImuPreintegrator(slam::NoiseWeights::fromDefaults());
  const KeyFrame start;
  preintegrator->start(start.pose, start.state.data());
  int k = 0;
  bench::measureWithAllocations(state, [&] {
    if (++k % kSamplesPerInterval == 0) preintegrator->start(start.pose, start.state.data());
    preintegrator->addSample(sampleAt(k), 1 / kRate);
  });
}
BENCHMARK(BM_PreintegrationPerSample);

void BM_RecoveredFactorOfAnInterval(benchmark::State& state) {
  auto preintegrator = slam::createImuPreintegrator(slam::NoiseWeights::fromDefaults());
  const KeyFrame start;
  preintegrator->start(start.pose, start.state.data());
  for (int k = 1; k <= kSamplesPerInterval; ++k) preintegrator->addSample(sampleAt(k), 1 / kRate);
  vek::NonLinearRecoveredImuFactor factor;
  bench::measureWithAllocations(
      state, [&] { benchmark::DoNotOptimize(preintegrator->nonLinearRecoveredFactor(factor)); });
}
BENCHMARK(BM_RecoveredFactorOfAnInterval);

// Three key frames 0.5 s apart and the recovered factors between them.
struct TwoFactors {
  TwoFactors() {
    auto preintegrator = slam::createImuPreintegrator(slam::NoiseWeights::fromDefaults());
    KeyFrame* frames[3] = {&a, &b, &c};
    for (int i = 0; i < 2; ++i) {
      preintegrator->start(frames[i]->pose, frames[i]->state.data());
      for (int k = 1; k <= kSamplesPerInterval; ++k) {
        preintegrator->addSample(sampleAt(i * kSamplesPerInterval + k), 1 / kRate);
      }
      preintegrator->nonLinearRecoveredFactor(i == 0 ? first : second);
      preintegrator->currentState(frames[i + 1]->pose, frames[i + 1]->state.data());
    }
  }

  slam::ImuFactorMergeInput<vek::NonLinearRecoveredImuFactor> input() const {
    return {&first,         &second,        &a.pose,        &b.pose, &c.pose,
            a.state.data(), b.state.data(), c.state.data(), 1.0f};
  }

  KeyFrame a, b, c;
  vek::NonLinearRecoveredImuFactor first, second;
};

void BM_MergeByEngine(benchmark::State& state) {
  const TwoFactors factors;
  auto engine = slam::createImuFactorMergeEngine();
  vek::NonLinearRecoveredImuFactor merged;
  bench::measureWithAllocations(state, [&] {
    benchmark::DoNotOptimize(engine->mergeNonLinearRecovered(factors.input(), merged));
  });
}
BENCHMARK(BM_MergeByEngine);

// The same two factors linearised at the same states, then the middle key frame eliminated from
// the dense normal equations: H_oo - H_ob H_bb⁻¹ H_bo and g_o - H_ob H_bb⁻¹ g_b.
void BM_MergeByDenseSchurComplement(benchmark::State& state) {
  const TwoFactors factors;
  auto system = slam::createBlockSquareRootSystem();
  using Information = Eigen::Matrix<double, 45, 45>;
  Eigen::Matrix<double, 30, 30> reduced;
  Eigen::Matrix<double, 30, 1> reducedGradient;
  bench::measureWithAllocations(state, [&] {
    system->clear();
    slam::linearizeNonLinearRecoveredImuFactor(*system, factors.first,
                                               {0, 0, 1, &factors.a.pose, &factors.b.pose,
                                                factors.a.state.data(), factors.b.state.data()});
    slam::linearizeNonLinearRecoveredImuFactor(*system, factors.second,
                                               {1, 1, 2, &factors.b.pose, &factors.c.pose,
                                                factors.b.state.data(), factors.c.state.data()});
    const Eigen::Matrix<double, 30, 45> jacobian = system->denseBlock(0, 30, 45);
    const Eigen::Matrix<double, 30, 1> residual = system->residualVector(30);
    const Information h = jacobian.transpose() * jacobian;
    const Eigen::Matrix<double, 45, 1> g = -jacobian.transpose() * residual;
    // Order a, c, then b.
    Eigen::Matrix<double, 45, 45> permuted;
    Eigen::Matrix<double, 45, 1> permutedGradient;
    const int order[3] = {0, 2, 1};
    for (int i = 0; i < 3; ++i) {
      permutedGradient.segment<15>(15 * i) = g.segment<15>(15 * order[i]);
      for (int j = 0; j < 3; ++j) {
        permuted.block<15, 15>(15 * i, 15 * j) = h.block<15, 15>(15 * order[i], 15 * order[j]);
      }
    }
    const Eigen::LDLT<Eigen::Matrix<double, 15, 15>> middle(permuted.bottomRightCorner<15, 15>());
    const Eigen::Matrix<double, 15, 30> solved = middle.solve(permuted.bottomLeftCorner<15, 30>());
    reduced = permuted.topLeftCorner<30, 30>() - permuted.topRightCorner<30, 15>() * solved;
    reducedGradient =
        permutedGradient.head<30>() - solved.transpose() * permutedGradient.tail<15>();
    benchmark::DoNotOptimize(reduced.data());
    benchmark::DoNotOptimize(reducedGradient.data());
  });
}
BENCHMARK(BM_MergeByDenseSchurComplement);

}  // namespace

BENCHMARK_MAIN();
