// Initial intrinsics and poses from AprilGrid views rendered through several camera models and
// detected by the tool's own target: against the rendering cameras and the boards' true poses.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/calibration_target_renderer.h"
#include "tests/wrappers/calibration/camera_phase/synthetic_views.h"
#include "tests/wrappers/calibration/rendered_cameras.h"
#include "tests/wrappers/calibration/targets/target_images.h"
#include "wrappers/calibration/camera_phase/initial_intrinsics.h"
#include "wrappers/calibration/camera_phase/initial_poses.h"

namespace rigcal {
namespace {

constexpr int kViews = 30;

class RenderedInitialEstimates : public testing::TestWithParam<int> {
 protected:
  const test_support::RenderedCamera& camera() const {
    static const std::vector<test_support::RenderedCamera> cameras =
        test_support::renderedCameras();
    return cameras.at(static_cast<std::size_t>(GetParam()));
  }
};

double relativeError(double estimate, double truth) { return std::abs(estimate / truth - 1); }

TEST_P(RenderedInitialEstimates, IntrinsicsAndPosesAgreeWithTheRenderingCamera) {
  const test_support::CalibrationBoard board = test_support::aprilGridBoard(6, 6, 0.088, 0.3);
  CalibrationPattern pattern(testing_support::kAprilGrid6x6);
  const auto target = makeCalibrationPattern(pattern);
  const test_support::RenderedCamera& rendered = camera();
  Eigen::VectorXd parameters;
  rendered.model.getParameters(parameters);
  const double fx = parameters[0], fy = parameters[1];

  // Views as the target-detection test renders them: up to 2 m while a tag spans 20 pixels.
  const double maxDistance = std::min(2.0, rendered.camera->getFocalLength() * 0.088 / 20.0);
  std::mt19937 random(21);
  CalibCornerMap detected;
  std::vector<Eigen::Isometry3d> boardToCamera;
  const test_support::CameraRays rays(*rendered.camera, test_support::kBoardSamplesPerAxis);
  for (int v = 0; v < kViews; ++v) {
    boardToCamera.push_back(test_support::randomBoardPose(random, board, 0.4, maxDistance, 60.0));
    const cv::Mat image = test_support::renderBoard(board, boardToCamera.back(), rays, 2100 + v);
    CalibCornerData good, bad;
    target->detectCorners(test_support::datasetImage(image), good, bad, 0, 0);
    detected[{v, 0}] = good;
  }

  // The pinhole estimator over the images with more than eight corners.
  std::vector<std::reference_wrapper<const CalibCornerData>> images;
  for (int v = 0; v < kViews; ++v) {
    if (detected.at({v, 0}).corners.size() > 8) images.push_back(detected.at({v, 0}));
  }
  ASSERT_GE(images.size(), static_cast<std::size_t>(kViews / 2));
  Eigen::Vector4d pinhole;
  ASSERT_TRUE(estimatePinholeFromCorners(images, pattern, rendered.width, rendered.height, pinhole));

  // The grid-row search image after image; the first success would be the camera's estimate. It
  // needs a tag row with nine detected corners, which distant or steep views seldom give.
  const PoseRansacOptions seeded{5u};
  std::vector<double> gridRowErrors;
  Eigen::Vector4d firstGridRow = Eigen::Vector4d::Zero();
  for (const CalibCornerData& record : images) {
    Eigen::Vector4d estimate;
    if (!estimateIntrinsicsFromGridRows(record, pattern, rendered.width, rendered.height, estimate,
                                        9, seeded)) {
      continue;
    }
    if (gridRowErrors.empty()) firstGridRow = estimate;
    gridRowErrors.push_back(relativeError(estimate[0], 0.5 * (fx + fy)));
  }
  // Each estimator assumes its own lens: the plane-based one a pinhole (within 10 % on the
  // pinhole and radial-tangential lenses, 8-12 % high on the fisheye), the grid rows the unified
  // model with α = 0.5 (about 8 % low on the EuRoC lenses, 12 % low on the fisheye, single images
  // up to 50 % off). First guesses that only have to bring the optimisation within reach.
  const double pinholeBound = rendered.model.kind() == CameraModelKind::kKannalaBrandt4 ? 0.15 : 0.1;
  EXPECT_LT(relativeError(pinhole[0], fx), pinholeBound);
  EXPECT_LT(relativeError(pinhole[1], fy), pinholeBound);
  if (!gridRowErrors.empty()) {
    EXPECT_LT(test_support::quantile(gridRowErrors, 0.5), 0.15);
  }

  // Poses under the true intrinsics.
  Calibration<double> calibration;
  calibration.camera_models = {rendered.model};
  InitialPoseMap poses;
  computeInitialPoses(calibration, pattern, detected, poses, 9, seeded);
  ASSERT_EQ(poses.size(), static_cast<std::size_t>(kViews));
  double worstPosition = 0, worstAngle = 0;
  int accepted = 0;
  for (int v = 0; v < kViews; ++v) {
    const InitialPoseData& pose = poses.at({v, 0});
    if (pose.num_inliers == 0) continue;
    ++accepted;
    const Eigen::Isometry3d cameraToBoard = boardToCamera[static_cast<std::size_t>(v)].inverse();
    const util::SE3 truth(Eigen::Quaterniond(cameraToBoard.linear()), cameraToBoard.translation());
    worstPosition = std::max(worstPosition, (pose.T_a_c.translation() - truth.translation()).norm());
    worstAngle = std::max(worstAngle, testing_support::rotationAngle(pose.T_a_c, truth));
  }

  std::printf("%s: pinhole estimator fx %.1f fy %.1f (true %.1f %.1f: %.1f%%, %.1f%% off) over "
              "%zu images; grid rows: %zu of %zu images succeed",
              rendered.name.c_str(), pinhole[0], pinhole[1], fx, fy,
              100 * relativeError(pinhole[0], fx), 100 * relativeError(pinhole[1], fy),
              images.size(), gridRowErrors.size(), images.size());
  if (!gridRowErrors.empty()) {
    std::printf(", first fx %.1f (%.1f%% off), median %.1f%% off", firstGridRow[0],
                100 * gridRowErrors.front(), 100 * test_support::quantile(gridRowErrors, 0.5));
  }
  std::printf("; poses %d of %d accepted, worst %.2f cm, %.3f deg\n", accepted, kViews,
              100 * worstPosition, worstAngle * 180 / M_PI);
  EXPECT_GE(accepted, static_cast<int>(images.size()) - 1);
  // The worst of 30 views: a view whose steep tags give several corners 1 to 4 pixels off (the
  // AprilGrid corners' tail) is off by up to 3.6 cm and 1.4° over the board poses of several
  // seeds; in most runs the worst view lies within 1 cm and 0.25°.
  EXPECT_LT(worstPosition, 0.05);
  EXPECT_LT(worstAngle, 2 * M_PI / 180);
}

// EuRoC left and right, pinhole, Kannala-Brandt fisheye.
INSTANTIATE_TEST_SUITE_P(Cameras, RenderedInitialEstimates, testing::Range(0, 4));

}  // namespace
}  // namespace rigcal
