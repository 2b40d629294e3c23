// Per-track time of the track triangulation methods with derivatives (time shift included) and of
// the measurement model's linearisation, for 20-frame mono and stereo tracks of the EuRoC rig with
// 0.5 px of noise. Each iteration handles one track of a pool of pre-built tracks; the goal is the
// iterative method within 100 us per track.

#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/visual_update/track_measurement_model.h"
#include "odometry/visual_update/track_triangulator.h"
#include "tests/odometry/visual_update/track_scene.h"

namespace {

using odometry::TriangulationResult;
using odometry::TriangulationStatus;
using visual_update_test::Track;
using visual_update_test::TrackScene;

constexpr int kFrames = 20;
constexpr int kPoolSize = 64;

enum class Method { LINEAR, ITERATIVE, STEREO };

struct Pool {
  explicit Pool(bool stereo) : scene(0.5, 5) {
    for (int i = 0; i < kPoolSize; ++i) tracks.push_back(scene.makeTrack(kFrames, stereo));
  }
  TrackScene scene;
  std::vector<Track> tracks;
};

// Pools are built once per layout: the simulation is not what is timed.
Pool& pool(bool stereo) {
  static Pool mono(false);
  static Pool withStereo(true);
  return stereo ? withStereo : mono;
}

TriangulationStatus run(Method method, odometry::TrackTriangulator& triangulator,
                        const Track& track, TriangulationResult& result) {
  const odometry::TriangulationInput input = track.input(true, true);
  switch (method) {
    case Method::LINEAR:
      return odometry::triangulateLinear(input, result);
    case Method::ITERATIVE:
      return triangulator.triangulateIterative(input, result);
    case Method::STEREO:
      return triangulator.triangulateStereo(input, result);
  }
  std::abort();
}

void triangulate(benchmark::State& state, Method method, bool stereo) {
  Pool& tracks = pool(stereo);
  odometry::TrackTriangulator triangulator(tracks.scene.parameters);
  TriangulationResult result;
  std::size_t next = 0;
  int failures = 0;
  for (auto _ : state) {
    const Track& track = tracks.tracks[next++ % tracks.tracks.size()];
    failures += run(method, triangulator, track, result) != TriangulationStatus::SUCCESS;
    benchmark::DoNotOptimize(result.point.data());
  }
  state.counters["failures"] = failures;
}

// The linearisation of an already triangulated track (its point and derivatives from the
// iterative method), with the time-shift column.
void linearize(benchmark::State& state, bool stereo) {
  Pool& tracks = pool(stereo);
  odometry::TrackTriangulator triangulator(tracks.scene.parameters);
  std::vector<TriangulationResult> results(tracks.tracks.size());
  for (std::size_t i = 0; i < tracks.tracks.size(); ++i) {
    if (run(Method::ITERATIVE, triangulator, tracks.tracks[i], results[i]) !=
        TriangulationStatus::SUCCESS) {
      state.SkipWithError("a pool track did not triangulate");
      return;
    }
  }
  const odometry::EkfStateLayout& layout = tracks.scene.filter->layoutRef();
  Eigen::MatrixXd H;
  Eigen::VectorXd predicted;
  std::size_t next = 0;
  for (auto _ : state) {
    const std::size_t i = next++ % tracks.tracks.size();
    const Track& track = tracks.tracks[i];
    odometry::TrackMeasurementModel model{results[i], track.velocities, track.poses,
                                          track.observations};
    model.timeShift = true;
    benchmark::DoNotOptimize(
        odometry::TrackMeasurementModel::linearize(model, H, predicted, layout));
    benchmark::DoNotOptimize(H.data());
  }
}

void linearMono(benchmark::State& state) { triangulate(state, Method::LINEAR, false); }
void linearStereo(benchmark::State& state) { triangulate(state, Method::LINEAR, true); }
void iterativeMono(benchmark::State& state) { triangulate(state, Method::ITERATIVE, false); }
void iterativeStereo(benchmark::State& state) { triangulate(state, Method::ITERATIVE, true); }
void stereoFusion(benchmark::State& state) { triangulate(state, Method::STEREO, true); }
void linearizeMono(benchmark::State& state) { linearize(state, false); }
void linearizeStereo(benchmark::State& state) { linearize(state, true); }

}  // namespace

BENCHMARK(linearMono)->Unit(benchmark::kMicrosecond);
BENCHMARK(linearStereo)->Unit(benchmark::kMicrosecond);
BENCHMARK(iterativeMono)->Unit(benchmark::kMicrosecond);
BENCHMARK(iterativeStereo)->Unit(benchmark::kMicrosecond);
BENCHMARK(stereoFusion)->Unit(benchmark::kMicrosecond);
BENCHMARK(linearizeMono)->Unit(benchmark::kMicrosecond);
BENCHMARK(linearizeStereo)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
