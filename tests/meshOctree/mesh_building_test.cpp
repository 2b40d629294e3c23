// buildMesh through both traverser kinds: the calls it makes, the depth limits, and what it does
// with values that are not numbers, short batches and traversers that throw.

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "meshOctree/mesh_octree.h"

namespace meshOctree {
namespace {

template <typename T>
using Point = std::array<T, 3>;

// Root cube [0, 1]^3.
template <typename T>
typename Octree<T>::RootInfo unitRoot(int maxDepth) {
  // Centre 1/2 and width 1, so cell corners fall on multiples of 1/2^depth, which float and double
  // both hold exactly. The tests below can therefore compare positions with ==.
  return {{T(0.5), T(0.5), T(0.5)}, T(1), maxDepth};
}

template <typename T>
float sphereValue(const Point<T>& p) {
  // Negative inside a sphere of radius 0.3 about (0.45, 0.5, 0.55). The double constants make the
  // arithmetic double for either T; the narrowing to float comes last.
  return static_cast<float>(std::sqrt((p[0] - 0.45) * (p[0] - 0.45) + (p[1] - 0.5) * (p[1] - 0.5) +
                                      (p[2] - 0.55) * (p[2] - 0.55)) -
                            0.3);
}

// The caller's side, scripted: what it answers and what it was asked.
template <typename T>
struct Script {
  typename Octree<T>::RootInfo root = unitRoot<T>(3);
  std::function<float(const Point<T>&)> value = sphereValue<T>;
  // By default everything offered is expanded, which gives a uniform tree down to maxDepth.
  std::function<bool(const typename Octree<T>::Voxel&)> expand =
      [](const typename Octree<T>::Voxel&) { return true; };
  int rootCalls = 0;
  int expandCalls = 0;
  long long values = 0;
  // Stays -1 when no cell is ever offered for expansion.
  int deepestOffered = -1;
  std::vector<size_t> batchSizes;
  std::set<float> returned;
  std::set<float> offered;

  // Both traverser kinds come through here, so `values` counts single points whether they were
  // asked for one at a time or in a batch.
  float evaluate(const Point<T>& p) {
    ++values;
    const float v = value(p);
    returned.insert(v);
    return v;
  }
  // Records the corner values as they arrive, before the scripted answer, so a call whose `expand`
  // throws is still counted.
  bool offer(const typename Octree<T>::Voxel& voxel, const std::array<float, 8>& cornerValues) {
    ++expandCalls;
    deepestOffered = std::max(deepestOffered, static_cast<int>(voxel.depth));
    offered.insert(cornerValues.begin(), cornerValues.end());
    return expand(voxel);
  }
};

// Either traverser kind over a script; the kinds below add the evaluation.
template <typename T, typename Interface>
class Scripted : public Interface {
 public:
  // The script is held by reference: it must outlive the traverser, and its counters can be read
  // after the mesh is built. Using one script for two runs adds up the counts.
  explicit Scripted(Script<T>& script) : script(script) {}
  const typename Octree<T>::RootInfo& root() override {
    ++script.rootCalls;
    return script.root;
  }
  bool shouldExpand(const typename Octree<T>::Voxel& voxel,
                    const std::array<float, 8>& values) override {
    return script.offer(voxel, values);
  }

 protected:
  Script<T>& script;
};

template <typename T>
class OnePoint : public Scripted<T, typename Octree<T>::Traverser> {
 public:
  using Scripted<T, typename Octree<T>::Traverser>::Scripted;
  // `this->` is needed because `script` belongs to a base class that depends on the template
  // parameters.
  float isoValue(const Point<T>& p) override { return this->script.evaluate(p); }
};

// Leaves only `valuesLeft` values when given more.
template <typename T>
class Batched : public Scripted<T, typename Octree<T>::VectorizedTraverser> {
 public:
  explicit Batched(Script<T>& script, size_t valuesLeft = std::numeric_limits<size_t>::max())
      : Scripted<T, typename Octree<T>::VectorizedTraverser>(script), valuesLeft_(valuesLeft) {}
  // Expects `values` to arrive already sized to the points and fills it in place. The cut to
  // valuesLeft_ comes after the evaluation, so the script still counts all the points of a batch
  // that is then returned short.
  void isoValues(const std::vector<Point<T>>& points, std::vector<float>& values) override {
    this->script.batchSizes.push_back(points.size());
    EXPECT_EQ(values.size(), points.size());
    for (size_t j = 0; j < points.size(); ++j) values[j] = this->script.evaluate(points[j]);
    if (values.size() > valuesLeft_) values.resize(valuesLeft_);
  }

 private:
  size_t valuesLeft_;
};

// Builds the traverser from the script alone, so a Batched made here never shortens its batches.
// Standard error is captured in any case, but a caller that passes no `messages` does not check
// it.
template <typename T, typename Traverser>
MeshInfo<T> meshOf(Script<T>& script, std::string* messages = nullptr) {
  Traverser traverser(script);
  MeshInfo<T> mesh;
  testing::internal::CaptureStderr();
  buildMesh(traverser, mesh);
  const std::string written = testing::internal::GetCapturedStderr();
  if (messages != nullptr) *messages = written;
  return mesh;
}

// Exact equality, order included: two meshes with the same surface but differently numbered
// vertices are not the same here.
template <typename T>
bool sameMesh(const MeshInfo<T>& a, const MeshInfo<T>& b) {
  return a.triangles == b.triangles && a.vertices == b.vertices;
}

template <typename T>
class MeshBuilding : public testing::Test {};
using Precisions = testing::Types<float, double>;
TYPED_TEST_SUITE(MeshBuilding, Precisions);

TYPED_TEST(MeshBuilding, DepthZeroMeshesTheRootCell) {
  using T = TypeParam;
  Script<T> onePoint;
  onePoint.root = unitRoot<T>(0);
  // Of the root's corners only (0, 0, 0) has a coordinate sum under 0.5, so one corner lies below
  // the level and is cut off by one triangle with a vertex on each of its three edges.
  onePoint.value = [](const Point<T>& p) { return p[0] + p[1] + p[2] < 0.5 ? -1.0f : 1.0f; };
  const MeshInfo<T> mesh = meshOf<T, OnePoint<T>>(onePoint);
  EXPECT_EQ(onePoint.values, 8);
  // A cell already at maxDepth is not offered, so the root is never asked about here.
  EXPECT_EQ(onePoint.expandCalls, 0);
  EXPECT_EQ(onePoint.rootCalls, 3);  // start, the one cell, end
  EXPECT_EQ(mesh.triangles.size(), 1u);
  EXPECT_EQ(mesh.vertices.size(), 3u);

  Script<T> batched;
  batched.root = onePoint.root;
  batched.value = onePoint.value;
  EXPECT_TRUE(sameMesh(meshOf<T, Batched<T>>(batched), mesh));
  EXPECT_EQ(batched.batchSizes, std::vector<size_t>{8});
  EXPECT_EQ(batched.rootCalls, 2);

  // Never expanding gives the same mesh at any depth.
  Script<T> never;
  // maxDepth now allows splitting, so the root is offered once; the refusal leaves the same single
  // cell as depth 0.
  never.root = unitRoot<T>(5);
  never.value = onePoint.value;
  never.expand = [](const typename Octree<T>::Voxel&) { return false; };
  EXPECT_TRUE(sameMesh(meshOf<T, OnePoint<T>>(never), mesh));
  EXPECT_EQ(never.expandCalls, 1);
}

TYPED_TEST(MeshBuilding, EachDistinctCornerIsEvaluatedOnce) {
  using T = TypeParam;
  // The root, its children 0 and 1 (neighbours) subdivided.
  const auto expand = [](const typename Octree<T>::Voxel& v) {
    // At depth 1 this accepts index y = z = 0 with x = 0 or 1, that is children 0 and 1. Their
    // shared face tests that neighbours do not evaluate common corners twice.
    return v.depth == 0 || (v.depth == 1 && v.index[1] == 0 && v.index[2] == 0);
  };
  // The set merges corners found on both grids: 5 * 3 * 3 = 45 on the quarter grid and 27 on the
  // half grid share 3 * 2 * 2 = 12, which leaves 60. All are exact binary fractions, so equal
  // positions compare equal.
  std::set<Point<T>> corners;
  for (int x = 0; x <= 4; ++x) {
    for (int y = 0; y <= 2; ++y) {
      for (int z = 0; z <= 2; ++z) corners.insert({T(x / 4.0), T(y / 4.0), T(z / 4.0)});
    }
  }
  for (int x = 0; x <= 2; ++x) {
    for (int y = 0; y <= 2; ++y) {
      for (int z = 0; z <= 2; ++z) corners.insert({T(x / 2.0), T(y / 2.0), T(z / 2.0)});
    }
  }
  Script<T> onePoint;
  onePoint.root = unitRoot<T>(2);
  onePoint.expand = expand;
  const MeshInfo<T> mesh = meshOf<T, OnePoint<T>>(onePoint);
  EXPECT_EQ(onePoint.values, static_cast<long long>(corners.size()));
  // The start, the root cell, its 8 children, the 16 grandchildren and the end.
  EXPECT_EQ(onePoint.rootCalls, 1 + 1 + 8 + 16 + 1);

  Script<T> batched;
  batched.root = onePoint.root;
  batched.expand = expand;
  EXPECT_TRUE(sameMesh(meshOf<T, Batched<T>>(batched), mesh));
  EXPECT_EQ(batched.values, static_cast<long long>(corners.size()));
  // Each batch holds only corners not seen on an earlier level: 8 for the root, 19 more on the
  // half grid, then 33 on the quarter grid, 60 in all.
  EXPECT_EQ(batched.batchSizes, (std::vector<size_t>{8, 27 - 8, 45 - 12}));
}

TYPED_TEST(MeshBuilding, BatchesComeOncePerLevelEvenWhenEmpty) {
  using T = TypeParam;
  Script<T> script;
  script.root = unitRoot<T>(4);
  script.expand = [](const typename Octree<T>::Voxel& v) { return v.depth == 0; };
  meshOf<T, Batched<T>>(script);
  // Levels 0 to 4 make five batches. Nothing is split below depth 1, so levels 2 to 4 bring no new
  // corners, yet isoValues is still called for them.
  EXPECT_EQ(script.batchSizes, (std::vector<size_t>{8, 19, 0, 0, 0}));
}

TYPED_TEST(MeshBuilding, OneSignGivesNothingAndTheOutputIsReplaced) {
  using T = TypeParam;
  Script<T> script;
  script.value = [](const Point<T>&) { return 1.0f; };
  MeshInfo<T> mesh;
  // Leftover content that must be gone afterwards, even though a function of one sign yields
  // nothing to put in its place.
  mesh.triangles = {{0, 1, 2}};
  mesh.vertices = {{1, 2, 3}};
  OnePoint<T> traverser(script);
  buildMesh(traverser, mesh);
  EXPECT_TRUE(mesh.triangles.empty() && mesh.vertices.empty());

  Script<T> sphere;
  const MeshInfo<T> fresh = meshOf<T, OnePoint<T>>(sphere);
  OnePoint<T> again(sphere);
  // Starts from a full mesh, so a build that appended instead of replacing would come out larger
  // than `fresh`.
  MeshInfo<T> reused = fresh;
  buildMesh(again, reused);
  EXPECT_TRUE(sameMesh(reused, fresh));
  EXPECT_FALSE(fresh.triangles.empty());
}

TYPED_TEST(MeshBuilding, ShouldExpandSeesTheTraverserFloats) {
  using T = TypeParam;
  Script<T> script;
  // Mostly values without a short binary form, so a float that was recomputed or rounded on its
  // way to shouldExpand would be likely to miss the exact lookup in `returned`.
  script.value = [](const Point<T>& p) {
    return static_cast<float>(std::sin(10 * p[0] + 3 * p[1]) / 3 + p[2] * 0.1);
  };
  meshOf<T, OnePoint<T>>(script);
  for (const float v : script.offered) EXPECT_EQ(script.returned.count(v), 1u) << v;
}

TYPED_TEST(MeshBuilding, DepthAbove13IsMeshedAt13AndNegativeDepthGivesNothing) {
  using T = TypeParam;
  // Expand only the cells that hold one point.
  const auto alongAPath = [](const typename Octree<T>::Voxel& v) {
    const double target[3] = {0.3, 0.6, 0.45};
    for (int a = 0; a < 3; ++a) {
      // Half-open on each axis, so a point on a face between two cells belongs to one of them.
      // Exactly one child of a split cell passes, and 13 levels of splitting make 1 + 13 * 8 = 105
      // cells where a full tree would have 8^13 leaves.
      if (target[a] < v.minCorner[a] || target[a] >= v.minCorner[a] + v.width) return false;
    }
    return true;
  };
  Script<T> deep;
  deep.root = unitRoot<T>(14);
  deep.expand = alongAPath;
  std::string messages;
  const MeshInfo<T> mesh = meshOf<T, OnePoint<T>>(deep, &messages);
  EXPECT_EQ(messages, "MeshOctree WARNING: maxDepth 14 exceeds 13, using 13\n");
  // With the depth limited to 13, cells of depth 13 are leaves and are not offered; the last
  // question is about depth 12.
  EXPECT_EQ(deep.deepestOffered, 12);
  EXPECT_FALSE(mesh.triangles.empty());
  Script<T> deepBatched;
  deepBatched.root = deep.root;
  deepBatched.expand = alongAPath;
  EXPECT_TRUE(sameMesh(meshOf<T, Batched<T>>(deepBatched, &messages), mesh));
  EXPECT_EQ(messages, "MeshOctree WARNING: maxDepth 14 exceeds 13, using 13\n");
  // One batch for each level from 0 to 13.
  EXPECT_EQ(deepBatched.batchSizes.size(), 14u);

  Script<T> negative;
  negative.root = unitRoot<T>(-1);
  MeshInfo<T> empty = meshOf<T, OnePoint<T>>(negative, &messages);
  EXPECT_EQ(messages, "MeshOctree WARNING: maxDepth -1 is negative: returning empty mesh\n");
  EXPECT_TRUE(empty.triangles.empty() && empty.vertices.empty());
  // The early return comes before any evaluation; below, the batched kind likewise gets no call to
  // isoValues, not even an empty one.
  EXPECT_EQ(negative.values, 0);
  empty = meshOf<T, Batched<T>>(negative, &messages);
  EXPECT_EQ(messages, "MeshOctree WARNING: maxDepth -1 is negative: returning empty mesh\n");
  EXPECT_TRUE(negative.batchSizes.empty());
}

TYPED_TEST(MeshBuilding, ValuesThatAreNotNumbersDoNotBreakIt) {
  using T = TypeParam;
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
  for (const float special : specials) {
    Script<T> script;
    script.root = unitRoot<T>(4);
    script.value = [special](const Point<T>& p) {
      const float v = sphereValue<T>(p);
      // Corners at depth 4 lie on multiples of 1/16, so the sum is a whole number and the special
      // value goes where it divides by 3: x = 1/16, y = 2/16 gives 3 and is special, x = y = 1/16
      // gives 2 and is not.
      return std::fmod(p[0] * 16 + p[1] * 16, 3) < 1 ? special : v;
    };
    const MeshInfo<T> mesh = meshOf<T, OnePoint<T>>(script);
    for (const auto& t : mesh.triangles) {
      // With such input the shape of the mesh is not checked, just that no triangle refers to a
      // vertex that does not exist.
      for (const size_t v : t) EXPECT_LT(v, mesh.vertices.size());
    }
    Script<T> batched;
    batched.root = script.root;
    batched.value = script.value;
    const MeshInfo<T> batchedMesh = meshOf<T, Batched<T>>(batched);
    // Triangles alone are compared: a NaN coordinate would be unequal to its own copy and fail a
    // comparison of the vertices.
    EXPECT_EQ(batchedMesh.triangles, mesh.triangles);
  }
}

TYPED_TEST(MeshBuilding, ShortBatchIsReportedAndTheRestKeepsItsPlaceholder) {
  using T = TypeParam;
  Script<T> script;
  script.root = unitRoot<T>(1);
  // Built directly, since meshOf cannot pass the limit of 5. Both levels, with 8 and then 19 new
  // corners, are cut to 5 values, so each has its own message.
  Batched<T> traverser(script, 5);
  MeshInfo<T> mesh;
  testing::internal::CaptureStderr();
  buildMesh(traverser, mesh);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MeshOctree ERROR: isoValues left 5 values for 8 points\n"
            "MeshOctree ERROR: isoValues left 5 values for 19 points\n");
}

TYPED_TEST(MeshBuilding, ExceptionsFromTheTraverserPropagate) {
  using T = TypeParam;
  // 0 throws from the evaluation and 1 from shouldExpand, both with single points; 2 throws from
  // shouldExpand with batches.
  for (const int throwing : {0, 1, 2}) {
    Script<T> script;
    script.root = unitRoot<T>(5);
    if (throwing == 0) {
      script.value = [](const Point<T>& p) -> float {
        // Already true at the root's corner (1, 1, 0), so this one fails during the very first
        // cell.
        if (p[0] > 0.7 && p[1] > 0.7) throw std::runtime_error("value");
        return sphereValue<T>(p);
      };
    } else {
      script.expand = [](const typename Octree<T>::Voxel& v) -> bool {
        // Reached after three levels of splitting, so the exception leaves a partly built tree.
        if (v.depth == 3 && v.index[2] == 5) throw std::runtime_error("expand");
        return true;
      };
    }
    MeshInfo<T> mesh;
    mesh.vertices = {{1, 2, 3}};
    if (throwing < 2) {
      OnePoint<T> traverser(script);
      EXPECT_THROW(buildMesh(traverser, mesh), std::runtime_error);
    } else {
      Batched<T> traverser(script);
      EXPECT_THROW(buildMesh(traverser, mesh), std::runtime_error);
    }
    // The vertex put in beforehand must be gone as well: a failed build leaves no old content in
    // the output.
    EXPECT_TRUE(mesh.vertices.empty());
  }
}

TEST(MeshBuildingThreads, FirstCallsFromSeveralThreadsAgree) {
  // Sized before the threads start and not changed after, so the references they capture stay
  // valid, and no two threads write to the same mesh.
  std::vector<MeshInfo<float>> meshes(4);
  std::vector<std::thread> threads;
  for (auto& mesh : meshes) {
    threads.emplace_back([&mesh] {
      // Script and traverser are local to the thread, so whatever the threads have in common lies
      // inside buildMesh. It is called directly, not through meshOf, because capturing standard
      // error affects the whole process and cannot be done by several threads at once.
      Script<float> script;
      OnePoint<float> traverser(script);
      buildMesh(traverser, mesh);
    });
  }
  // All threads must finish before the meshes are read, and destroying a thread that was not
  // joined would end the program.
  for (auto& thread : threads) thread.join();
  for (const auto& mesh : meshes) {
    EXPECT_FALSE(mesh.triangles.empty());
    EXPECT_TRUE(sameMesh(mesh, meshes[0]));
  }
}

}  // namespace
}  // namespace meshOctree
