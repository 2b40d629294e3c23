// One Levenberg-Marquardt iteration of the camera-IMU optimisation on the simulated 30 s
// calibration recording (about 3,000 knots, 6,000 IMU samples of each kind, 1,200 images of two
// cameras), split into its parts: linearisation of all terms, assembly of the sparse system,
// one damped solve and one error evaluation; and the whole iteration. Each case reports its heap
// allocations per call ("allocations"). There is no outside baseline to compare with.
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/heap_allocation_counter.h"
#include "tests/wrappers/calibration/imu_phase/calibration_sweep_problem.h"
#include "wrappers/calibration/imu_phase/spline_error_evaluator.h"
#include "wrappers/calibration/imu_phase/spline_linearize.h"

namespace {

using rigcal::testing_support::CalibrationSweepProblem;
using Optimization = rigcal::SplineOptimization<5, double>;
using Linearizer =
    rigcal::LinearizeSplineOpt<5, double, rigcal::SparseHashAccumulator<double>>;
using Evaluator = rigcal::ComputeErrorSplineOpt<5, double>;

// Built once: the problem takes seconds to simulate.
Optimization& problem() {
  // The initialiser runs on the first call only, which each benchmark makes before its timed loop.
  // They all share this one mutable object, so a change made by one is seen by those that run
  // later.
  static CalibrationSweepProblem sweep = [] {
    CalibrationSweepProblem p = rigcal::testing_support::makeCalibrationSweepProblem(30, false);
    // Both settings go into ccd, which is handed to each Linearizer and Evaluator below, so
    // linearisation and error evaluation work under the same options.
    p.state->ccd.huber_thresh = 4.0;
    p.state->ccd.opt_cam_time_offset = true;
    return p;
  }();
  return *sweep.state;
}

// Takes a Linearizer or an Evaluator, so both are timed over the same measurements in the same
// order.
template <class Terms>
void accumulateAll(Terms& terms, const Optimization& state) {
  for (const rigcal::PatternCornersData& record : state.corner_measurements) {
    terms.accumulate_corners(record, state.calib->camera_models.at(
                                         static_cast<std::size_t>(record.cam_id)));
  }
  terms.accumulate_accel(state.accel_measurements);
  terms.accumulate_gyro(state.gyro_measurements);
}

void BM_Linearize(benchmark::State& state) {
  Optimization& opt = problem();
  // Read after problem() has returned, so the allocations of the simulation stay out of the count.
  const long before = bench::heapAllocationCount();
  for (auto _ : state) {
    // Built anew in each iteration: its construction and allocations are part of the reported
    // cost.
    Linearizer lopt(opt.problem_size, &opt.spline, opt.ccd);
    accumulateAll(lopt, opt);
    benchmark::DoNotOptimize(lopt.error);
  }
  bench::reportAllocations(state, before);
}

void BM_Assemble(benchmark::State& state) {
  Optimization& opt = problem();
  Linearizer lopt(opt.problem_size, &opt.spline, opt.ccd);
  // Linearised once per call of this function, ahead of the count and the loop; the iterations
  // then assemble the same accumulated terms again and again.
  accumulateAll(lopt, opt);
  const long before = bench::heapAllocationCount();
  for (auto _ : state) {
    lopt.accum.collectTriplets();
    benchmark::DoNotOptimize(lopt.accum.systemMatrix().nonZeros());
  }
  bench::reportAllocations(state, before);
  state.counters["unknowns"] = static_cast<double>(opt.problem_size);
  state.counters["blocks"] = static_cast<double>(lopt.accum.blocks().size());
}

void BM_Solve(benchmark::State& state) {
  Optimization& opt = problem();
  Linearizer lopt(opt.problem_size, &opt.spline, opt.ccd);
  accumulateAll(lopt, opt);
  lopt.accum.collectTriplets();
  // Damping is lambda times each diagonal entry, but at least min_lambda. With lambda 0.001 and
  // min_lambda 1e-6, an entry of 5 gives 0.005 and an entry of 0 gives 1e-6. Storing it as a
  // vector keeps this work out of the loop.
  const Eigen::VectorXd damping = (opt.lambda * lopt.accum.systemDiagonal()).cwiseMax(opt.min_lambda);
  const long before = bench::heapAllocationCount();
  for (auto _ : state) {
    auto x = lopt.accum.solveLinearSystem(&damping);
    benchmark::DoNotOptimize(x);
  }
  bench::reportAllocations(state, before);
}

void BM_Evaluate(benchmark::State& state) {
  Optimization& opt = problem();
  const long before = bench::heapAllocationCount();
  for (auto _ : state) {
    // Constructed per iteration like the Linearizer in BM_Linearize, which keeps the two timings
    // comparable.
    Evaluator eopt(opt.problem_size, &opt.spline, opt.ccd);
    accumulateAll(eopt, opt);
    benchmark::DoNotOptimize(eopt.error);
  }
  bench::reportAllocations(state, before);
}

void BM_OptimizeIteration(benchmark::State& state) {
  Optimization& opt = problem();
  const long before = bench::heapAllocationCount();
  // Nothing restores the shared problem between iterations, so whatever a call changes in it is
  // the starting point of the next.
  for (auto _ : state) {
    double error = 0, reprojection_error = 0;
    int num_points = 0;
    benchmark::DoNotOptimize(opt.optimizeIteration(false, false, true, true, false, false, 4.0,
                                                   1e-8, error, num_points, reprojection_error));
  }
  bench::reportAllocations(state, before);
}

}  // namespace

BENCHMARK(BM_Linearize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assemble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Evaluate)->Unit(benchmark::kMillisecond);
// Registered last because benchmarks run in registration order by default: the parts above are
// then measured before this one works on the shared problem.
BENCHMARK(BM_OptimizeIteration)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
