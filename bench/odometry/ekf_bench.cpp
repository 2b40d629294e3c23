// Timing and heap allocations of the filter's per-sample and per-frame operations, for inertial
// sizes 16, 20 and 23 and camera-pose trails of 8 and 20 slots. Run with --benchmark_repetitions
// for medians (the defaults below use 5). The "allocations" counter is heap allocations per call
// after a warm-up call; the target is none for the prediction.

#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "bench/heap_allocation_counter.h"
#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"

namespace {

// Inertial size from the benchmark's first argument: which optional blocks the state holds.
odometry::Parameters parametersFor(int inertialSize, int trailLength) {
  odometry::Parameters parameters;
  odometry::OdometryParameters& p = parameters.odometry;
  p.cameraTrailLength = trailLength;
  p.initialMagnetometerBiasStd = inertialSize == 23 ? 0.1 : 0.0;
  p.initialAccelerometerTransformStd = inertialSize == 16 ? 0.0 : 1e-5;
  p.estimateTimeShift = inertialSize != 16;
  return parameters;
}

// A filter with a running clock and a full trail, as in steady-state odometry.
struct Filter {
  Filter(const benchmark::State& state, bool joseph = false)
      : parameters(
            parametersFor(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)))) {
    parameters.odometry.useJosephForm = joseph;
    ekf = odometry::Ekf::create(parameters);
    ekf->initializePose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), false);
    for (int i = 0; i <= ekf->cameraPoseCount(); ++i) {
      step();
      ekf->addCameraPose(-1);
    }
  }
  void step() {
    time += 0.005;
    ekf->predict(Eigen::Vector3d(0.1, -0.05, 0.2), Eigen::Vector3d(0.2, 0.1, 9.9), time);
    ekf->normalizeQuaternions(true);
  }

  odometry::Parameters parameters;
  std::unique_ptr<odometry::Ekf> ekf;
  double time = 0;
};

void predict(benchmark::State& state) {
  Filter filter(state);
  state.counters["dimension"] = filter.ekf->dimension();
  bench::measureWithAllocations(state, [&] { filter.step(); });
}

// Four stacked rows over the whole state, as the visual update gives them.
void isotropicTestAndUpdate(benchmark::State& state, bool joseph) {
  Filter filter(state, joseph);
  const int dim = filter.ekf->dimension();
  std::mt19937 generator(1);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd H(4, dim);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < dim; ++j) H(i, j) = normal(generator);
  }
  const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(4);
  const Eigen::VectorXd observed = Eigen::VectorXd::Constant(4, 1e-3);
  bench::measureWithAllocations(state, [&] {
    benchmark::DoNotOptimize(filter.ekf->testWithIsotropicNoise(H, predicted, observed, 0.5, -1));
    filter.ekf->updateWithIsotropicNoise(H, predicted, observed, 0.5);
  });
}

void isotropicSimple(benchmark::State& state) { isotropicTestAndUpdate(state, false); }
void isotropicJoseph(benchmark::State& state) { isotropicTestAndUpdate(state, true); }

void updatePosition(benchmark::State& state) {
  Filter filter(state);
  const Eigen::Matrix3d covariance = 1e-4 * Eigen::Matrix3d::Identity();
  bench::measureWithAllocations(state, [&] { filter.ekf->updatePosition(Eigen::Vector3d(0, 0, 0.01), covariance, -1); });
}

void addCameraPose(benchmark::State& state) {
  Filter filter(state);
  bench::measureWithAllocations(state, [&] { filter.ekf->addCameraPose(-1); });
}

// The conditioning needs a full trail: each call is preceded by an untimed insertion.
void conditionOnLastPose(benchmark::State& state) {
  Filter filter(state);
  filter.ekf->conditionOnLastPose();
  long allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    filter.ekf->addCameraPose(-1);
    const long before = bench::heapAllocationCount();
    state.ResumeTiming();
    filter.ekf->conditionOnLastPose();
    allocations += bench::heapAllocationCount() - before;
  }
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"N", "trail"});
  for (const int size : {16, 20, 23}) {
    for (const int trail : {8, 20}) benchmark->Args({size, trail});
  }
  benchmark->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(predict)->Apply(sizes);
BENCHMARK(isotropicSimple)->Apply(sizes);
BENCHMARK(isotropicJoseph)->Apply(sizes);
BENCHMARK(updatePosition)->Apply(sizes);
BENCHMARK(addCameraPose)->Apply(sizes);
BENCHMARK(conditionOnLastPose)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
