// The checkerboard target on real images against OpenCV's finder and refinement run directly.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/shared_data.h"
#include "tests/wrappers/calibration/targets/target_images.h"
#include "wrappers/calibration/targets/calibration_pattern.h"

namespace {

struct NamedImage {
  std::string name;
  cv::Mat grey;
};

// The left and right images of the 13 real chessboard pairs, in grey (empty where unreadable).
std::vector<NamedImage> chessboardImages() {
  std::vector<NamedImage> images;
  for (const char* side : {"left", "right"}) {
    for (int number : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14}) {
      char name[32];
      std::snprintf(name, sizeof(name), "%s%02d.jpg", side, number);
      images.push_back(
          {name, cv::imread(test_support::sharedDataPath("chessboard-stereo-640x480/") + name,
                            cv::IMREAD_GRAYSCALE)});
    }
  }
  return images;
}

TEST(RealCheckerboard, AgreesWithOpenCvOnEveryImage) {
  QUORLIS_REQUIRE_SHARED_DATA("chessboard-stereo-640x480");
  rigcal::CalibrationPattern pattern(R"({"kind": "checkerboard", "targetCols": 9,
      "targetRows": 6, "rowSpacingMeters": 0.025, "colSpacingMeters": 0.025})");
  const auto target = rigcal::makeCalibrationPattern(pattern);
  int images = 0;
  for (const NamedImage& image : chessboardImages()) {
    SCOPED_TRACE(image.name);
    const cv::Mat& grey = image.grey;
    ASSERT_FALSE(grey.empty());
    ++images;

    std::vector<cv::Point2f> expected;
    ASSERT_TRUE(
        cv::findChessboardCorners(grey, cv::Size(9, 6), expected,
                                  cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE));
    // Half of the closest horizontal neighbours' distance, capped at 15 pixels.
    double closest = 15.0;
    for (std::size_t k = 1; k < expected.size(); ++k) {
      if (k % 9 != 0) closest = std::min(closest, double(cv::norm(expected[k] - expected[k - 1])));
    }
    const int half = static_cast<int>(closest * 0.5 + 0.5);
    cv::cornerSubPix(grey, expected, cv::Size(half, half), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.1));

    rigcal::CalibCornerData good, bad;
    target->detectCorners(test_support::datasetImage(grey), good, bad, 0, 0);
    ASSERT_EQ(good.corners.size(), 54u);
    EXPECT_TRUE(bad.corners.empty());
    for (std::size_t k = 0; k < 54; ++k) {
      EXPECT_EQ(good.corner_ids[k], static_cast<int>(k));
      EXPECT_NEAR(good.corners[k].x(), expected[k].x, 1e-6);
      EXPECT_NEAR(good.corners[k].y(), expected[k].y, 1e-6);
    }
  }
  EXPECT_EQ(images, 26);
}

// The finder also finds a smaller grid inside the board, a column or two short, in most images;
// which of the board's corners it takes differs from image to image. Such a grid is set aside
// whole, as rejected corners with the pattern's ids, and none is accepted.
TEST(RealCheckerboard, AGridSmallerThanTheBoardIsSetAsideWhole) {
  QUORLIS_REQUIRE_SHARED_DATA("chessboard-stereo-640x480");
  struct Case {
    int columns, rows;
  };
  for (const Case c : {Case{8, 6}, Case{7, 6}}) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    rigcal::CalibrationPattern pattern(
        "{\"kind\": \"checkerboard\", \"targetCols\": " + std::to_string(c.columns) +
        ", \"targetRows\": " + std::to_string(c.rows) +
        ", \"rowSpacingMeters\": 0.025, \"colSpacingMeters\": 0.025}");
    const auto target = rigcal::makeCalibrationPattern(pattern);
    const std::size_t corners = static_cast<std::size_t>(c.columns * c.rows);
    int found = 0;
    for (const NamedImage& image : chessboardImages()) {
      SCOPED_TRACE(image.name);
      ASSERT_FALSE(image.grey.empty());
      rigcal::CalibCornerData good, bad;
      target->detectCorners(test_support::datasetImage(image.grey), good, bad, 0, 0);
      EXPECT_TRUE(good.corners.empty());
      if (bad.corners.empty()) continue;
      ++found;
      ASSERT_EQ(bad.corners.size(), corners);
      for (std::size_t k = 0; k < corners; ++k) EXPECT_EQ(bad.corner_ids[k], static_cast<int>(k));
    }
    // The finder takes the smaller grid in 24 (8 x 6) and 21 (7 x 6) of the 26 images.
    EXPECT_GE(found, 20);
  }
}

}  // namespace
