// The octree mesher on a sphere and a torus: buildMesh over uniform trees of depth 6, 7 and 8
// (both traverser kinds) against a plain marching-cubes extraction over the same grid of corner
// values; surface-refined trees at the same finest resolution; meshing with a point-cloud hint;
// the point index's count query against a linear scan. Each case reports its time, triangles and
// function evaluations. Before the timings, a survey of mixed trees (leaves up to three levels
// apart at the surface) counts, per shape and depth over 40 random patterns, the meshes that are
// not edge-manifold, that fall into more than one piece, whose Euler characteristic is not the
// shape's, or whose inward-facing area exceeds 0.1 % (folds over sharp edges and over the tubes
// that join a cap to the rest of its leaf's surface).

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "meshOctree/mesh_octree.h"
#include "tests/meshOctree/implicit_shapes.h"
#include "tests/meshOctree/indexed_points.h"
#include "tests/meshOctree/marching_cubes.h"

namespace {

using mesh_octree_test::Refinement;
using mesh_octree_test::Shape;
using mesh_octree_test::TreeKind;

const Shape& shapeOf(int which) {
  static const Shape sphere = mesh_octree_test::sphere();
  static const Shape torus = mesh_octree_test::torus();
  return which == 0 ? sphere : torus;
}

void report(benchmark::State& state, size_t triangles, long long evaluations) {
  state.counters["triangles"] = static_cast<double>(triangles);
  state.counters["evaluations"] = static_cast<double>(evaluations);
}

// Arguments: shape (0 sphere, 1 torus), depth, traverser (0 one-point, 1 batched), tree (0 uniform,
// 1 surface-refined).
void octreeMesh(benchmark::State& state) {
  const Shape& shape = shapeOf(static_cast<int>(state.range(0)));
  const TreeKind kind = state.range(3) == 0 ? TreeKind::kUniform : TreeKind::kSurface;
  const Refinement refinement(shape, kind, static_cast<int>(state.range(1)));
  meshOctree::MeshInfo<float> mesh;
  long long evaluations = 0;
  for (auto _ : state) {
    if (state.range(2) == 0) {
      mesh_octree_test::ShapeTraverser<float> traverser(shape, refinement);
      meshOctree::buildMesh(traverser, mesh);
      evaluations = traverser.evaluations;
    } else {
      mesh_octree_test::ShapeBatchTraverser<float> traverser(shape, refinement);
      meshOctree::buildMesh(traverser, mesh);
      evaluations = traverser.evaluations;
    }
    benchmark::DoNotOptimize(mesh.triangles.data());
  }
  report(state, mesh.triangles.size(), evaluations);
}

// Arguments: shape, depth.
void plainMarchingCubes(benchmark::State& state) {
  const Shape& shape = shapeOf(static_cast<int>(state.range(0)));
  const auto f = [&shape](const std::array<double, 3>& p) {
    return static_cast<float>(shape.distance(p));
  };
  mesh_octree_test::MarchingCubesMesh mesh;
  for (auto _ : state) {
    mesh = mesh_octree_test::marchingCubes(f, mesh_octree_test::kRootCenter,
                                           mesh_octree_test::kRootWidth,
                                           static_cast<int>(state.range(1)));
    benchmark::DoNotOptimize(mesh.triangles.data());
  }
  report(state, mesh.triangles.size(), mesh.evaluations);
}

// The sphere's 20,000 samples as the hint, depth 7, five points to subdivide.
std::vector<std::array<float, 3>> sphereSamples() {
  std::vector<std::array<float, 3>> points;
  for (const auto& p : shapeOf(0).sample(20000, 23)) {
    points.push_back(
        {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
  }
  return points;
}

void hintMesh(benchmark::State& state) {
  const std::vector<std::array<float, 3>> points = sphereSamples();
  long long evaluations = 0;
  const meshOctree::Octree<float>::PointFunction f = [&evaluations](const std::array<float, 3>& p) {
    ++evaluations;
    return static_cast<float>(shapeOf(0).distance({p[0], p[1], p[2]}));
  };
  meshOctree::MeshInfo<float> mesh;
  for (auto _ : state) {
    evaluations = 0;
    meshOctree::buildMeshWithPointCloudHint<float>(f, {points.data(), points.size(), 7, 5}, mesh);
    benchmark::DoNotOptimize(mesh.triangles.data());
  }
  report(state, mesh.triangles.size(), evaluations);
  state.counters["uniformShare"] = static_cast<double>(evaluations) / std::pow(129.0, 3);
}

// Balls as the hint asks for them, a depth-6 cell's centre with the cell's width as radius, at
// cells that hold a sample, over the index the hint builds for depth 7. Argument: 0 the index's
// count, 1 a linear scan of all points.
void countQueries(benchmark::State& state) {
  const std::vector<std::array<float, 3>> points = sphereSamples();
  const mesh_octree_test::IndexedPoints index(points, 8);
  const float width = index.width() / 64;
  std::mt19937 random(9);
  std::vector<std::array<float, 3>> centres(1000);
  for (auto& c : centres) {
    const auto& p = points[random() % points.size()];
    for (int a = 0; a < 3; ++a) {
      const float low = index.center()[a] - index.width() / 2;
      c[a] = low + (std::floor((p[a] - low) / width) + 0.5f) * width;
    }
  }
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& c : centres) {
      if (state.range(0) == 0) {
        found += index.count(c, width);
        continue;
      }
      for (const auto& p : points) {
        const float dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
        found += (dx * dx + dy * dy) + dz * dz < width * width ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["queries"] = static_cast<double>(centres.size());
  state.counters["found"] = static_cast<double>(found);
}

void surveyMixedTrees() {
  std::printf(
      "Mixed trees, 40 patterns each: meshes not edge-manifold / in more than one piece / with a "
      "wrong Euler characteristic / with over 0.1 %% inward area\n");
  const Shape shapes[] = {mesh_octree_test::sphere(), mesh_octree_test::box(),
                          mesh_octree_test::torus()};
  for (const Shape& shape : shapes) {
    for (int depth = 6; depth <= 8; ++depth) {
      int nonManifold = 0, pieces = 0, wrongEuler = 0, inward = 0;
      for (std::uint64_t seed = 0; seed < 40; ++seed) {
        const Refinement refinement(shape, TreeKind::kMixed, depth, seed);
        mesh_octree_test::ShapeTraverser<double> traverser(shape, refinement);
        meshOctree::MeshInfo<double> mesh;
        meshOctree::buildMesh(traverser, mesh);
        nonManifold +=
            mesh_octree_test::manifoldProblem(mesh.triangles, mesh.vertices.size()).empty() ? 0 : 1;
        pieces += mesh_octree_test::pieceCount(mesh.triangles, mesh.vertices.size()) == 1 ? 0 : 1;
        wrongEuler += mesh_octree_test::eulerCharacteristic(mesh.triangles, mesh.vertices.size()) ==
                              shape.eulerCharacteristic
                          ? 0
                          : 1;
        inward += mesh_octree_test::inwardAreaShare(shape, mesh.triangles, mesh.vertices,
                                                    refinement.cellWidth(depth)) > 1e-3
                      ? 1
                      : 0;
      }
      std::printf("  %-6s depth %d: %2d / %2d / %2d / %2d of 40\n", shape.name.c_str(), depth,
                  nonManifold, pieces, wrongEuler, inward);
    }
  }
}

void octreeCases(benchmark::internal::Benchmark* b) {
  for (int tree = 0; tree < 2; ++tree) {
    for (int shape = 0; shape < 2; ++shape) {
      for (int depth = 6; depth <= 8; ++depth) {
        for (int batched = 0; batched < 2; ++batched) b->Args({shape, depth, batched, tree});
      }
    }
  }
  b->ArgNames({"shape", "depth", "batched", "surfaceTree"});
}

}  // namespace

BENCHMARK(octreeMesh)->Apply(octreeCases)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(plainMarchingCubes)
    ->ArgsProduct({{0, 1}, {6, 7, 8}})
    ->ArgNames({"shape", "depth"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(hintMesh)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(countQueries)->Arg(0)->Arg(1)->ArgName("linearScan")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  surveyMixedTrees();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
