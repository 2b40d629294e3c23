// The outline refit of AprilGrid tags: corners that start where the tag library leaves them, up
// to several pixels out along the tag's diagonal (its outline runs on around the black squares at
// the gap crossings), end at the true corners of the black square.
#include "wrappers/calibration/targets/internal/tag_outline.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "tests/support/calibration_target_renderer.h"
#include "tests/support/camera_fixtures.h"
#include "tests/wrappers/calibration/targets/target_images.h"

namespace {

using Corners = std::array<cv::Point2f, 4>;

struct View {
  cv::Mat image;
  // The true corners of every tag, tag by tag.
  std::vector<Corners> tags;
};

// A 3 x 3 grid of 5 cm tags seen by `camera` through `boardToCamera`, blurred and noisy.
View renderGrid(const tracker::Camera& camera, const Eigen::Isometry3d& boardToCamera) {
  const test_support::CalibrationBoard board = test_support::aprilGridBoard(3, 3, 0.05, 0.3);
  View view;
  view.image = test_support::renderBoard(board, boardToCamera, camera, 7);
  const auto pixels = test_support::boardCornerPixels(
      board, boardToCamera, test_support::View{camera, Eigen::Isometry3d::Identity()});
  for (std::size_t t = 0; t < pixels.size() / 4; ++t) {
    Corners corners;
    for (std::size_t j = 0; j < 4; ++j) {
      const Eigen::Vector2d& p = pixels.at(4 * t + j).value();
      corners[j] = cv::Point2f(static_cast<float>(p.x()), static_cast<float>(p.y()));
    }
    view.tags.push_back(corners);
  }
  return view;
}

Eigen::Isometry3d boardPose(const Eigen::Vector3d& position, const Eigen::Vector3d& tilt) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = Eigen::AngleAxisd(tilt.norm(), tilt.normalized()).toRotationMatrix() *
                  Eigen::Vector3d(1, -1, -1).asDiagonal();
  pose.translation() = position;
  return pose;
}

// `corners` with corner j moved `outward[j]` pixels away from the tag's centre (inward when
// negative).
Corners displaced(const Corners& corners, const std::array<double, 4>& outward) {
  cv::Point2f centre(0, 0);
  for (const cv::Point2f& c : corners) centre += 0.25f * c;
  Corners result = corners;
  for (std::size_t j = 0; j < 4; ++j) {
    const cv::Point2f direction = corners[j] - centre;
    result[j] += static_cast<float>(outward[j] / cv::norm(direction)) * direction;
  }
  return result;
}

double largestError(const Corners& found, const Corners& truth) {
  double largest = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    largest = std::max(largest, double(cv::norm(found[j] - truth[j])));
  }
  return largest;
}

TEST(TagOutline, CornersStartingOffEndAtTheBlackSquaresCorners) {
  const auto pinhole = tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 500, 500, 319.5, 239.5), 640,
      480);
  const test_support::StereoRig euroc = test_support::eurocStereoRig();
  struct Case {
    const char* name;
    const tracker::Camera* camera;
    Eigen::Isometry3d pose;
  };
  const std::vector<Case> views = {
      {"frontal, pinhole", pinhole.get(), boardPose({-0.09, 0.09, 0.5}, {0, 0, 0.1})},
      {"tilted, EuRoC lens near the image corner", euroc.cameras[0].get(),
       boardPose({0.05, 0.02, 0.45}, {0.5, 0.4, 0.2})},
  };
  // Outward shifts of the four corners: none, one corner as the library leaves it beside a gap
  // crossing, all corners, one corner inward.
  const std::vector<std::array<double, 4>> starts = {
      {0, 0, 0, 0}, {4.5, 0, 0, 0}, {3, 3, 3, 3}, {0, 0, -3, 0}, {1, -1, 2.5, -2}};
  for (const Case& view : views) {
    SCOPED_TRACE(view.name);
    const View rendered = renderGrid(*view.camera, view.pose);
    for (const Corners& truth : rendered.tags) {
      for (const std::array<double, 4>& start : starts) {
        Corners corners = displaced(truth, start);
        ASSERT_TRUE(rigcal::internal::refitTagOutline(rendered.image, corners))
            << start[0] << " " << start[1] << " " << start[2] << " " << start[3];
        // Well within the reach of the sub-pixel corner search that follows.
        EXPECT_LT(largestError(corners, truth), 0.5)
            << start[0] << " " << start[1] << " " << start[2] << " " << start[3];
      }
    }
  }
}

// No edges to measure, corners that are not numbers or lie far outside: nothing changes.
TEST(TagOutline, WithoutSidesToMeasureTheCornersStayAsTheyWere) {
  const cv::Mat blank(240, 320, CV_8UC1, cv::Scalar(128));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Corners starts[] = {
      {cv::Point2f(100, 150), cv::Point2f(150, 150), cv::Point2f(150, 100), cv::Point2f(100, 100)},
      {cv::Point2f(100, 150), cv::Point2f(nan, 150), cv::Point2f(150, 100), cv::Point2f(100, 100)},
      {cv::Point2f(100, 150), cv::Point2f(1e9f, 150), cv::Point2f(150, 100), cv::Point2f(100, 100)},
  };
  for (const Corners& start : starts) {
    Corners corners = start;
    EXPECT_FALSE(rigcal::internal::refitTagOutline(blank, corners));
    EXPECT_EQ(std::memcmp(corners.data(), start.data(), sizeof(corners)), 0);
  }
}

}  // namespace
