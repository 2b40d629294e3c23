#include "mesh/internal/signed_distance_octree.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "mesh/internal/sample_splatting.h"

namespace mapping {
namespace {

MeshSample sampleAt(const Vec3& position, const Vec3& normal = {0, 0, 1}) {
  MeshSample sample;
  sample.position = position;
  sample.normal = normal;
  sample.viewDirection = normal;
  sample.color = {0, 0, 0};
  sample.textureKeyFrameId = 0;
  sample.distance = 2.0f;
  return sample;
}

// A square patch of samples on the plane z = `height`, spaced `step` apart, seen from below: the
// normals point along +z, away from the cameras.
std::vector<MeshSample> planeSamples(float height, float half, float step) {
  std::vector<MeshSample> samples;
  for (float x = -half; x <= half + 1e-6f; x += step) {
    for (float y = -half; y <= half + 1e-6f; y += step) samples.push_back(sampleAt({x, y, height}));
  }
  return samples;
}

TEST(SignedDistanceGrid, MortonCodesAndGridPoints) {
  EXPECT_EQ(morton(1, 0, 0), 1);
  EXPECT_EQ(morton(0, 1, 0), 2);
  EXPECT_EQ(morton(0, 0, 1), 4);
  EXPECT_EQ(morton(3, 0, 0), 9);
  EXPECT_EQ(mortonDecode(morton(123456, 1u << 20, 7)), (std::array<std::uint32_t, 3>{123456, 1u << 20, 7}));

  OctreeCube cube;
  cube.center = {0.5f, 0.5f, 0.5f};
  cube.width = 1.0f;
  // Without `nearest` the containing cell, limited to the last cell; with it the closest corner.
  EXPECT_EQ(pointToGrid(cube, {0.3f, 0.6f, 1.0f}, 1, false),
            (std::array<std::uint32_t, 3>{0, 1u << 19, 1u << 19}));
  EXPECT_EQ(pointToGrid(cube, {0.3f, 0.8f, 1.0f}, 1, true),
            (std::array<std::uint32_t, 3>{1u << 19, 1u << 20, 1u << 20}));
  // Outside the cube: clamped.
  EXPECT_EQ(pointToGrid(cube, {-5.0f, 0.0f, 9.0f}, 2, false),
            (std::array<std::uint32_t, 3>{0, 0, 3u << 18}));
  const Vec3 center = gridPoint(cube, {1u << 19, 0, 0}, 1, 0.5f);
  EXPECT_FLOAT_EQ(center[0], 0.75f);
  EXPECT_FLOAT_EQ(center[1], 0.25f);

  std::vector<MeshSample> samples{sampleAt({0, 0, 0}), sampleAt({2, 1, -1})};
  const OctreeCube bounds = boundingCube(samples, cube);
  EXPECT_FLOAT_EQ(bounds.center[0], 1.0f);
  EXPECT_FLOAT_EQ(bounds.center[2], -0.5f);
  EXPECT_FLOAT_EQ(bounds.width, 2.000001f);
  // No samples: the previous cube stays.
  EXPECT_FLOAT_EQ(boundingCube({}, cube).width, 1.0f);
}

TEST(SignedDistanceGrid, SampleRangesOfCells) {
  OctreeCube cube;
  cube.center = {0.5f, 0.5f, 0.5f};
  std::vector<MeshSample> samples{sampleAt({0.9f, 0.9f, 0.9f}), sampleAt({0.1f, 0.1f, 0.1f}),
                                  sampleAt({0.2f, 0.1f, 0.1f}), sampleAt({0.9f, 0.1f, 0.1f})};
  SampleIndex index;
  index.build(cube, samples);
  EXPECT_EQ(index.range({0, 0}), (std::pair<std::uint32_t, std::uint32_t>{0, 4}));
  // The low octant holds samples 1 and 2, in code order.
  const std::pair<std::uint32_t, std::uint32_t> low = index.range({0, 1});
  EXPECT_EQ(low.second - low.first, 2u);
  EXPECT_EQ(index.order[low.first], 1u);
  EXPECT_EQ(index.range({morton(1u << 19, 1u << 19, 1u << 19), 1}).second, 4u);
  const auto empty = index.range({morton(0, 1u << 19, 0), 1});
  EXPECT_EQ(empty.first, empty.second);
}

class SignedDistanceOctreeTest : public testing::Test {
 protected:
  SignedDistanceOctreeTest() : octree(parameters) { parameters.meshResolution = 0.05f; }

  odometry::SlamParameters parameters;
  SignedDistanceOctree octree;
};

TEST_F(SignedDistanceOctreeTest, SubdividesDenseCellsAndBalancesInsideTheCube) {
  std::vector<MeshSample> samples = planeSamples(0.0f, 0.5f, 0.01f);
  samples.push_back(sampleAt({0, 0, 0.5f}));
  samples.push_back(sampleAt({0, 0, -0.5f}));
  const OctreeCube cube = boundingCube(samples, {});
  const int depth = octree.build(cube, samples);
  // Half width 1/2^(d+1) >= 0.05 while subdividing: depth 4 cells (width 1/16) are leaves.
  EXPECT_EQ(depth, 4);
  for (const auto& [key, node] : octree.nodes()) {
    const std::array<std::uint32_t, 3> grid = mortonDecode(key.code);
    for (std::uint32_t g : grid) EXPECT_LT(g, 1u << kGridDepth);  // never outside the cube
    if (node.expand) {
      // Every subdivided cell has all of its children.
      const std::uint32_t half = 1u << (kGridDepth - key.depth - 1);
      for (int c = 0; c < 8; ++c) {
        const NodeKey child{morton(grid[0] + ((c & 1) ? half : 0), grid[1] + ((c & 2) ? half : 0),
                                   grid[2] + ((c & 4) ? half : 0)),
                            key.depth + 1};
        EXPECT_TRUE(octree.nodes().contains(child));
      }
    }
    // Empty cells hold half their width with the tiny weight; cells with samples start at 1.
    if (node.begin == node.end) {
      EXPECT_FLOAT_EQ(node.value, octree.cellWidth(key.depth) / 2);
      EXPECT_TRUE(node.sparse);
    } else {
      EXPECT_EQ(node.value, 1.0f);
    }
    EXPECT_EQ(node.weight, 0.000001f);
  }
  // Every leaf of the finest level has its 26 same-depth neighbours inside the cube.
  const NodeKey center = octree.cellAt({0.01f, 0.01f, 0.0f}, depth);
  ASSERT_TRUE(octree.nodes().contains(center));
  for (const NodeKey& key : octree.adjacentCells(morton(1u << 19, 1u << 19, 1u << 19), 4)) {
    EXPECT_TRUE(octree.nodes().contains(key));
  }
}

TEST_F(SignedDistanceOctreeTest, CellsStopAtTheMesherDepth) {
  parameters.meshResolution = 1e-9f;
  parameters.meshSplitPoints = 2;
  parameters.meshMinNodePoints = 1;
  // Two clusters far apart relative to their spread: the cube is wide, the clusters dense.
  std::vector<MeshSample> samples;
  for (int i = 0; i < 20; ++i) samples.push_back(sampleAt({1e-5f * i, 0, 0}));
  samples.push_back(sampleAt({1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(octree.build(boundingCube(samples, {}), samples), kMaxCellDepth);
}

TEST_F(SignedDistanceOctreeTest, CornerValuesAndSplats) {
  const std::vector<MeshSample> samples = planeSamples(0.0f, 0.5f, 0.01f);
  OctreeCube cube;
  cube.width = 2.0f;
  octree.build(cube, samples);

  // A corner no existing cell touches.
  EXPECT_FLOAT_EQ(octree.cornerValue(morton(0, 0, 0), 10), 0.5f);

  // Splat into the deepest cell: truncated at meshTruncation cell widths, weighted mean.
  const Vec3 inside{0.01f, 0.01f, 0.01f};
  const NodeKey cell = octree.deepestCell(inside);
  ASSERT_GE(cell.depth, 1);
  const float width = octree.cellWidth(cell.depth);
  octree.splat(inside, 10.0f, 1.0f);
  EXPECT_NEAR(octree.nodes().at(cell).value, width * 1.3f, 1e-5f);
  octree.splat(inside, -width * 0.5f, 3.0f);
  EXPECT_NEAR(octree.nodes().at(cell).value, (width * 1.3f - 1.5f * width) / 4.000001f, 1e-5f);
  EXPECT_NEAR(octree.nodes().at(cell).weight, 4.000001f, 1e-5f);

  // With two or more non-sparse cells at a corner: the sample-weighted plane distance, negative
  // behind the surface (where the normals point).
  const std::int64_t onPlane = octree.nearestCorner({0.2f, 0.2f, 0.0f}, cell.depth);
  EXPECT_NEAR(octree.cornerValue(onPlane, cell.depth), 0.0f, 1e-6f);
  const std::int64_t behind = octree.nearestCorner({0.2f, 0.2f, width}, cell.depth);
  EXPECT_NEAR(octree.cornerValue(behind, cell.depth), -width, 1e-5f);
}

TEST_F(SignedDistanceOctreeTest, OneDenseCellGivesTheMeanValue) {
  // A tight cluster inside one cell: the corner next to it has one non-sparse cell.
  std::vector<MeshSample> samples;
  for (int i = 0; i < 20; ++i) samples.push_back(sampleAt({0.3f + 0.001f * i, 0.3f, 0.3f}));
  samples.push_back(sampleAt({0, 0, 0}));
  samples.push_back(sampleAt({1, 1, 1}));
  parameters.meshSplitPoints = 1000;  // only the root
  octree.build(boundingCube(samples, {}), samples);
  // Corners of the root: only the root is adjacent, and it is not sparse (22 samples).
  const std::int64_t corner = morton(0, 0, 0);
  const NodeRecord& root = octree.nodes().at({0, 0});
  ASSERT_FALSE(root.sparse);
  EXPECT_FLOAT_EQ(octree.cornerValue(corner, 0), root.value / root.weight);
}

TEST_F(SignedDistanceOctreeTest, SurfaceEstimatesFromCellsAndFromLocalFits) {
  const std::vector<MeshSample> samples = planeSamples(0.1f, 0.5f, 0.01f);
  OctreeCube cube;
  cube.width = 2.0f;
  for (bool plane : {true, false}) {
    parameters.meshPlaneDistance = plane;
    octree.build(cube, samples);
    Vec3 normal, position;
    ASSERT_TRUE(octree.estimateSurface({0.05f, -0.03f, 0.12f}, normal, position)) << plane;
    // Normals point back towards the cameras (against the sample normals).
    EXPECT_NEAR(normal[2], -1.0f, 1e-5f) << plane;
    EXPECT_NEAR(position[2], 0.1f, 1e-5f) << plane;
    Vec3 fitted, fittedNormal;
    ASSERT_TRUE(octree.fitLocalSurface({0.05f, -0.03f, 0.12f}, fitted, fittedNormal, 0.1f));
    EXPECT_NEAR(fitted[2], 0.1f, 1e-5f);
    EXPECT_NEAR(fittedNormal[2], 1.0f, 1e-5f);
  }
  // Too few samples for the fit.
  parameters.meshFitNeighbours = 100000;
  Vec3 fitted, fittedNormal;
  EXPECT_FALSE(octree.fitLocalSurface({0.0f, 0.0f, 0.1f}, fitted, fittedNormal, 0.1f));
}

TEST(SampleSplatting, FreeSpaceAndBehindSamples) {
  odometry::SlamParameters parameters;
  MeshSample sample = sampleAt({0, 0, 2}, {0, 0, 1});
  sample.distance = 2.0f;
  struct Splat {
    Vec3 point;
    float distance;
    float weight;
  };
  std::vector<Splat> splats;
  std::mt19937 random(0);
  const auto record = [&](const Vec3& p, float d, float w) { splats.push_back({p, d, w}); };
  splatSample(sample, 0.1f, parameters, random, record);
  ASSERT_EQ(splats.size(), 1u + 5u + 2u);
  EXPECT_EQ(splats[0].distance, 0.0f);
  EXPECT_FLOAT_EQ(splats[0].weight, 0.5f);
  // 2 %, 8 %, 18 %, 32 % and 50 % of the way to the camera.
  const float fractions[] = {0.02f, 0.08f, 0.18f, 0.32f, 0.5f};
  for (int j = 0; j < 5; ++j) {
    EXPECT_NEAR(splats[1 + j].distance, fractions[j] * 2.0f, 1e-6f);
    EXPECT_NEAR(splats[1 + j].point[2], 2.0f - fractions[j] * 2.0f, 1e-6f);
    EXPECT_FLOAT_EQ(splats[1 + j].weight, 0.1f);
  }
  // 0.325 and 1.3 cell widths behind, along the normal.
  EXPECT_NEAR(splats[6].distance, -0.0325f, 1e-6f);
  EXPECT_NEAR(splats[7].point[2], 2.13f, 1e-6f);
  EXPECT_FLOAT_EQ(splats[7].weight, 0.25f);

  // In the root only: just the sample.
  splats.clear();
  splatSample(sample, 0.0f, parameters, random, record);
  EXPECT_EQ(splats.size(), 1u);

  // Random spacing draws from the generator, which keeps its state between calls.
  parameters.meshRandomSampleSpacing = true;
  std::vector<float> first, second;
  splats.clear();
  splatSample(sample, 0.1f, parameters, random, record);
  for (const Splat& s : splats) first.push_back(s.distance);
  splats.clear();
  splatSample(sample, 0.1f, parameters, random, record);
  for (const Splat& s : splats) second.push_back(s.distance);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace mapping
