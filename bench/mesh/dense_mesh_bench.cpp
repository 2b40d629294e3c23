// The mesh builder on the tinted box of the mesh tests: buildMesh over 8 and 32 key frames, with
// and without texturing, timed per phase (samples, octree, splats, mesher, post-processing,
// texturing) with the peak memory of the build. As a yardstick, the same samples with the same
// free-space and behind splats fused into a uniform grid at meshResolution and meshed by plain
// marching cubes (the baseline of mesh_octree_bench).
//
// Peak memory is the growth of the process's peak resident set over the case (reset through
// /proc/self/clear_refs before it); 0 where the kernel does not offer the reset.

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mesh/mesh_builder.h"
#include "mesh/mesh_data.h"
#include "tests/mesh/mesh_fixtures.h"
#include "tests/mesh/uniform_grid_fusion.h"
#include "tests/meshOctree/marching_cubes.h"
#include "util/profiler.h"

namespace {

constexpr float kResolution = 0.02f;

const std::vector<quorlis::mapping::KeyFrame>& boxKeyFrames(int count) {
  static std::map<int, std::vector<quorlis::mapping::KeyFrame>> cache;
  auto found = cache.find(count);
  if (found == cache.end()) {
    const test_support::TintedBox box(count);
    found = cache.emplace(count, box.keyFrames({}, count)).first;
  }
  return found->second;
}

odometry::SlamParameters benchParameters(bool texturing) {
  odometry::SlamParameters parameters;
  parameters.meshResolution = kResolution;
  parameters.meshTexturing = texturing;
  parameters.meshMaxTextureSize = 4096;
  return parameters;
}

long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Starts a peak measurement: the current resident set, with the peak reset to it.
long startPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKilobytes("VmRSS:");
}

void reportPeak(benchmark::State& state, long startKilobytes) {
  state.counters["peak_MB"] = static_cast<double>(statusKilobytes("VmHWM:") - startKilobytes) / 1024.0;
}

// The latest time of each mesh phase, read back from the profiler's report.
std::map<std::string, double> latestPhases() {
  std::map<std::string, double> phases;
  std::istringstream lines(util::reconstructionProfiler->printPreviousTimings());
  for (std::string line; std::getline(lines, line);) {
    const std::size_t bar = line.find("mesh|");
    if (bar == std::string::npos) continue;
    std::istringstream words(line.substr(bar + 5));
    std::string name, word;
    double milliseconds = 0;
    // Names may hold spaces; the number is the last word.
    while (words >> word) {
      std::istringstream number(word);
      if (number >> milliseconds && number.eof()) break;
      name += name.empty() ? word : " " + word;
    }
    phases[name] = milliseconds;
  }
  return phases;
}

// Arguments: key frames, texturing (0 or 1).
void buildMesh(benchmark::State& state) {
  if (!util::reconstructionProfiler) util::createGlobalProfilers(false);
  const auto& keyFrames = boxKeyFrames(static_cast<int>(state.range(0)));
  const odometry::SlamParameters parameters = benchParameters(state.range(1) != 0);
  const long start = startPeak();
  auto builder = mapping::MeshBuilder::create(parameters);
  mapping::MeshData mesh;
  for (auto _ : state) {
    builder->buildMesh(keyFrames, mesh);
    benchmark::DoNotOptimize(mesh.triangles.data());
  }
  reportPeak(state, start);
  std::map<std::string, double> phases = latestPhases();
  state.counters["samples_ms"] = phases["samples"];
  state.counters["octree_ms"] = phases["octree"];
  state.counters["splats_ms"] = phases["splats"];
  state.counters["mesher_ms"] = phases["mesher"];
  state.counters["post_ms"] = phases["post-processing"] + phases["faces"];
  state.counters["texturing_ms"] = phases["texturing"] + phases["texture image"];
  state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
}

// Fusion of the same samples into a uniform grid and plain marching cubes over it. Arguments: key
// frames.
void uniformGridMarchingCubes(benchmark::State& state) {
  const auto& keyFrames = boxKeyFrames(static_cast<int>(state.range(0)));
  const odometry::SlamParameters parameters = benchParameters(false);
  const long start = startPeak();
  mesh_octree_test::MarchingCubesMesh mesh;
  for (auto _ : state) {
    const test_support::UniformDistanceGrid grid(keyFrames, parameters);
    const auto f = [&grid](const std::array<double, 3>& p) { return grid(p); };
    mesh = mesh_octree_test::marchingCubes(f, grid.center, grid.width, grid.depth);
    benchmark::DoNotOptimize(mesh.triangles.data());
  }
  reportPeak(state, start);
  state.counters["triangles"] = static_cast<double>(mesh.triangles.size());
}

BENCHMARK(buildMesh)
    ->ArgNames({"keyFrames", "texturing"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({32, 0})
    ->Args({32, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(uniformGridMarchingCubes)->ArgNames({"keyFrames"})->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
