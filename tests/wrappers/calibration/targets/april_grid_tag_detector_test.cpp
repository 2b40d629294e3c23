#include "wrappers/calibration/targets/april_grid_tag_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/aruco.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "tests/support/calibration_target_renderer.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "tests/wrappers/calibration/targets/target_images.h"
#include "wrappers/calibration/targets/calibration_pattern.h"
#include "wrappers/calibration/targets/internal/tag_detector.h"

namespace {

using rigcal::AprilGridTagDetector;
using rigcal::CalibCornerData;

std::unique_ptr<tracker::Camera> pinhole() {
  return tracker::createCamera(test_support::describeCamera(tracker::CameraModelKind::PINHOLE,
                                                            500, 500, 319.5, 239.5),
                               640, 480);
}

// A frontal view of boards (board frames given in camera coordinates, the printed side facing
// the camera: y up in the image).
cv::Mat frontalView(const tracker::Camera& camera,
                    const std::vector<std::pair<test_support::CalibrationBoard, Eigen::Vector3d>>& boards) {
  test_support::Scene scene;
  for (const auto& [board, position] : boards) {
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = Eigen::Vector3d(1, -1, -1).asDiagonal();
    pose.translation() = position;
    test_support::addBoard(scene, board, pose);
  }
  test_support::RenderOptions options;
  options.background = 128;
  return test_support::renderImage(scene, {camera, Eigen::Isometry3d::Identity()}, options);
}

struct Detection {
  CalibCornerData good;
  CalibCornerData bad;
  std::string printed;
};

Detection detect(const AprilGridTagDetector& detector, const cv::Mat& image) {
  Detection result;
  result.good.append(Eigen::Vector2d(1, 1), 99, 1.0);  // stale content is dropped
  testing::internal::CaptureStderr();
  detector.detectGridCorners(*test_support::datasetImage(image).image, result.good, result.bad);
  result.printed = testing::internal::GetCapturedStderr();
  return result;
}

TEST(AprilGridTagDetector, KeepsGoodTagsOfTheGridInIdOrder) {
  const auto camera = pinhole();
  const auto board = test_support::aprilGridBoard(3, 2, 0.05, 0.3);
  const cv::Mat image = frontalView(*camera, {{board, Eigen::Vector3d(-0.1, 0.06, 0.5)}});
  struct Case {
    int tagCount;
    std::size_t corners;
  };
  // Six tags in view: all kept with a grid of 6; with a grid of 4 two are strays (ids 4 and 5),
  // and with 3 too few tags remain.
  for (const Case& c : {Case{6, 24}, Case{4, 16}, Case{3, 0}}) {
    SCOPED_TRACE(c.tagCount);
    const Detection found = detect(AprilGridTagDetector(c.tagCount), image);
    ASSERT_EQ(found.good.corners.size() + found.bad.corners.size(), c.corners);
    EXPECT_EQ(found.printed, "");
    EXPECT_TRUE(std::is_sorted(found.good.corner_ids.begin(), found.good.corner_ids.end()));
    EXPECT_EQ(found.good.radii.size(), found.good.corners.size());
  }
}

TEST(AprilGridTagDetector, OneIdOnTwoTagsRefusesTheImage) {
  const auto camera = pinhole();
  const auto board = test_support::aprilGridBoard(2, 2, 0.04, 0.3);
  const cv::Mat twice = frontalView(*camera, {{board, Eigen::Vector3d(-0.2, 0.05, 0.5)},
                                              {board, Eigen::Vector3d(0.05, 0.05, 0.5)}});
  const Detection found = detect(AprilGridTagDetector(4), twice);
  EXPECT_EQ(found.printed, "Wild Apriltag detected. Hide them!\n");
  EXPECT_TRUE(found.good.corners.empty() && found.bad.corners.empty());

  // With only the grid's first tag twice (tags 1 to 3 dropped as strays), fewer than four tags
  // remain: refused without a message.
  const Detection few = detect(AprilGridTagDetector(1), twice);
  EXPECT_EQ(few.printed, "");
  EXPECT_TRUE(few.good.corners.empty());
}

TEST(AprilGridTagDetector, BorderMarginDropsWholeTags) {
  const auto camera = pinhole();
  const auto board = test_support::aprilGridBoard(3, 2, 0.05, 0.3);
  // The first column of tags about 12 pixels from the left edge.
  const cv::Mat image = frontalView(*camera, {{board, Eigen::Vector3d(-0.3, 0.06, 0.5)}});
  AprilGridTagDetector detector(6);
  detector.border_margin = 0;
  const Detection all = detect(detector, image);
  ASSERT_EQ(all.good.corners.size(), 24u);
  // The unrefined corners are not visible; with refinement off the kept ones are.
  detector.refine_corners = false;
  const Detection unrefined = detect(detector, image);
  double left = 1e9;
  for (const auto& corner : unrefined.good.corners) left = std::min(left, corner.x());
  detector.border_margin = left;  // a corner exactly at the margin stays
  EXPECT_EQ(detect(detector, image).good.corners.size(), 24u);
  // Just inside the left corners of both tags of the first column (tags 0 and 3; their left
  // edges lie on one image column, measured up to a hundredth of a pixel apart): both go, all
  // four corners of each.
  double innerLeft = -1e9;
  for (const int tag : {0, 3}) {
    double tagLeft = 1e9;
    for (std::size_t k = 0; k < unrefined.good.corners.size(); ++k) {
      if (unrefined.good.corner_ids[k] / 4 == tag) {
        tagLeft = std::min(tagLeft, unrefined.good.corners[k].x());
      }
    }
    innerLeft = std::max(innerLeft, tagLeft);
  }
  ASSERT_LT(innerLeft - left, 0.01);
  detector.border_margin = std::nextafter(innerLeft, 1e9);
  EXPECT_EQ(detect(detector, image).good.corners.size(), 16u);
}

TEST(AprilGridTagDetector, RadiusFollowsTheTagSizeAndBoundsTheShift) {
  const auto camera = pinhole();
  for (const double distance : {0.35, 1.2}) {
    SCOPED_TRACE(distance);
    const auto board = test_support::aprilGridBoard(2, 2, 0.05, 0.3);
    const cv::Mat image = frontalView(*camera, {{board, Eigen::Vector3d(-0.05, 0.05, distance)}});
    AprilGridTagDetector detector(4);
    detector.refine_corners = false;
    const Detection found = detect(detector, image);
    ASSERT_EQ(found.good.corners.size(), 16u);
    for (std::size_t t = 0; t < 4; ++t) {
      double perimeter = 0;
      for (std::size_t j = 0; j < 4; ++j) {
        perimeter += (found.good.corners[4 * t + j] - found.good.corners[4 * t + (j + 1) % 4]).norm();
      }
      // Unrefined corners are the reported ones: the radius is exactly their rule.
      EXPECT_NEAR(found.good.radii[4 * t], std::max(2.0, perimeter * 0.25 * 0.075 - 1.0), 1e-4);
    }
    // A cap below every real shift sends every refined corner to the rejected record, at its
    // refined position and with its id.
    AprilGridTagDetector capped(4);
    capped.max_refine_shift = 1e-9;
    const Detection refused = detect(capped, image);
    EXPECT_TRUE(refused.good.corners.empty());
    ASSERT_EQ(refused.bad.corners.size(), 16u);
    EXPECT_EQ(refused.bad.corner_ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                         12, 13, 14, 15}));
    EXPECT_GT((refused.bad.corners[0] - found.good.corners[0]).norm(), 0.0);
  }
}

// The real frames read as grey; 16-bit images keep their upper byte, colour is converted.
cv::Mat readGrey(const std::string& path) {
  cv::Mat image = cv::imread(path, cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR);
  if (image.empty()) return image;
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
  if (image.depth() == CV_16U) image.convertTo(image, CV_8U, 1.0 / 256);
  return image;
}

// The tags OpenCV's ArUco detector finds (tag36h11 with a two-cell border), of ids below
// `tagCount`.
std::size_t arucoTags(const cv::Mat& image, int tagCount = std::numeric_limits<int>::max()) {
  const cv::Ptr<cv::aruco::DetectorParameters> parameters = cv::aruco::DetectorParameters::create();
  parameters->markerBorderBits = 2;
  std::vector<std::vector<cv::Point2f>> corners;
  std::vector<int> ids;
  cv::aruco::detectMarkers(image,
                           cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11),
                           corners, ids, parameters);
  return static_cast<std::size_t>(
      std::count_if(ids.begin(), ids.end(), [&](int id) { return id < tagCount; }));
}

// Kept tags (all four corners, accepted or rejected, by tag id) whose grid neighbours (one
// column or row away on the same board of `tagRows` rows) do not lie next to them in the image:
// their centres more than two tag sides apart, or less than one.
int misplacedNeighbours(const Detection& found, int tagCols, int tagRows) {
  std::map<int, std::vector<Eigen::Vector2d>> tags;
  for (const CalibCornerData* record : {&found.good, &found.bad}) {
    for (std::size_t k = 0; k < record->corners.size(); ++k) {
      tags[record->corner_ids[k] / 4].push_back(record->corners[k]);
    }
  }
  const auto centre = [](const std::vector<Eigen::Vector2d>& corners) {
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    for (const Eigen::Vector2d& corner : corners) sum += corner;
    return Eigen::Vector2d(sum / static_cast<double>(corners.size()));
  };
  int misplaced = 0;
  for (const auto& [id, corners] : tags) {
    double side = 0;
    for (std::size_t j = 0; j < corners.size(); ++j) {
      side += (corners[j] - corners[(j + 1) % corners.size()]).norm() / corners.size();
    }
    const int row = id / tagCols, column = id % tagCols;
    for (const auto& [dr, dc] : {std::pair{0, 1}, {1, 0}}) {
      if (column + dc >= tagCols || row % tagRows + dr >= tagRows) continue;
      const auto neighbour = tags.find((row + dr) * tagCols + column + dc);
      if (neighbour == tags.end()) continue;
      const double distance = (centre(neighbour->second) - centre(corners)).norm();
      if (distance < side || distance > 2 * side) ++misplaced;
    }
  }
  return misplaced;
}

TEST(AprilGridTagDetector, RealFrames) {
  QUORLIS_REQUIRE_SHARED_DATA("aprilgrid-frames");
  struct Case {
    const char* file;
    // Tags the library finds on the frame, of any id.
    std::size_t expectedFound;
    // Tags kept for a 6 x 6 grid (ids 0 to 35).
    std::size_t expectedKept;
  };
  // Three frames: EuRoC, the TUM VI fisheye, two 6 x 6 grids (ids 0-35 and 36-71) in view.
  for (const Case& c : {Case{"EuRoC.png", 36, 36}, Case{"TUM_VI.png", 0, 0},
                        Case{"two_boards.png", 72, 36}}) {
    SCOPED_TRACE(c.file);
    const cv::Mat image = readGrey(test_support::sharedDataPath("aprilgrid-frames/") + c.file);
    ASSERT_FALSE(image.empty());
    const std::size_t found =
        rigcal::internal::TagDetector(rigcal::tag36h11Family(), 2).extractTags(image).size();
    const Detection kept = detect(AprilGridTagDetector(36), image);
    const std::size_t keptTags = (kept.good.corners.size() + kept.bad.corners.size()) / 4;
    const std::size_t aruco = arucoTags(image);
    std::printf("%s: %zu tags found, %zu kept, %zu corners accepted, %zu rejected; OpenCV's "
                "ArUco detector finds %zu tags\n",
                c.file, found, keptTags, kept.good.corners.size(), kept.bad.corners.size(), aruco);
    if (c.expectedFound > 0) {
      EXPECT_EQ(found, c.expectedFound);
      EXPECT_EQ(keptTags, c.expectedKept);
    } else {
      // The fisheye frame: at least as many tags as OpenCV finds.
      EXPECT_GE(keptTags, aruco);
    }
    // A corner the sub-pixel search moves beyond its tag's radius started far from it.
    EXPECT_LE(kept.bad.corners.size(), 1u);
    for (int id : kept.good.corner_ids) EXPECT_LT(id, 144);
    EXPECT_EQ(misplacedNeighbours(kept, 6, 6), 0);
  }
}

// The frames turned in the image, as a board waved in front of a camera is, at full and half
// size. Where tags touch the black squares at the gap crossings along pixel rows or columns the
// tags' outlines must still be found: every copy keeps at least its count and at least as many
// tags as OpenCV's ArUco detector finds on it, and their grid neighbours lie beside them.
class TurnedRealFrames : public testing::TestWithParam<int> {};

TEST_P(TurnedRealFrames, KeepTheirTags) {
  QUORLIS_REQUIRE_SHARED_DATA("aprilgrid-frames");
  struct Case {
    const char* file;
    // Tags on the boards in view, ids 0 to tags - 1, on boards of six columns and six rows.
    int tags;
    double scale;
    std::size_t minKept;
  };
  const int degrees = GetParam();
  for (const Case& c : {Case{"TUM_VI.png", 36, 1.0, 35}, Case{"TUM_VI.png", 36, 0.5, 35},
                        Case{"EuRoC.png", 36, 1.0, 35}, Case{"EuRoC.png", 36, 0.5, 34},
                        Case{"two_boards.png", 72, 1.0, 72}, Case{"two_boards.png", 72, 0.5, 71}}) {
    SCOPED_TRACE(std::string(c.file) + " at scale " + std::to_string(c.scale));
    const cv::Mat frame = readGrey(test_support::sharedDataPath("aprilgrid-frames/") + c.file);
    ASSERT_FALSE(frame.empty());
    const cv::Mat image = test_support::turnedCopy(frame, degrees, c.scale);
    const Detection kept = detect(AprilGridTagDetector(c.tags), image);
    const std::size_t keptTags = (kept.good.corners.size() + kept.bad.corners.size()) / 4;
    const std::size_t aruco = arucoTags(image, c.tags);
    std::printf(
        "%s x%.1f turned %d degrees: %zu tags kept, %zu corners rejected; OpenCV's ArUco "
        "detector finds %zu\n",
        c.file, c.scale, degrees, keptTags, kept.bad.corners.size(), aruco);
    EXPECT_GE(keptTags, c.minKept);
    EXPECT_GE(keptTags, aruco);
    EXPECT_LE(kept.bad.corners.size(), 1u);
    EXPECT_EQ(misplacedNeighbours(kept, 6, 6), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFifteenDegrees, TurnedRealFrames,
                         testing::Values(0, 15, 30, 45, 60, 75, 90));

}  // namespace
