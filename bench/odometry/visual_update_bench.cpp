// One frame's visual update on one core: prepareTracks of 200 stereo tracks (EuRoC rig, 0.5 px of
// noise, 20-frame trail along a curved path) and update with default parameters, on a filter of
// the default size. Every iteration starts from the same trail, filter and a fresh module; only
// the two calls are timed. Goal: median under 2 ms.
//
// frameUpdate reports the median and 90th percentile of the frame, of the preparation and of the
// update, and the median of the frame in the thread's CPU time, which other processes on a shared
// machine disturb less than wall time. componentSplit runs the update's building blocks on the
// tracks the update examined, in the scorer's order, and reports the median and 90th percentile of
// each part per frame: triangulation, linearisation and filter updates (outlier tests and
// corrections).

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/visual_update/track_measurement_model.h"
#include "odometry/visual_update/visual_update.h"
#include "tests/odometry/visual_update/visual_update_scene.h"
#include "tools/runner/thread_cpu_time.h"

namespace {

using Clock = std::chrono::steady_clock;
using visual_update_test::LandmarkOptions;
using visual_update_test::VisualUpdateScene;

constexpr int kTracks = 200;

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * (values.size() - 1))];
}

void report(benchmark::State& state, const char* name, const std::vector<double>& samples) {
  state.counters[std::string(name) + "_median_ms"] = quantile(samples, 0.5);
  state.counters[std::string(name) + "_p90_ms"] = quantile(samples, 0.9);
}

// The trail with frames 19 .. 1 prepared, and the filter's state and covariance before frame 0.
struct Frame {
  Frame() : scene(odometry::Parameters(), options(), 7) {
    scene.prepareTrail();
    scene.perturbCurrentPose(Eigen::Vector3d(0.01, -0.005, 0.005), Eigen::Vector3d::UnitZ(),
                             0.1 * M_PI / 180, 0.02, 0.2 * M_PI / 180);
    state = scene.scene.filter->state();
    covariance = scene.scene.filter->covarianceRef();
  }

  static LandmarkOptions options() {
    LandmarkOptions o;
    o.count = kTracks;
    return o;
  }

  // Back to the state before frame 0.
  void reset() {
    trail.emplace(scene.trail);
    scene.scene.filter->setState(state);
    scene.scene.filter->setCovariance(covariance);
  }

  // The frame step's preparation of frame 0.
  void prepare() {
    trail->setNewestFrame(scene.frameCount - 1, visual_update_test::TrackScene::frameTime(0),
                          visual_update_test::TrackScene::frameTime(0));
    tracks = scene.frameTracks[0];
    odometry::VisualUpdate::prepareTracks(*trail, tracks, focalLength, candidates,
                                          scene.scene.cameraFrames, scene.scene.parameters,
                                          nullptr);
  }

  VisualUpdateScene scene;
  // The working copy of the scene's trail.
  std::optional<odometry::FrameTrail> trail;
  std::vector<tracker::Feature> tracks;
  std::vector<std::size_t> candidates;
  float focalLength = 0;
  Eigen::VectorXd state;
  Eigen::MatrixXd covariance;
};

Frame& frame() {
  static Frame f;
  return f;
}

void frameUpdate(benchmark::State& state) {
  Frame& f = frame();
  VisualUpdateScene& scene = f.scene;
  std::vector<double> total, preparation, update, cpu;
  odometry::OutputFeatureList out;
  odometry::VisualUpdateCounts counts;
  int accepted = 0;
  for (auto _ : state) {
    f.reset();
    const auto module = odometry::VisualUpdate::create(scene.scene.parameters);
    counts = odometry::VisualUpdateCounts();
    const double cpuStart = tools::threadCpuSeconds();
    const Clock::time_point start = Clock::now();
    f.prepare();
    const Clock::time_point prepared = Clock::now();
    module->update(*scene.scene.filter, *f.trail, scene.scene.cameraFrames, f.tracks, {}, {}, out,
                   true, true, odometry::TrackStacking::CONFIGURED, odometry::DistanceHint(),
                   f.candidates, counts, nullptr);
    const Clock::time_point done = Clock::now();
    cpu.push_back((tools::threadCpuSeconds() - cpuStart) * 1e3);
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
    total.push_back(milliseconds(done - start));
    preparation.push_back(milliseconds(prepared - start));
    update.push_back(milliseconds(done - prepared));
    accepted = counts.accepted;
  }
  report(state, "frame", total);
  report(state, "preparation", preparation);
  report(state, "update", update);
  state.counters["frame_cpu_median_ms"] = quantile(cpu, 0.5);
  state.counters["candidates"] = static_cast<double>(f.candidates.size());
  state.counters["tested"] = counts.tested;
  state.counters["accepted"] = accepted;
}

// The update's per-track work on the tracks it examined: frame selection, triangulation,
// linearisation, the outlier test and, for accepted tracks, the correction.
void componentSplit(benchmark::State& state) {
  Frame& f = frame();
  VisualUpdateScene& scene = f.scene;
  odometry::Ekf& filter = *scene.scene.filter;
  const odometry::Parameters& parameters = scene.scene.parameters;
  odometry::TrackTriangulator triangulator(parameters);
  std::vector<odometry::FrameCamera> observations;
  std::vector<Eigen::Vector2d> coordinates, velocities;
  std::vector<odometry::ObservationPose> poses;
  odometry::TriangulationResult result;
  odometry::FactoredRows H;
  Eigen::VectorXd predicted, measured;
  std::vector<double> triangulation, linearization, filterUpdates;
  odometry::OutputFeatureList out;
  for (auto _ : state) {
    // Which tracks the update examines, and in which order, from a run of the update itself.
    f.reset();
    f.prepare();
    odometry::VisualUpdateCounts counts;
    odometry::VisualUpdateDebug debug;
    odometry::VisualUpdate::create(parameters)
        ->update(filter, *f.trail, scene.scene.cameraFrames, f.tracks, {}, {}, out, true, true,
                 odometry::TrackStacking::CONFIGURED, odometry::DistanceHint(), f.candidates,
                 counts, &debug);
    std::vector<std::size_t> examined = counts.acceptedCandidates;
    const std::set<int> rejected(counts.rejectedTrackIds.begin(), counts.rejectedTrackIds.end());
    for (std::size_t c : f.candidates) {
      if (rejected.count(f.tracks[c].id) > 0) examined.push_back(c);
    }
    const std::set<std::size_t> acceptedSet(counts.acceptedCandidates.begin(),
                                            counts.acceptedCandidates.end());

    f.reset();
    f.prepare();
    std::mt19937 generator(parameters.odometry.randomSeed);
    Clock::duration triangulating{}, linearizing{}, updating{};
    const double g = odometry::visualScale(scene.scene.cameraFrames);
    for (std::size_t c : examined) {
      const int id = f.tracks[c].id;
      std::size_t count = 0;
      const odometry::TrackLayout layout = f.trail->selectTrackFrames(
          id, observations, parameters.odometry.trackFrameSelectionMode, generator, true, count);
      f.trail->stackTrackObservations(id, observations, coordinates, velocities, measured);
      odometry::collectTrackRays(filter, scene.scene.cameraFrames, observations, poses);
      const bool stereo = f.trail->copyStereoTriangulation(id, observations, poses);
      const Clock::time_point t0 = Clock::now();
      triangulator.triangulate({observations, coordinates, velocities, poses, layout, stereo, true,
                                parameters.odometry.estimateTimeShift},
                               result);
      const Clock::time_point t1 = Clock::now();
      const odometry::TrackMeasurementModel model{result,
                                                  velocities,
                                                  poses,
                                                  observations,
                                                  filter.dimension(),
                                                  true,
                                                  -1,
                                                  parameters.odometry.estimateTimeShift};
      odometry::TrackMeasurementModel::linearize(model, H, predicted, filter.layoutRef());
      const Clock::time_point t2 = Clock::now();
      filter.testWithIsotropicNoise(H, predicted, measured,
                                    parameters.odometry.visualUpdateThresholdStart * g, -1);
      if (acceptedSet.count(c) > 0) {
        filter.updateWithIsotropicNoise(H, predicted, measured,
                                        parameters.odometry.visualUpdateNoise * g);
      }
      const Clock::time_point t3 = Clock::now();
      triangulating += t1 - t0;
      linearizing += t2 - t1;
      updating += t3 - t2;
    }
    const Clock::time_point t4 = Clock::now();
    filter.symmetrizeCovariance();
    updating += Clock::now() - t4;
    state.SetIterationTime(
        std::chrono::duration<double>(triangulating + linearizing + updating).count());
    triangulation.push_back(milliseconds(triangulating));
    linearization.push_back(milliseconds(linearizing));
    filterUpdates.push_back(milliseconds(updating));
  }
  report(state, "triangulation", triangulation);
  report(state, "linearization", linearization);
  report(state, "filter", filterUpdates);
}

}  // namespace

BENCHMARK(frameUpdate)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(componentSplit)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
