// What euroc_demo writes besides the trajectory: the map points as a PLY file, which must read back
// as the very points, and the picture from above, which must show both paths in their colours
// where they lie, the map points under them, and name in its legend only what the scene has.

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "demo/point_cloud_ply.h"
#include "demo/top_view.h"
#include "tests/support/temporary_directory.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The vertices of a PLY file as euroc_demo writes it; fails the test on any other layout.
std::vector<Eigen::Vector3f> readPly(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  const char* header[] = {"ply",
                          "format ascii 1.0",
                          nullptr,
                          "property float x",
                          "property float y",
                          "property float z",
                          "end_header"};
  std::size_t count = 0;
  for (const char* expected : header) {
    EXPECT_TRUE(std::getline(in, line)) << "header cut short";
    if (expected != nullptr) {
      EXPECT_EQ(line, expected);
    } else {
      EXPECT_EQ(line.rfind("element vertex ", 0), 0u) << line;
      count = std::stoul(line.substr(std::string("element vertex ").size()));
    }
  }
  std::vector<Eigen::Vector3f> points;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string x, y, z, extra;
    EXPECT_TRUE(fields >> x >> y >> z) << "row " << points.size() << ": " << line;
    EXPECT_FALSE(fields >> extra) << "row " << points.size() << ": " << line;
    points.emplace_back(std::strtof(x.c_str(), nullptr), std::strtof(y.c_str(), nullptr),
                        std::strtof(z.c_str(), nullptr));
  }
  EXPECT_EQ(points.size(), count) << "rows against the header's vertex count";
  return points;
}

TEST(PointCloudPlyTest, ReadsBackAsTheFloatsOfThePoints) {
  std::vector<Eigen::Vector3d> many;
  for (int i = 0; i < 1000; ++i) {
    many.emplace_back(std::sin(0.37 * i) * 17.3, std::cos(1.1 * i) * 0.0042, -3.0 + 1e-3 * i);
  }
  const struct {
    const char* what;
    std::vector<Eigen::Vector3d> points;
  } cases[] = {
      {"no points", {}},
      {"the origin", {Eigen::Vector3d::Zero()}},
      {"hard values",
       {{-15.3876705, 7.19772053, -2.36662912},
        {1e-7, -3.5e4, 1.0 / 3.0},
        {123456.789, -0.000123, -0.0},
        {0.1, 0.2, 0.30000000000000004}}},
      {"a thousand points", many},
  };
  for (const auto& c : cases) {
    test_support::TemporaryDirectory folder;
    const std::string path = folder / "points.ply";
    demo::writePointsPly(path, c.points);
    const std::vector<Eigen::Vector3f> read = readPly(path);
    ASSERT_EQ(read.size(), c.points.size()) << c.what;
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i], c.points[i].cast<float>()) << c.what << ", point " << i;
    }
  }
}

TEST(PointCloudPlyTest, RefusesAPlaceItCannotWriteNamingIt) {
  test_support::TemporaryDirectory folder;
  const std::string path = folder / "missing-folder/points.ply";
  try {
    demo::writePointsPly(path, {Eigen::Vector3d::Zero()});
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

// A hand-carried loop: a circle of 0.2 m radius about (4, -2) at 1 m height, and its estimate
// 3 cm off in x; map points on a 7 m x 5 m grid around the loop (walls and floor seen from it),
// and two far outliers.
demo::TopViewScene loopScene() {
  demo::TopViewScene scene;
  demo::Path truth;
  for (int i = 0; i <= 120; ++i) {
    const double angle = 2 * kPi * i / 120;
    const Eigen::Vector3d p(4 + 0.2 * std::cos(angle), -2 + 0.2 * std::sin(angle), 1);
    truth.push_back(p);
    scene.estimatedPath.push_back(p + Eigen::Vector3d(0.03, 0, 0));
  }
  scene.truePath.push_back(truth);
  for (double x = 0.5; x <= 7.5; x += 0.5) {
    for (double y = -4.5; y <= 0.5; y += 0.5) scene.mapPoints.emplace_back(x, y, 0.2 * x);
  }
  scene.mapPoints.emplace_back(150, 80, 0);
  scene.mapPoints.emplace_back(-200, 10, 3);
  return scene;
}

bool inside(const cv::Rect& area, const cv::Point2d& pixel) {
  return pixel.x >= area.x && pixel.y >= area.y && pixel.x < area.x + area.width &&
         pixel.y < area.y + area.height;
}

// Whether a pixel of exactly this colour lies within `radius` pixels of `pixel`.
bool colourNear(const cv::Mat& image, const cv::Point2d& pixel, const cv::Vec3b& colour,
                int radius) {
  const int column = static_cast<int>(std::lround(pixel.x));
  const int row = static_cast<int>(std::lround(pixel.y));
  for (int r = row - radius; r <= row + radius; ++r) {
    for (int c = column - radius; c <= column + radius; ++c) {
      if (r < 0 || c < 0 || r >= image.rows || c >= image.cols) continue;
      if (image.at<cv::Vec3b>(r, c) == colour) return true;
    }
  }
  return false;
}

std::size_t pixelsOf(const cv::Mat& image, const cv::Vec3b& colour) {
  std::size_t count = 0;
  for (int r = 0; r < image.rows; ++r) {
    for (int c = 0; c < image.cols; ++c) count += image.at<cv::Vec3b>(r, c) == colour;
  }
  return count;
}

// The map panel holds both paths and the bulk of the map points, not the outliers; the path panel
// holds the paths whole and as large as its margins let them be.
TEST(TopViewTest, PanelsHoldWhatTheyShow) {
  const demo::TopViewScene scene = loopScene();
  const demo::TopView view = demo::drawTopView(scene);
  ASSERT_EQ(view.image.size(), cv::Size(2 * demo::kTopViewPanelSize, demo::kTopViewPanelSize));
  EXPECT_EQ(view.map.area, cv::Rect(0, 0, demo::kTopViewPanelSize, demo::kTopViewPanelSize));
  EXPECT_EQ(view.paths.area,
            cv::Rect(demo::kTopViewPanelSize, 0, demo::kTopViewPanelSize, demo::kTopViewPanelSize));
  for (const auto* path : {&scene.truePath.front(), &scene.estimatedPath}) {
    for (const Eigen::Vector3d& p : *path) {
      EXPECT_TRUE(inside(view.map.area, view.map.pixelOf(p))) << p.transpose();
      EXPECT_TRUE(inside(view.paths.area, view.paths.pixelOf(p))) << p.transpose();
    }
  }
  // The grid's points from 1.5 to 6.5 m in x and -3.5 to -0.5 m in y lie within its 10th and
  // 90th percentiles.
  for (const Eigen::Vector3d& corner :
       {Eigen::Vector3d(1.5, -3.5, 0), Eigen::Vector3d(6.5, -0.5, 0)}) {
    EXPECT_TRUE(inside(view.map.area, view.map.pixelOf(corner))) << corner.transpose();
  }
  EXPECT_FALSE(inside(view.map.area, view.map.pixelOf(scene.mapPoints.back())));
  // The paths span 0.43 m in x: the path panel shows them at least five times as large as the
  // map panel, across at least four fifths of its width.
  EXPECT_LT(view.paths.metresPerPixel * 5, view.map.metresPerPixel);
  const double pathPixels = 0.43 / view.paths.metresPerPixel;
  EXPECT_GT(pathPixels, 0.8 * demo::kTopViewPanelSize);
  EXPECT_LT(pathPixels, demo::kTopViewPanelSize);
  // Seen from above: x grows to the right, y upwards; the path panel is centred on the paths.
  for (const demo::TopViewFrame* frame : {&view.map, &view.paths}) {
    EXPECT_GT(frame->pixelOf({4.1, -2, 0}).x, frame->pixelOf({3.9, -2, 0}).x);
    EXPECT_LT(frame->pixelOf({4, -1.9, 0}).y, frame->pixelOf({4, -2.1, 0}).y);
  }
  const cv::Point2d centre = view.paths.pixelOf({4.015, -2, 0});
  EXPECT_NEAR(centre.x, 1.5 * demo::kTopViewPanelSize, 1e-6);
  EXPECT_NEAR(centre.y, 0.5 * demo::kTopViewPanelSize, 1e-6);
  // The low and high corners are those of the panel's area.
  const cv::Point2d low =
      view.paths.pixelOf({view.paths.lowCorner().x(), view.paths.lowCorner().y(), 0});
  EXPECT_NEAR(low.x, view.paths.area.x, 1e-9);
  EXPECT_NEAR(low.y, view.paths.area.y + view.paths.area.height, 1e-9);
}

// Where each path lies, the picture has its colour; the estimate, drawn last, covers the truth
// where they meet, so the truth is looked for where the estimate is 3 cm away (the path panel).
// The map points are grey dots where they lie in the map panel.
TEST(TopViewTest, PathsAndMapPointsAreDrawnWhereTheyLieInTheirColours) {
  const demo::TopViewScene scene = loopScene();
  const demo::TopView view = demo::drawTopView(scene);
  const demo::Path& truth = scene.truePath.front();
  std::size_t truthSeen = 0, estimateSeen = 0, estimateSeenInMap = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    truthSeen += colourNear(view.image, view.paths.pixelOf(truth[i]), demo::kTruePathColour, 1);
    estimateSeen += colourNear(view.image, view.paths.pixelOf(scene.estimatedPath[i]),
                               demo::kEstimatedPathColour, 1);
    estimateSeenInMap += colourNear(view.image, view.map.pixelOf(scene.estimatedPath[i]),
                                    demo::kEstimatedPathColour, 1);
  }
  // Near the two crossings of the loops the estimate covers the truth.
  EXPECT_GT(truthSeen, truth.size() * 8 / 10);
  EXPECT_EQ(estimateSeen, scene.estimatedPath.size());
  EXPECT_EQ(estimateSeenInMap, scene.estimatedPath.size());
  // Away from the paths and the legend (top left) the grid's points are grey dots.
  std::size_t points = 0, dots = 0;
  for (const Eigen::Vector3d& p : scene.mapPoints) {
    const cv::Point2d pixel = view.map.pixelOf(p);
    if (!inside(view.map.area, pixel) || (p.head<2>() - Eigen::Vector2d(4, -2)).norm() < 0.5 ||
        (pixel.x < 300 && pixel.y < 150)) {
      continue;
    }
    ++points;
    dots += colourNear(view.image, pixel, demo::kMapPointColour, 0);
  }
  EXPECT_GT(points, 50u);
  EXPECT_EQ(dots, points);
}

// A track in pieces is drawn piece by piece, never across its gap.
TEST(TopViewTest, TruePathIsNotDrawnAcrossItsGaps) {
  demo::TopViewScene scene;
  scene.truePath = {{{0, 0, 0}, {0.5, 0, 0}, {1, 0, 0}}, {{2, 0, 0}, {2.5, 0, 0}, {3, 0, 0}}};
  scene.estimatedPath = {{0, 0.5, 0}, {3, 0.5, 0}};
  const demo::TopView view = demo::drawTopView(scene);
  for (const double x : {0.25, 0.75, 2.25, 2.75}) {
    EXPECT_TRUE(colourNear(view.image, view.paths.pixelOf({x, 0, 0}), demo::kTruePathColour, 1))
        << x;
  }
  for (const double x : {1.25, 1.5, 1.75}) {
    EXPECT_FALSE(colourNear(view.image, view.paths.pixelOf({x, 0, 0}), demo::kTruePathColour, 3))
        << x;
  }
}

// A scene without ground truth has no pixel of the true path's colour, not even in the legend;
// with it, the legend shows that colour too. Without an estimated path there is nothing to draw.
TEST(TopViewTest, LegendNamesOnlyWhatTheSceneHas) {
  demo::TopViewScene withoutTruth = loopScene();
  withoutTruth.truePath.clear();
  const demo::TopView view = demo::drawTopView(withoutTruth);
  EXPECT_EQ(pixelsOf(view.image, demo::kTruePathColour), 0u);
  EXPECT_GT(pixelsOf(view.image, demo::kEstimatedPathColour), 0u);
  EXPECT_EQ(view.caption.find("true path"), std::string::npos) << view.caption;

  // The legend's swatches: the true path's colour within its box, where no path lies.
  const demo::TopView full = demo::drawTopView(loopScene());
  EXPECT_GT(pixelsOf(full.image(cv::Rect(0, 0, 300, 150)), demo::kTruePathColour), 20u);
  EXPECT_NE(full.caption.find("true path blue"), std::string::npos) << full.caption;

  demo::TopViewScene withoutEstimate = loopScene();
  withoutEstimate.estimatedPath.clear();
  EXPECT_THROW(demo::drawTopView(withoutEstimate), std::invalid_argument);
}

// The truth at the compared moments is the aligned estimate less its residual, moment for
// moment: the true path starts where the truth was at the estimate's first moment (so the two
// start rings mark one moment, a residual apart), and breaks only where moments lie more than
// the longest step apart.
TEST(TopViewTest, TruthAtMomentsStartsWithTheEstimate) {
  constexpr double kLongestStep = 0.25;
  const struct {
    const char* what;
    std::vector<double> times;
    std::vector<std::size_t> pieceSizes;
  } cases[] = {
      {"even steps", {0.0, 0.125, 0.25, 0.375}, {4}},
      {"a step of exactly the longest", {0.0, 0.125, 0.375, 0.5}, {4}},
      {"a gap", {0.0, 0.125, 0.5, 0.625, 0.75}, {2, 3}},
      {"two gaps", {1.0, 1.5, 1.625, 2.0}, {1, 2, 1}},
  };
  for (const auto& c : cases) {
    demo::Path estimate;
    std::vector<Eigen::Vector3d> residuals;
    for (const double t : c.times) {
      estimate.emplace_back(t, 2 * t, 1);
      residuals.emplace_back(0.003 * std::sin(10 * t), -0.002, 0.001 * t);
    }
    const std::vector<demo::Path> truth =
        demo::truthAtMoments(c.times, estimate, residuals, kLongestStep);
    ASSERT_EQ(truth.size(), c.pieceSizes.size()) << c.what;
    std::size_t i = 0;
    for (std::size_t piece = 0; piece < truth.size(); ++piece) {
      ASSERT_EQ(truth[piece].size(), c.pieceSizes[piece]) << c.what << ", piece " << piece;
      for (const Eigen::Vector3d& p : truth[piece]) {
        EXPECT_EQ(p, estimate[i] - residuals[i]) << c.what << ", moment " << i;
        ++i;
      }
    }
  }
  EXPECT_TRUE(demo::truthAtMoments({}, {}, {}, kLongestStep).empty());
  EXPECT_THROW(
      demo::truthAtMoments({0.0, 0.125}, {{0, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}, kLongestStep),
      std::invalid_argument);
  EXPECT_THROW(demo::truthAtMoments({0.0}, {{0, 0, 0}}, {}, kLongestStep), std::invalid_argument);
}

TEST(TopViewTest, PngReadsBackAsThePicture) {
  const demo::TopView view = demo::drawTopView(loopScene());
  test_support::TemporaryDirectory folder;
  demo::writePng(folder / "top_view.png", view.image);
  const cv::Mat read = cv::imread(folder / "top_view.png", cv::IMREAD_COLOR);
  ASSERT_EQ(read.size(), view.image.size());
  EXPECT_EQ(cv::norm(read, view.image, cv::NORM_INF), 0.0);

  const std::string missing = folder / "missing-folder/top_view.png";
  try {
    demo::writePng(missing, view.image);
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(missing), std::string::npos) << error.what();
  }
}

}  // namespace
