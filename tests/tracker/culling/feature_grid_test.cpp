#include "tracker/culling/feature_grid.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tracker::FeatureGrid;

std::vector<std::size_t> neighbours(const FeatureGrid& grid, float x, float y) {
  std::vector<std::size_t> out = {999};  // replaced, not appended to
  grid.collectNeighbours(out, x, y);
  return out;
}

TEST(FeatureGrid, SizesCellsFromTheShortSide) {
  struct Case {
    int width;
    int height;
    float factor;
    std::size_t cells;
    std::size_t lastVertex;  // vertex index of the bottom-right corner
  };
  const Case cases[] = {
      {640, 480, 0.1f, 14 * 11, 14 + 11 * 15},   // cell side 48
      {640, 480, 0.01f, 20 * 20, 20 + 20 * 21},  // both counts capped
      {1, 1, 0.3f, 4 * 4, 4 + 4 * 5},            // the unit square of normalised coordinates
      {480, 640, 0.5f, 3 * 3, 3 + 3 * 4},        // side 240: an exact multiple still adds a cell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " factor " << c.factor);
    FeatureGrid grid;
    grid.reset(c.width, c.height, c.factor);
    EXPECT_EQ(grid.cellCount(), c.cells);
    EXPECT_EQ(grid.vertexIndex(static_cast<float>(c.width), static_cast<float>(c.height)),
              c.lastVertex);
    EXPECT_EQ(grid.idCount(), 0u);
  }
}

TEST(FeatureGrid, FilesIdsRowByRow) {
  FeatureGrid grid;
  grid.reset(640, 480, 0.1f);
  EXPECT_EQ(grid.insert(7, 639.9f, 479.9f), 153u);  // the last of 14 x 11 cells
  EXPECT_EQ(grid.insert(8, 0.0f, 0.0f), 0u);
  EXPECT_EQ(grid.insert(9, 50.0f, 0.0f), 1u);    // second column
  EXPECT_EQ(grid.insert(10, 0.0f, 50.0f), 14u);  // second row
  EXPECT_EQ(grid.cellIndex(100.0f, 100.0f), 2u + 2u * 14u);
  grid.flatten();
  EXPECT_EQ(grid.idCount(), 4u);
}

TEST(FeatureGrid, NeighboursAreTheFourCellsAroundTheNearestVertex) {
  FeatureGrid grid;
  grid.reset(640, 480, 0.1f);  // cells of 640 / 14 x 480 / 11 pixels
  const float cw = 640.0f / 14.0f;
  const float ch = 480.0f / 11.0f;
  // Two ids per cell, id = 2 x cell and 2 x cell + 1, inserted in reverse cell order.
  for (int cell = 153; cell >= 0; --cell) {
    const float x = (static_cast<float>(cell % 14) + 0.5f) * cw;
    const float y = (static_cast<float>(cell / 14) + 0.5f) * ch;
    grid.insert(2 * cell, x, y);
    grid.insert(2 * cell + 1, x, y);
  }
  grid.flatten();

  // Near the origin only cell 0 exists around vertex (0, 0).
  EXPECT_EQ(neighbours(grid, 0.0f, 0.0f), (std::vector<std::size_t>{0, 1}));
  // Just right of and below the corner of cells 15/16/29/30: the block top-left, bottom-left,
  // top-right, bottom-right, each cell in insertion order.
  EXPECT_EQ(neighbours(grid, 2.1f * cw, 2.1f * ch),
            (std::vector<std::size_t>{30, 31, 58, 59, 32, 33, 60, 61}));
  // The far corner: only the last cell.
  EXPECT_EQ(neighbours(grid, 639.0f, 479.0f), (std::vector<std::size_t>{306, 307}));
}

TEST(FeatureGrid, HalfwayBetweenVerticesGoesRightAndDown) {
  FeatureGrid grid;
  grid.reset(256, 256, 0.13f);  // 8 x 8 cells of 32 pixels: exact float positions
  ASSERT_EQ(grid.cellCount(), 64u);
  const std::size_t vertex22 = 2 + 2 * 9;
  EXPECT_EQ(grid.vertexIndex(48.0f, 48.0f), vertex22);
  EXPECT_EQ(grid.vertexIndex(64.0f, 79.9f), vertex22);
  EXPECT_EQ(grid.vertexIndex(47.9f, 48.0f), vertex22 - 1);
  EXPECT_EQ(grid.vertexIndex(48.0f, 47.9f), vertex22 - 9);
}

TEST(FeatureGrid, NeighboursContainEveryIdWithinHalfACell) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> x(0.0f, 639.99f);
  std::uniform_real_distribution<float> y(0.0f, 479.99f);
  FeatureGrid grid;
  grid.reset(640, 480, 0.1f);
  std::vector<std::array<float, 2>> points;
  for (std::size_t id = 0; id < 2000; ++id) {
    points.push_back({x(rng), y(rng)});
    grid.insert(id, points.back()[0], points.back()[1]);
  }
  grid.flatten();
  const float halfX = 640.0f / 14.0f / 2.0f;
  const float halfY = 480.0f / 11.0f / 2.0f;
  std::vector<std::size_t> out;
  for (int query = 0; query < 300; ++query) {
    const float qx = x(rng);
    const float qy = y(rng);
    grid.collectNeighbours(out, qx, qy);
    for (std::size_t id = 0; id < points.size(); ++id) {
      if (std::abs(points[id][0] - qx) < halfX && std::abs(points[id][1] - qy) < halfY) {
        ASSERT_NE(std::find(out.begin(), out.end(), id), out.end())
            << "id " << id << " near query " << qx << ", " << qy;
      }
    }
  }
}

TEST(FeatureGrid, ClampsPositionsOutsideTheAreaIntoTheEdgeCells) {
  FeatureGrid grid;
  grid.reset(640, 480, 0.1f);
  // Beyond the right edge stays in the row's last cell instead of wrapping into the next row.
  EXPECT_EQ(grid.insert(1, 640.0f, 10.0f), 13u);
  EXPECT_EQ(grid.insert(2, 5000.0f, 100.0f), 13u + 2u * 14u);
  // Beyond the bottom edge (a larger second camera) stays in the last row.
  EXPECT_EQ(grid.insert(3, 10.0f, 480.0f), 140u);
  EXPECT_EQ(grid.insert(4, 1279.0f, 959.0f), 153u);
  // Before the left and top edges.
  EXPECT_EQ(grid.insert(5, -100.0f, 100.0f), 2u * 14u);
  EXPECT_EQ(grid.insert(6, 100.0f, -1.0f), 2u);
  EXPECT_EQ(grid.insert(7, NAN, NAN), 0u);
  grid.flatten();
  EXPECT_EQ(grid.idCount(), 7u);
  // Queries outside land on the edge vertices.
  EXPECT_EQ(neighbours(grid, 2000.0f, 2000.0f), (std::vector<std::size_t>{4}));
  EXPECT_EQ(neighbours(grid, -50.0f, -50.0f), (std::vector<std::size_t>{7}));
  EXPECT_EQ(grid.vertexIndex(1e9f, 0.0f), 14u);
}

TEST(FeatureGrid, QueriesSeeTheLastFlatten) {
  FeatureGrid grid;
  grid.reset(640, 480, 0.1f);
  grid.insert(1, 10.0f, 10.0f);
  grid.flatten();
  grid.insert(2, 11.0f, 11.0f);
  EXPECT_EQ(neighbours(grid, 10.0f, 10.0f), (std::vector<std::size_t>{1}));
  grid.flatten();
  EXPECT_EQ(neighbours(grid, 10.0f, 10.0f), (std::vector<std::size_t>{1, 2}));

  // A reset to the same area empties every cell and keeps the layout.
  grid.reset(640, 480, 0.1f);
  EXPECT_EQ(grid.idCount(), 0u);
  EXPECT_TRUE(neighbours(grid, 10.0f, 10.0f).empty());
  grid.insert(3, 300.0f, 200.0f);
  grid.flatten();
  EXPECT_TRUE(neighbours(grid, 10.0f, 10.0f).empty());
  EXPECT_EQ(neighbours(grid, 300.0f, 200.0f), (std::vector<std::size_t>{3}));

  // A different area rebuilds the layout.
  grid.reset(100, 100, 0.5f);
  EXPECT_EQ(grid.cellCount(), 9u);
  grid.insert(4, 99.0f, 99.0f);
  grid.flatten();
  EXPECT_EQ(neighbours(grid, 99.0f, 99.0f), (std::vector<std::size_t>{4}));
}

TEST(FeatureGrid, RefusesAnEmptyAreaOrCellFactor) {
  FeatureGrid grid;
  EXPECT_THROW(grid.reset(0, 480, 0.1f), std::runtime_error);
  EXPECT_THROW(grid.reset(640, -1, 0.1f), std::runtime_error);
  EXPECT_THROW(grid.reset(640, 480, 0.0f), std::runtime_error);
  EXPECT_THROW(grid.reset(640, 480, NAN), std::runtime_error);
  // Never reset: there is no cell to file into.
  EXPECT_THROW(grid.insert(0, 1.0f, 1.0f), std::out_of_range);
}

}  // namespace
