/*
 * Checks the point index against hand-worked values and a plain scan. A point's coordinates become
 * grid cell numbers, these interleave into one Morton code, and build() keeps the codes in sorted
 * order for the radius queries. Points outside the half-open cube get kOutsideGrid and are not
 * stored, so the scan asks the index for each point's code and skips the same ones.
 */
#include "meshOctree/internal/point_index.h"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace meshOctree {
namespace {

template <typename T>
size_t bruteForceCount(const std::vector<std::array<T, 3>>& points, const PointIndex<T>& index,
                       const std::array<T, 3>& q, T r) {
  size_t n = 0;
  for (const auto& p : points) {
    if (index.code(p) == kOutsideGrid) continue;
    const T dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    if ((dx * dx + dy * dy) + dz * dz < r * r) ++n;
  }
  return n;
}

TEST(PointIndex, MortonCodesInterleaveTheAxes) {
  EXPECT_EQ(mortonCode(1, 0, 0), 1u);
  EXPECT_EQ(mortonCode(0, 1, 0), 2u);
  EXPECT_EQ(mortonCode(0, 0, 1), 4u);
  // Binary 11 in x goes to bits 0 and 3: 1 + 8 = 9.
  EXPECT_EQ(mortonCode(3, 0, 0), 9u);
  // The largest 21-bit coordinate; three of them fill 63 bits.
  const std::uint32_t all = (1u << 21) - 1;
  EXPECT_EQ(mortonCode(all, 0, 0), 0x1249249249249249ULL);
  EXPECT_EQ(mortonCode(0, all, 0), 0x2492492492492492ULL);
  EXPECT_EQ(mortonCode(0, 0, all), 0x4924924924924924ULL);
  EXPECT_EQ(mortonCode(all, all, all), 0x7fffffffffffffffULL);
}

TEST(PointIndex, GridCellsAndTheUpperFace) {
  // Cube [0, 8)^3 with unit cells.
  const PointIndex<double> index({4, 4, 4}, 1.0, 3);
  EXPECT_EQ(index.gridIndex(0.0, 0), 0);
  EXPECT_EQ(index.gridIndex(7.999, 1), 7);
  EXPECT_EQ(index.gridIndex(8.0, 2), 8);  // on the upper face: outside
  // Rounds down, not towards zero, which would put this point in cell 0.
  EXPECT_EQ(index.gridIndex(-0.5, 0), -1);
  EXPECT_EQ(index.gridIndex(1e9, 0), 12);  // clamped to one cube width beyond the centre
  EXPECT_EQ(index.gridIndex(std::numeric_limits<double>::quiet_NaN(), 0), -1);
  EXPECT_EQ(index.code({8.0, 1, 1}), kOutsideGrid);
  EXPECT_EQ(index.code({std::numeric_limits<double>::infinity(), 1, 1}), kOutsideGrid);
  EXPECT_EQ(index.code({1.5, 0.5, 0.5}), mortonCode(1, 0, 0));
}

TEST(PointIndex, RadiusCountsMatchAScan) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> coordinate(-0.1, 1.1);  // some points outside the cube
  std::vector<std::array<double, 3>> points(5000);
  for (auto& p : points) p = {coordinate(random), coordinate(random), coordinate(random)};
  points.push_back({0.5, 0.5, 0.5});
  points.push_back({0.5, 0.5, 0.5});  // equal codes
  PointIndex<double> index({0.5, 0.5, 0.5}, 1.0 / 64, 6);
  index.build(points.data(), points.size());
  EXPECT_TRUE(std::is_sorted(index.codes().begin(), index.codes().end()));
  // Radius 10 covers the whole cube, so the scan counts every point inside the grid.
  EXPECT_EQ(index.codes().size(), bruteForceCount(points, index, {0.5, 0.5, 0.5}, 10.0));

  // Balls as the hint asks for them: centred on a cell of a tree over the cube, as wide as the
  // cell, some reaching beyond the cube.
  for (int trial = 0; trial < 1000; ++trial) {
    const int depth = static_cast<int>(random() % 6);
    const double r = 1.0 / (1 << depth);
    std::array<double, 3> q;
    // At depth 2, r is 0.25 and cell 3 is centred at 0.875, so its ball reaches 1.125, outside the
    // cube.
    for (double& c : q) c = (static_cast<double>(random() % (1u << depth)) + 0.5) * r;
    ASSERT_EQ(index.count(q, r), bruteForceCount(points, index, q, r)) << trial;
    // Each matching point once.
    std::set<const std::array<double, 3>*> seen;
    const auto query = index.radiusQuery(q, r);
    // Compares addresses, so the two equal points count as different ones.
    for (auto it = query.begin(); it != query.end(); ++it) EXPECT_TRUE(seen.insert(&*it).second);
  }
  // A point at exactly r is not counted.
  PointIndex<double> single({0, 0, 0}, 1.0, 2);
  const std::array<double, 3> origin = {0, 0, 0};
  single.build(&origin, 1);
  EXPECT_EQ(single.count({1, 0, 0}, 1.0), 0u);
  EXPECT_EQ(single.count({1, 0, 0}, 1.0000001), 1u);
}

TEST(PointIndex, PointsOutsideTheGridAreLeftOut) {
  // The last point is within range of nothing stored either: 0.5 is on the upper faces, which the
  // cube excludes.
  const std::vector<std::array<float, 3>> outside = {
      {2, 0, 0}, {0, -3, 0}, {std::numeric_limits<float>::quiet_NaN(), 0, 0}, {0.5f, 0.5f, 0.5f}};
  PointIndex<float> index({0, 0, 0}, 0.25f, 2);  // cube [-0.5, 0.5)
  index.build(outside.data(), outside.size());
  EXPECT_TRUE(index.codes().empty());
  EXPECT_EQ(index.count({0, 0, 0}, 10.0f), 0u);
}

}  // namespace
}  // namespace meshOctree
