// Undistorted frames of real cameras: the left camera of the chessboard recording, modelled as
// Brown-Conrady from an OpenCV calibration of its 13 images, must image the board's straight
// rows and columns as straight lines; and the focal scales of the EuRoC excerpt's cameras.

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/public_camera.h"
#include "slam/outputs/internal/camera_undistorter.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "util/bitmap.h"

namespace mapping {
namespace {

constexpr char kChessboardFolder[] = "chessboard-stereo-640x480";
// Inner corners, where four squares meet, not squares. A full detection is 54 points stored row by
// row, so corner (row, column) is at row * 9 + column.
constexpr int kColumns = 9;
constexpr int kRows = 6;
// The numbering has a gap at 10, so the images are listed and not counted through.
const int kImages[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14};

// On false, `corners` may still hold a partial detection, so callers must not use it.
bool findCorners(const cv::Mat& image, std::vector<cv::Point2f>& corners) {
  if (!cv::findChessboardCorners(image, cv::Size(kColumns, kRows), corners,
                                 cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
    return false;
  }
  // The window is a half size: 11 means a search area of 23 x 23 pixels. (-1, -1) sets no dead
  // zone in its middle. Refinement stops after 30 rounds or once a corner moves less than 0.01 px.
  cv::cornerSubPix(image, corners, cv::Size(11, 11), cv::Size(-1, -1),
                   cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01));
  return true;
}

// Squared distances of the points from their total-least-squares line, added to `sum`.
void addLineResiduals(const std::vector<cv::Point2f>& points, double& sum, int& count) {
  // fitLine fills this with a unit direction in elements 0 and 1 and a point on the line in 2 and
  // 3.
  cv::Vec4f line;
  cv::fitLine(points, line, cv::DIST_L2, 0, 0.01, 0.01);
  for (const cv::Point2f& p : points) {
    // Cross product of the offset with the direction, which is the perpendicular distance because
    // the direction has length 1. For direction (1, 0) through (0, 5), the point (3, 7) gives 3 *
    // 0 - 2 * 1 = -2; the sign goes when squared.
    const double distance = (p.x - line[2]) * line[1] - (p.y - line[3]) * line[0];
    sum += distance * distance;
    ++count;
  }
}

// RMS distance (px) of the corners from the lines through each board row and column.
double straightness(const std::vector<std::vector<cv::Point2f>>& images) {
  double sum = 0;
  int count = 0;
  for (const std::vector<cv::Point2f>& corners : images) {
    for (int row = 0; row < kRows; ++row) {
      // The iterator pair copies one row: row 2 is the corners 18 to 26.
      addLineResiduals({corners.begin() + row * kColumns, corners.begin() + (row + 1) * kColumns},
                       sum, count);
    }
    for (int column = 0; column < kColumns; ++column) {
      std::vector<cv::Point2f> line;
      // A column is not contiguous, so it is gathered with a stride of kColumns: column 2 takes
      // corners 2, 11, 20, 29, 38 and 47.
      for (int row = 0; row < kRows; ++row) line.push_back(corners[row * kColumns + column]);
      addLineResiduals(line, sum, count);
    }
  }
  // Each corner counts twice, in its row and in its column, which makes 108 residuals per board.
  // Without boards this would be 0 / 0, so the caller checks their number first.
  return std::sqrt(sum / count);
}

TEST(RealUndistortion, ChessboardLinesAreStraightAfterUndistortion) {
  QUORLIS_REQUIRE_SHARED_DATA(kChessboardFolder);
  std::vector<cv::Mat> images;
  std::vector<std::vector<cv::Point2f>> corners;
  for (const int index : kImages) {
    char name[32];
    std::snprintf(name, sizeof name, "/left%02d.jpg", index);
    images.push_back(cv::imread(test_support::sharedDataPath(kChessboardFolder + std::string(name)),
                                cv::IMREAD_GRAYSCALE));
    // imread reports a missing or unreadable file by an empty matrix, not by an exception.
    ASSERT_FALSE(images.back().empty()) << name;
    corners.emplace_back();
    ASSERT_TRUE(findCorners(images.back(), corners.back())) << name;
  }
  // Board points in units of one square, in the same row-by-row order as the detected corners. The
  // unit scales the translations alone, so the real square size isn't needed for the camera matrix
  // or distortion.
  std::vector<cv::Point3f> board;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) board.emplace_back(column, row, 0.0f);
  }
  cv::Mat matrix, distortion;
  std::vector<cv::Mat> rotations, translations;
  cv::calibrateCamera(std::vector<std::vector<cv::Point3f>>(corners.size(), board), corners,
                      images[0].size(), matrix, distortion, rotations, translations);
  std::vector<double> coefficients(distortion.begin<double>(), distortion.end<double>());
  // Absent higher coefficients become zero, which leaves the calibrated distortion as it is.
  coefficients.resize(8, 0.0);
  const auto camera = std::make_shared<tracker::PublicCamera>(tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::BROWN_CONRADY, matrix.at<double>(0, 0),
                                   matrix.at<double>(1, 1), matrix.at<double>(0, 2),
                                   matrix.at<double>(1, 2), coefficients),
      images[0].cols, images[0].rows));

  // The boards found again in the undistorted images, and the same boards before.
  UndistorterCache cache;
  std::vector<std::vector<cv::Point2f>> original, undistortedCorners;
  for (std::size_t i = 0; i < images.size(); ++i) {
    auto frame = std::make_shared<quorlis::mapping::Frame>(quorlis::mapping::Frame{});
    frame->cameraPose.camera = camera;
    frame->image = util::Bitmap::createFromMat(images[i]);
    const std::shared_ptr<const quorlis::mapping::Frame> undistorted = undistortFrame(cache, frame);
    std::vector<cv::Point2f> found;
    // A board not found again is left out of both lists, so `before` and `after` are measured on
    // the same boards.
    if (!findCorners(undistorted->image->asOpenCV(false), found)) continue;
    undistortedCorners.push_back(found);
    original.push_back(corners[i]);
  }
  // Keeps the comparison from resting on a few easy boards: at most 3 of the 13 may be lost.
  ASSERT_GE(undistortedCorners.size(), 10u);
  const double before = straightness(original);
  const double after = straightness(undistortedCorners);
  std::cout << "chessboard line RMS over " << original.size() << " boards: " << before
            << " px before, " << after << " px after undistortion (distortion " << distortion
            << ")\n";
  EXPECT_LT(after, 0.3);
  // The fixed limit alone could be met by corners that were straight to begin with; this one
  // demands an actual gain.
  EXPECT_LT(after, before);
}

TEST(RealUndistortion, EurocCameraFocalScales) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const api::CameraCalibrations cameras = test_support::readEurocCalibration();
  ASSERT_EQ(cameras.size(), 2u);
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const auto camera = std::make_shared<tracker::PublicCamera>(
        tracker::createCamera(cameras[i], cameras[i].imageWidth, cameras[i].imageHeight));
    const CameraUndistorter undistorter(camera, cameras[i].imageWidth, cameras[i].imageHeight, true);
    ASSERT_TRUE(undistorter.isDistorted());
    std::cout << "EuRoC camera " << i << ": output focal scale " << undistorter.scale() << "\n";
    // Wide bounds that catch a collapsed or blown-up scale without pinning the exact value, which
    // is printed above.
    EXPECT_GT(undistorter.scale(), 0.5);
    EXPECT_LT(undistorter.scale(), 1.5);
  }
}

}  // namespace
}  // namespace mapping
