// The normal equations of a bundle adjustment (10 poses of 6 unknowns, 300 points of 3, every
// point seen from every pose through a 2-row residual) accumulated block by block and solved by
// slam::SchurLinearSystem in both precisions, against Eigen's SimplicialLDLT factoring the same
// damped matrix as one sparse matrix (its pattern analysed once, outside the timing).
//
// Besides the time, each case reports its heap allocations per iteration after a first, warming
// iteration ("allocations"); every allocation of the program is counted, Eigen's and the
// containers' included. Before the timings the program prints how far the solutions lie apart.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <benchmark/benchmark.h>

#include "bench/heap_allocation_counter.h"
#include "slam/optimization/solver/schur_linear_system.h"

namespace {

constexpr int kPoses = 10;
constexpr int kPoints = 300;
constexpr int kReducedSize = 6 * kPoses;
constexpr int kTotalSize = kReducedSize + 3 * kPoints;
constexpr double kDamping = 1e-3;

// One reprojection residual: its Jacobian by the pose position, pose rotation and point.
struct Observation {
  int pose;
  int point;
  Eigen::Matrix<double, 2, 9> jacobian;
  Eigen::Vector2d residual;
};

const std::vector<Observation>& observations() {
  static const std::vector<Observation> all = [] {
    std::mt19937 random(42);
    std::normal_distribution<double> normal;
    std::vector<Observation> result;
    for (int point = 0; point < kPoints; ++point) {
      for (int pose = 0; pose < kPoses; ++pose) {
        Observation observation{pose, point, {}, {}};
        for (int i = 0; i < observation.jacobian.size(); ++i) {
          observation.jacobian.data()[i] = normal(random);
        }
        observation.residual = {normal(random), normal(random)};
        result.push_back(observation);
      }
    }
    return result;
  }();
  return all;
}

// Fills the system and the right-hand side -Jᵀr as the block-sparse system does: each product of
// two Jacobian blocks on or below the block diagonal.
template <class T>
void accumulate(slam::SchurLinearSystem& linear, Eigen::Matrix<T, Eigen::Dynamic, 1>& g) {
  linear.resize(kTotalSize, kReducedSize, 0);
  linear.setZero();
  g.setZero(kTotalSize);
  for (const Observation& observation : observations()) {
    const Eigen::Matrix<T, 2, 9> jacobian = observation.jacobian.cast<T>();
    const Eigen::Matrix<T, 2, 1> residual = observation.residual.cast<T>();
    const int columns[3] = {6 * observation.pose, 6 * observation.pose + 3,
                            kReducedSize + 3 * observation.point};
    for (int a = 0; a < 3; ++a) {
      const auto left = jacobian.template middleCols<3>(3 * a);
      g.template segment<3>(columns[a]).noalias() -= left.transpose() * residual;
      for (int b = 0; b <= a; ++b) {
        const Eigen::Matrix<T, 3, 3> product =
            left.transpose() * jacobian.template middleCols<3>(3 * b);
        linear.addBlock(columns[a], columns[b], product);
      }
    }
  }
  linear.setDamping(kDamping);
}

template <class T>
Eigen::VectorXd schurSolution() {
  const auto linear = slam::createSchurLinearSystem(std::is_same<T, float>::value);
  Eigen::Matrix<T, Eigen::Dynamic, 1> g, x(kTotalSize);
  accumulate<T>(*linear, g);
  if (!linear->solve(x, g)) std::printf("Schur solve failed\n");
  return x.template cast<double>();
}

// The damped normal matrix as the sparse solver sees it: exported, mirrored, diagonal scaled.
struct SparseSystem {
  Eigen::SparseMatrix<double> matrix;
  Eigen::VectorXd g;
};

const SparseSystem& sparseSystem() {
  static const SparseSystem system = [] {
    const auto linear = slam::createSchurLinearSystem(false);
    SparseSystem result;
    accumulate<double>(*linear, result.g);
    Eigen::MatrixXd full;
    linear->exportSystem(false, result.g, &full, nullptr, nullptr);
    full.triangularView<Eigen::StrictlyUpper>() = full.transpose();
    full.diagonal() *= 1 + kDamping;
    result.matrix = full.sparseView();
    return result;
  }();
  return system;
}

Eigen::VectorXd sparseSolution() {
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> factor(sparseSystem().matrix);
  return factor.solve(sparseSystem().g);
}

template <class T>
void BM_SchurAccumulateAndSolve(benchmark::State& state) {
  const auto linear = slam::createSchurLinearSystem(std::is_same<T, float>::value);
  Eigen::Matrix<T, Eigen::Dynamic, 1> g, x(kTotalSize);
  accumulate<T>(*linear, g);
  linear->solve(x, g);
  const long before = bench::heapAllocationCount();
  for (auto _ : state) {
    accumulate<T>(*linear, g);
    benchmark::DoNotOptimize(linear->solve(x, g));
    benchmark::ClobberMemory();
  }
  bench::reportAllocations(state, before);
}

template <class T>
void BM_SchurSolve(benchmark::State& state) {
  const auto linear = slam::createSchurLinearSystem(std::is_same<T, float>::value);
  Eigen::Matrix<T, Eigen::Dynamic, 1> g, x(kTotalSize);
  accumulate<T>(*linear, g);
  linear->solve(x, g);
  const long before = bench::heapAllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(linear->solve(x, g));
    benchmark::ClobberMemory();
  }
  bench::reportAllocations(state, before);
}

void BM_SimplicialLdltFactorAndSolve(benchmark::State& state) {
  const SparseSystem& system = sparseSystem();
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> factor;
  factor.analyzePattern(system.matrix);
  Eigen::VectorXd x(kTotalSize);
  factor.factorize(system.matrix);
  x = factor.solve(system.g);
  const long before = bench::heapAllocationCount();
  for (auto _ : state) {
    factor.factorize(system.matrix);
    x = factor.solve(system.g);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  bench::reportAllocations(state, before);
}

BENCHMARK_TEMPLATE(BM_SchurAccumulateAndSolve, double)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_SchurAccumulateAndSolve, float)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_SchurSolve, double)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_SchurSolve, float)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimplicialLdltFactorAndSolve)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const Eigen::VectorXd reference = sparseSolution();
  const auto relative = [&](const Eigen::VectorXd& x) {
    return (x - reference).norm() / reference.norm();
  };
  std::printf("relative difference to SimplicialLDLT: Schur double %.2e, Schur float %.2e\n",
              relative(schurSolution<double>()), relative(schurSolution<float>()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
