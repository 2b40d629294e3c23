// Targets rendered with known poses through several camera models: the detected corners against
// the exact pixels of their ids.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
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
#include "tests/support/random_draws.h"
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
  // AprilGrid tags whose true corners all lie well inside the image and whose sides span
  // kMinTagSide pixels at least, and those of them kept.
  int tagsInView = 0;
  int tagsKept = 0;

  double percentile(double p) const {
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
  }
};

using PoseDraw = std::function<Eigen::Isometry3d(std::mt19937&)>;

// Board poses of test_support::randomBoardPose, tilted by up to 60 degrees.
PoseDraw randomPoses(const CalibrationBoard& board, double minDistance, double maxDistance) {
  return [=](std::mt19937& random) {
    return test_support::randomBoardPose(random, board, minDistance, maxDistance, 60.0);
  };
}

// Pixels; a tag counts as in view when its true corners lie this far inside the image and its
// sides are this long at least (its cells 2 pixels wide: narrower ones blur into each other).
constexpr double kInViewMargin = 8.0;
constexpr double kMinTagSide = 20.0;

// Counts the tags (of `cornersPerTag` corners) in view, and of those the ones with all their
// corners in `good` or `bad`.
void countTags(const TruePixels& truth, const CalibCornerData& good, const CalibCornerData& bad,
               const tracker::Camera& camera, int cornersPerTag, ErrorFigures& figures) {
  const std::size_t perTag = static_cast<std::size_t>(cornersPerTag);
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  const auto inside = [&](const std::optional<Eigen::Vector2d>& pixel) {
    return pixel && pixel->x() >= kInViewMargin && pixel->y() >= kInViewMargin &&
           pixel->x() <= width - 1 - kInViewMargin && pixel->y() <= height - 1 - kInViewMargin;
  };
  std::vector<std::size_t> found(truth.size() / perTag, 0);
  for (const CalibCornerData* record : {&good, &bad}) {
    for (int id : record->corner_ids) ++found.at(static_cast<std::size_t>(id) / perTag);
  }
  for (std::size_t t = 0; t < found.size(); ++t) {
    const auto first = truth.begin() + static_cast<std::ptrdiff_t>(t * perTag);
    if (!std::all_of(first, first + cornersPerTag, inside)) continue;
    bool large = true;
    for (std::size_t k = 0; k < perTag; ++k) {
      large = large && (**(first + k) - **(first + (k + 1) % perTag)).norm() >= kMinTagSide;
    }
    if (!large) continue;
    ++figures.tagsInView;
    if (found[t] == perTag) ++figures.tagsKept;
  }
}

// Renders `views` poses of `board` drawn by `drawPose` and compares what `target` finds.
ErrorFigures detectRendered(const std::string& patternJson, const CalibrationBoard& board,
                            const tracker::Camera& camera, int views, const PoseDraw& drawPose,
                            unsigned seed, int gridColumns = 0, int cornersPerTag = 1) {
  rigcal::CalibrationPattern pattern(patternJson);
  const auto target = rigcal::makeCalibrationPattern(pattern);
  std::mt19937 random(seed);
  ErrorFigures figures;
  const test_support::CameraRays rays(camera, test_support::kBoardSamplesPerAxis);
  for (int v = 0; v < views; ++v) {
    const Eigen::Isometry3d boardToWorld = drawPose(random);
    const cv::Mat image = test_support::renderBoard(board, boardToWorld, rays, seed * 1000 + v);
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
      countTags(truth, good, bad, camera, cornersPerTag, figures);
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
  if (figures.tagsInView > 0) {
    std::printf("  %d of %d tags in view kept\n", figures.tagsKept, figures.tagsInView);
  }
}

const std::vector<test_support::RenderedCamera>& cameras() {
  static const std::vector<test_support::RenderedCamera> rendered = test_support::renderedCameras();
  return rendered;
}

class RenderedTargets : public testing::TestWithParam<int> {
 protected:
  const test_support::RenderedCamera& camera() const {
    return cameras().at(static_cast<std::size_t>(GetParam()));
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
    const ErrorFigures figures = detectRendered(json, board, *camera().camera, kViews,
                                                randomPoses(board, 0.4, maxDistance), 11, 0, 4);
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
    // Boards are turned by up to 30 degrees in the image: their tags must be found all the same.
    EXPECT_GE(figures.tagsKept, 0.95 * figures.tagsInView);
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
    const ErrorFigures figures = detectRendered(json, board, *camera().camera, kViews,
                                                randomPoses(board, 0.35, maxDistance), 12, 9);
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
    const ErrorFigures figures =
        detectRendered(json, board, *camera().camera, kViews, randomPoses(board, 0.4, 0.9), 13);
    report("Circle grid 4x11", camera().name, figures);
    ASSERT_GE(figures.imagesWithCorners, kViews / 3);
    EXPECT_EQ(figures.wrongIds, 0);
    EXPECT_LE(figures.farCorners, 0.01 * figures.errors.size());
  }
}

// EuRoC left and right, pinhole, Kannala-Brandt fisheye.
INSTANTIATE_TEST_SUITE_P(Cameras, RenderedTargets, testing::Range(0, 4));

// A board turned by `turnDegrees` about its normal and tilted at random by up to 40 degrees, at
// a distance from [minDistance, maxDistance], its centre seen up to `maxOffAxisDegrees` from the
// optical axis in a random direction. The camera sees the printed side.
PoseDraw turnedPoses(const CalibrationBoard& board, double turnDegrees, double minDistance,
                     double maxDistance, double maxOffAxisDegrees) {
  return [=](std::mt19937& random) {
    const double distance = test_support::uniformDraw(random, minDistance, maxDistance);
    const double tilt = test_support::uniformDraw(random, 0.0, 40.0) * M_PI / 180.0;
    const double tiltAxis = test_support::uniformDraw(random, 0.0, 2 * M_PI);
    const double offAxis = test_support::uniformDraw(random, 0.0, maxOffAxisDegrees) * M_PI / 180.0;
    const double offAxisDirection = test_support::uniformDraw(random, 0.0, 2 * M_PI);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(tilt, Eigen::Vector3d(std::cos(tiltAxis), std::sin(tiltAxis), 0))
            .matrix() *
        Eigen::AngleAxisd(turnDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()).matrix() *
        Eigen::Vector3d(1, -1, -1).asDiagonal();
    const Eigen::Vector3d direction(std::sin(offAxis) * std::cos(offAxisDirection),
                                    std::sin(offAxis) * std::sin(offAxisDirection),
                                    std::cos(offAxis));
    const Eigen::Vector2d centre = 0.5 * (board.min + board.max);
    Eigen::Isometry3d boardToWorld = Eigen::Isometry3d::Identity();
    boardToWorld.linear() = rotation;
    boardToWorld.translation() =
        distance * direction - rotation * Eigen::Vector3d(centre.x(), centre.y(), 0);
    return boardToWorld;
  };
}

// AprilGrids turned in the image. Where a turned tag touches the black squares at the gap
// crossings along pixel rows or columns its outline must still be found, and its corners be as
// exact as a square board's; the fisheye sees boards out towards the border of its view.
class TurnedAprilGrids : public testing::TestWithParam<int> {};

constexpr int kTurnedViews = 8;

TEST_P(TurnedAprilGrids, CornersMatchTheirIds) {
  const CalibrationBoard board = test_support::aprilGridBoard(6, 6, 0.05, 0.3);
  const std::string json =
      R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";
  struct Case {
    const char* camera;
    double minDistance;
    double maxDistance;
    double maxOffAxisDegrees;
  };
  for (const Case& c : {Case{"pinhole", 0.45, 0.9, 10.0}, Case{"kannala-brandt", 0.3, 0.5, 45.0}}) {
    const auto camera = std::find_if(cameras().begin(), cameras().end(), [&](const auto& rendered) {
      return rendered.name == c.camera;
    });
    ASSERT_NE(camera, cameras().end());
    SCOPED_TRACE(c.camera);
    const ErrorFigures figures = detectRendered(
        json, board, *camera->camera, kTurnedViews,
        turnedPoses(board, GetParam(), c.minDistance, c.maxDistance, c.maxOffAxisDegrees),
        21 + static_cast<unsigned>(GetParam()), 0, 4);
    report("AprilGrid 6x6 turned " + std::to_string(GetParam()) + " degrees", c.camera, figures);
    ASSERT_FALSE(figures.errors.empty());
    EXPECT_LT(figures.percentile(0.5), 0.1);
    EXPECT_LT(figures.percentile(0.95), 0.3);
    EXPECT_EQ(figures.wrongIds, 0);
    EXPECT_GE(figures.tagsKept, 0.95 * figures.tagsInView);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFifteenDegrees, TurnedAprilGrids,
                         testing::Values(0, 15, 30, 45, 60, 75, 90));

}  // namespace
