// One run of the submap loop closer over a loop of 100 key frames through the rendered room
// (tests/support/room_clouds.h: 1.25 turns, depth clouds of a 320 x 240 camera every 4th pixel,
// odometry drifting to 0.25 m and 3 degrees): ten submaps merged, the pairs within reach
// registered, the pose graph solved and written back. The map is rebuilt outside the timing
// before every run; the counters give the registered pairs and the end-point drift.

#include <memory>

#include <benchmark/benchmark.h>

#include "parameters/parameters.h"
#include "slam/loops/submap_loop_closer.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_clouds.h"

namespace {

void BM_SubmapLoopCloserRun(benchmark::State& state) {
  const test_support::Scene scene = test_support::roomScene();
  test_support::CloudLoopOptions options;
  options.keyFrames = static_cast<int>(state.range(0));
  const odometry::Parameters parameters;
  const std::unique_ptr<slam::SubmapLoopCloser> closer = slam::SubmapLoopCloser::create(parameters);
  double before = 0.0;
  double after = 0.0;
  std::size_t registered = 0;
  std::size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test_support::CloudLoop loop = test_support::buildCloudLoop(scene, options);
    slam::SlamMap& map = *loop.map;
    const std::int32_t last = map.keyFramesReversed().begin()->first;
    const Eigen::Vector3d truth = loop.truePoses.at(last).translation;
    before = (map.keyFrame(last, false).pose.translation - truth).norm();
    points = map.keyFrame(1, false).pointCloud->points.size();
    state.ResumeTiming();
    closer->run(map);
    state.PauseTiming();
    after = (map.keyFrame(last, false).pose.translation - truth).norm();
    registered = closer->loopRecords().size();
    state.ResumeTiming();
  }
  state.counters["registered_pairs"] = static_cast<double>(registered);
  state.counters["points_per_key_frame"] = static_cast<double>(points);
  state.counters["end_drift_before_m"] = before;
  state.counters["end_drift_after_m"] = after;
}
BENCHMARK(BM_SubmapLoopCloserRun)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
