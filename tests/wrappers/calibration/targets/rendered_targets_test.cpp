// Targets rendered with known poses through several camera models: the detected corners against
// the exact pixels of their ids.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "tests/support/calibration_target_renderer.h"
#include "tests/support/camera_fixtures.h"
#include "tests/wrappers/calibration/rendered_cameras.h"
#include "tests/wrappers/calibration/targets/target_images.h"
#include "wrappers/calibration/targets/april_grid_tag_detector.h"
#include "wrappers/calibration/targets/calibration_pattern.h"

namespace {

using rigcal::CalibCornerData;
using test_support::CalibrationBoard;

using TruePixels = std::vector<std::optional<Eigen::Vector2d>>;

double medianError(const TruePixels& truth, const rigcal::Vec2dList& corners,
                   const std::vector<int>& ids) {
  std::vector<double> errors;
  for (std::size_t k = 0; k < corners.size(); ++k) {
    const auto& expected = truth.at(static_cast<std::size_t>(ids[k]));
    errors.push_back(expected ? (corners[k] - *expected).norm() : 1e9);
  }
  std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
  return errors[errors.size() / 2];
}

// The tags whose detected corners lie, on average, nearer to another tag's true corners than to
// their own (a tag read under another id); corners are grouped by id / cornersPerTag.
int misreadTags(const TruePixels& truth, const CalibCornerData& found, int cornersPerTag) {
  const int tags = static_cast<int>(truth.size()) / cornersPerTag;
  std::vector<Eigen::Vector2d> trueCentres(static_cast<std::size_t>(tags), Eigen::Vector2d::Zero());
  std::vector<bool> complete(static_cast<std::size_t>(tags), true);
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const std::size_t tag = i / static_cast<std::size_t>(cornersPerTag);
    if (!truth[i]) {
      complete[tag] = false;
      continue;
    }
    trueCentres[tag] += *truth[i] / cornersPerTag;
  }
  std::vector<Eigen::Vector2d> sums(static_cast<std::size_t>(tags), Eigen::Vector2d::Zero());
  std::vector<int> counts(static_cast<std::size_t>(tags), 0);
  for (std::size_t k = 0; k < found.corners.size(); ++k) {
    const std::size_t tag = static_cast<std::size_t>(found.corner_ids[k] / cornersPerTag);
    // The tag's centre moved by this corner's offset from its own true pixel.
    const auto& expected = truth.at(static_cast<std::size_t>(found.corner_ids[k]));
    sums[tag] += expected ? Eigen::Vector2d(found.corners[k] - *expected + trueCentres[tag])
                          : Eigen::Vector2d(1e9, 1e9);
    ++counts[tag];
  }
  int misread = 0;
  for (int t = 0; t < tags; ++t) {
    if (counts[t] == 0) continue;
    const Eigen::Vector2d centre = sums[t] / counts[t];
    for (int other = 0; other < tags; ++other) {
      if (other != t && complete[other] &&
          (trueCentres[other] - centre).norm() < (trueCentres[t] - centre).norm()) {
        ++misread;
        break;
      }
    }
  }
  return misread;
}

struct ErrorFigures {
  std::vector<double> errors;
  int images = 0;
  int imagesWithCorners = 0;
  // Images whose grid is read under a wrong numbering; for the AprilGrid, tags whose corners
  // lie nearer to another tag than to their own.
  int wrongIds = 0;
  // Corners more than a pixel from their true pixel.
  int farCorners = 0;
  int rejected = 0;

  double percentile(double p) const {
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
  }
};

// Renders `views` random poses of `board` per camera and compares what `target` finds.
ErrorFigures detectRendered(const std::string& patternJson, const CalibrationBoard& board,
                            const tracker::Camera& camera, int views, double minDistance,
                            double maxDistance, unsigned seed, int gridColumns = 0,
                            int cornersPerTag = 1) {
  rigcal::CalibrationPattern pattern(patternJson);
  const auto target = rigcal::makeCalibrationPattern(pattern);
  std::mt19937 random(seed);
  ErrorFigures figures;
  for (int v = 0; v < views; ++v) {
    const Eigen::Isometry3d boardToWorld =
        test_support::randomBoardPose(random, board, minDistance, maxDistance, 60.0);
    const cv::Mat image = test_support::renderBoard(board, boardToWorld, camera, seed * 1000 + v);
    const auto truth = test_support::boardCornerPixels(
        board, boardToWorld, test_support::View{camera, Eigen::Isometry3d::Identity()});

    CalibCornerData good, bad;
    target->detectCorners(test_support::datasetImage(image), good, bad, 0, 0);
    ++figures.images;
    if (!good.corners.empty()) ++figures.imagesWithCorners;
    figures.rejected += static_cast<int>(bad.corners.size());
    // A checkerboard's ids follow OpenCV's corner order, which may start at any corner of the
    // board: the ids are right when one of the four readings of the grid fits.
    std::vector<int> ids = good.corner_ids;
    if (gridColumns > 0 && !ids.empty()) {
      const int rows = static_cast<int>(truth.size()) / gridColumns;
      double best = medianError(truth, good.corners, ids);
      for (const auto& [flipRows, flipColumns] : {std::pair{true, true}, {true, false}, {false, true}}) {
        std::vector<int> read;
        for (int id : good.corner_ids) {
          const int r = flipRows ? rows - 1 - id / gridColumns : id / gridColumns;
          const int c = flipColumns ? gridColumns - 1 - id % gridColumns : id % gridColumns;
          read.push_back(r * gridColumns + c);
        }
        const double error = medianError(truth, good.corners, read);
        if (error < best) {
          best = error;
          ids = read;
        }
      }
    }
    for (std::size_t k = 0; k < good.corners.size(); ++k) {
      const auto& expected = truth.at(static_cast<std::size_t>(ids[k]));
      const double error = expected ? (good.corners[k] - *expected).norm() : 1e9;
      if (error > 1.0) ++figures.farCorners;
      figures.errors.push_back(error);
    }
    if (cornersPerTag > 1) {
      figures.wrongIds += misreadTags(truth, good, cornersPerTag);
    } else if (!ids.empty() && medianError(truth, good.corners, ids) > 1.0) {
      // The whole grid is read under one numbering.
      ++figures.wrongIds;
    }
  }
  return figures;
}

void report(const std::string& what, const std::string& camera, const ErrorFigures& figures) {
  std::printf("%s on %s: %d/%d images with corners, %zu corners, median %.3f px, 95th %.3f px, "
              "%d rejected, %d beyond 1 px, %d wrong ids\n",
              what.c_str(), camera.c_str(), figures.imagesWithCorners, figures.images,
              figures.errors.size(), figures.errors.empty() ? 0.0 : figures.percentile(0.5),
              figures.errors.empty() ? 0.0 : figures.percentile(0.95), figures.rejected,
              figures.farCorners, figures.wrongIds);
}

class RenderedTargets : public testing::TestWithParam<int> {
 protected:
  const test_support::RenderedCamera& camera() const {
    static const std::vector<test_support::RenderedCamera> cameras =
        test_support::renderedCameras();
    return cameras.at(static_cast<std::size_t>(GetParam()));
  }
};

constexpr int kViews = 30;

TEST_P(RenderedTargets, AprilGridCornersMatchTheirIds) {
  const CalibrationBoard board = test_support::aprilGridBoard(6, 6, 0.088, 0.3);
  const std::string json =
      R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.088, "tagSpacing": 0.3})";
  {
    // Up to 2 m, as long as a tag spans 20 pixels (the wide fisheye sees it smaller).
    const double maxDistance = std::min(2.0, camera().camera->getFocalLength() * 0.088 / 20.0);
    const ErrorFigures figures =
        detectRendered(json, board, *camera().camera, kViews, 0.4, maxDistance, 11, 0, 4);
    report("AprilGrid 6x6", camera().name, figures);
    ASSERT_GE(figures.imagesWithCorners, kViews / 2);
    EXPECT_LT(figures.percentile(0.5), 0.1);
    EXPECT_EQ(figures.wrongIds, 0);
    // The few corners beyond a pixel (0.2-0.9 % here) belong to small tags: where a tag's black
    // border is narrower than about 1.5 sub-pixel search windows (at least 3 pixels half-size),
    // the search reaches the data cells and drifts. Were the tag library's corners kept as it
    // reports them, several pixels out beside the gap crossings, 3-4 % would lie beyond a pixel
    // and as many would be rejected.
    EXPECT_LT(figures.percentile(0.95), 0.25);
    EXPECT_LE(figures.farCorners, 0.015 * figures.errors.size());
    EXPECT_LE(figures.rejected, 0.01 * figures.errors.size());
  }
}

TEST_P(RenderedTargets, CheckerboardCornersMatchTheirIds) {
  const CalibrationBoard board = test_support::checkerboardBoard(9, 6, 0.03);
  const std::string json = R"({"kind": "checkerboard", "targetCols": 9, "targetRows": 6,
      "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})";
  {
    // Up to 1 m, nearer for a shorter focal length: the finder needs the whole board in view and
    // spends seconds on an image where it fails.
    const double maxDistance = std::min(1.0, camera().camera->getFocalLength() / 500.0);
    const ErrorFigures figures =
        detectRendered(json, board, *camera().camera, kViews, 0.35, maxDistance, 12, 9);
    report("Checkerboard 9x6", camera().name, figures);
    ASSERT_GE(figures.imagesWithCorners, kViews / 2);
    EXPECT_LT(figures.percentile(0.5), 0.1);
    EXPECT_LT(figures.percentile(0.95), 0.3);
    EXPECT_EQ(figures.wrongIds, 0);
    // Up to 1.5 % over the board poses of several seeds, on the distorting lenses.
    EXPECT_LE(figures.farCorners, 0.025 * figures.errors.size());
  }
}

TEST_P(RenderedTargets, CircleGridIdsNameTheSameCircles) {
  const CalibrationBoard board = test_support::circleGridBoard(4, 11, 0.04, 0.008);
  const std::string json =
      R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0.04})";
  {
    const ErrorFigures figures = detectRendered(json, board, *camera().camera, kViews, 0.4, 0.9, 13);
    report("Circle grid 4x11", camera().name, figures);
    ASSERT_GE(figures.imagesWithCorners, kViews / 3);
    EXPECT_EQ(figures.wrongIds, 0);
    EXPECT_LE(figures.farCorners, 0.01 * figures.errors.size());
  }
}

// EuRoC left and right, pinhole, Kannala-Brandt fisheye.
INSTANTIATE_TEST_SUITE_P(Cameras, RenderedTargets, testing::Range(0, 4));

}  // namespace
