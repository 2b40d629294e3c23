// Place recognition and loop closing on generated loop maps (tests/support/loop_map.h): a closed
// 30 m path through a room whose last key frame comes back to the start with 0.8 m and 8° of
// drift.
//
// Detection of the last key frame on maps of 50, 200 and 1000 key frames (the path's key frames
// closer together as their number grows), split by step: candidate selection alone (detect with
// neither flag), the whole detection by descriptor matching, and DescriptorMatcher::matchToMap
// alone on the same map against the map points of the key frames at least 5 s older (a superset
// of the candidates: no covisibility or visibility test). The rest of a detection (the two pose
// estimates, the association and the vote) is the whole less selection and matching.
//
// closeLoop of the detected loop on paths of 20 and 100 key frames (the map rebuilt and the loop
// detected outside the timing before every run).

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/loops/loop_candidate.h"
#include "slam/loops/loop_closer.h"
#include "slam/map/debug_sink.h"
#include "slam/map/id_set.h"
#include "slam/map/map_point_merger.h"
#include "slam/map/slam_map.h"
#include "tests/support/loop_map.h"
#include "tracker/descriptors/descriptor_extractor.h"

namespace {

test_support::LoopMapOptions optionsFor(int keyFrames) {
  test_support::LoopMapOptions options;
  options.keyFrames = keyFrames;
  // Revisits are the start seen again after most of the path, whatever the spacing.
  options.revisitGap = keyFrames / 6;
  return options;
}

// Built once per size: the detection does not change the map.
const test_support::LoopMap& loopOf(int keyFrames) {
  static std::map<int, test_support::LoopMap> maps;
  auto found = maps.find(keyFrames);
  if (found == maps.end()) {
    found = maps.emplace(keyFrames, test_support::buildLoopMap(optionsFor(keyFrames))).first;
  }
  return found->second;
}

void detect(benchmark::State& state, bool relocalise) {
  const int keyFrames = static_cast<int>(state.range(0));
  const test_support::LoopMap& loop = loopOf(keyFrames);
  slam::SlamMap& map = *loop.map;
  const odometry::Parameters parameters;
  const std::unique_ptr<slam::LandmarkVisibility> visibility =
      slam::LandmarkVisibility::create(parameters, nullptr);
  slam::LoopCandidate candidate;
  const slam::KeyFrame& last = map.keyFrame(keyFrames, false);
  for (auto _ : state) {
    visibility->detect(map, last, map.camera(0), false, relocalise, candidate);
    benchmark::DoNotOptimize(candidate.keyFrame);
  }
  if (relocalise && candidate.keyFrame == nullptr) state.SkipWithError("no loop found");
  state.counters["matches"] = static_cast<double>(candidate.matches.size());
  state.counters["mapPoints"] = static_cast<double>(map.mapPointCount());
}

void BM_CandidateSelection(benchmark::State& state) { detect(state, false); }
void BM_Detect(benchmark::State& state) { detect(state, true); }

void BM_MatchToMapAlone(benchmark::State& state) {
  const int keyFrames = static_cast<int>(state.range(0));
  const test_support::LoopMap& loop = loopOf(keyFrames);
  slam::SlamMap& map = *loop.map;
  const odometry::Parameters parameters;
  const std::unique_ptr<tracker::DescriptorExtractor> extractor =
      tracker::DescriptorExtractor::create(parameters);
  const slam::KeyFrame& last = map.keyFrame(keyFrames, false);
  std::vector<std::int32_t> candidates;
  slam::IdSet seen;
  for (std::int32_t id : map.mapPointIdList(last.id)) seen.insert(id);
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    if (last.time - keyFrame.time < parameters.slam.slamLoopClosureMinTimeGap) break;
    for (std::int32_t mapPointId : map.mapPointIdList(id)) {
      if (seen.insert(mapPointId).second) candidates.push_back(mapPointId);
    }
  }
  std::vector<cv::DMatch> matches;
  for (auto _ : state) {
    extractor->matcher().matchToMap(map, last.id, candidates, matches,
                                    parameters.slam.maxDescriptorDistance);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = static_cast<double>(matches.size());
  state.counters["candidates"] = static_cast<double>(candidates.size());
}

void BM_CloseLoop(benchmark::State& state) {
  const int keyFrames = static_cast<int>(state.range(0));
  const odometry::Parameters parameters;
  const std::unique_ptr<slam::LandmarkVisibility> visibility =
      slam::LandmarkVisibility::create(parameters, nullptr);
  const std::unique_ptr<slam::MapPointMerger> merger = slam::MapPointMerger::create(parameters);
  // A sink that takes nothing: the closer then records the path length.
  slam::DebugSink sink;
  const std::unique_ptr<slam::LoopCloser> closer =
      slam::LoopCloser::create(*merger, parameters, &sink);
  slam::LoopCandidate candidate;
  slam::LoopDiagnostics result;
  bool accepted = true;
  for (auto _ : state) {
    state.PauseTiming();
    test_support::LoopMap loop = test_support::buildLoopMap(optionsFor(keyFrames));
    slam::SlamMap& map = *loop.map;
    const slam::KeyFrame& last = map.keyFrame(keyFrames, false);
    visibility->detect(map, last, map.camera(0), false, true, candidate);
    if (candidate.keyFrame == nullptr) {
      state.SkipWithError("no loop found");
      break;
    }
    state.ResumeTiming();
    accepted = closer->closeLoop(map, last, candidate.keyFrame->id, nullptr, candidate.matches,
                                 true, parameters.slam.loopCloserLimit, result) &&
               accepted;
  }
  if (!accepted) state.SkipWithError("closure refused");
  state.counters["pathLength"] = static_cast<double>(result.pathLength);
  state.counters["matches"] = static_cast<double>(candidate.matches.size());
}

BENCHMARK(BM_CandidateSelection)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detect)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchToMapAlone)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseLoop)->Arg(20)->Arg(100)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
