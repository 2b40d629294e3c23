// The stereo depth road of the tracker: a frame set of two distorted cameras goes through
// undistortion and rectification (ImageUndistorter) and then block matching (StereoDepthModule),
// and the left rectified frame ends up with a depth frame.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/shared_data.h"
#include "tests/support/stereo_pipeline.h"
#include "tracker/blocks/image_undistorter.h"
#include "tracker/blocks/stereo_depth.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/frames/point_cloud_data.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::quantile;

constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr double kWallDepth = 2.0;

using test_support::StereoPipeline;

// A textured wall 2 m straight ahead of the left camera, seen through both distorted lenses.
// Depth and normals are in the left camera's own (unrectified) frame: x right, y down, z forward.
// Normals face the camera, so the wall's normal is (0, 0, -1).
TEST(StereoPipelineTest, SyntheticWallAtTwoMetres) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  // World coordinates are those of the IMU.
  const Eigen::Isometry3d leftToWorld(rig.imuToCamera[0].inverse());
  const Eigen::Isometry3d rightToWorld(rig.imuToCamera[1].inverse());
  test_support::Scene scene(11);
  scene.addPlane(leftToWorld * Eigen::Vector3d(0, 0, kWallDepth),
                 leftToWorld.rotation() * Eigen::Vector3d(0, 0, -1));
  const std::vector<cv::Mat> images = {
      test_support::renderImage(scene, {*rig.cameras[0], leftToWorld}),
      test_support::renderImage(scene, {*rig.cameras[1], rightToWorld})};

  odometry::Parameters parameters;
  parameters.tracker.pointCloudNormalsEnabled = true;
  StereoPipeline pipeline(rig, parameters);
  const CameraFrame& left = pipeline.run(images);
  ASSERT_TRUE(left.depthFrame);
  const DepthFrame& depthFrame = *left.depthFrame;

  // Every pixel of the rectified left image sees the wall (the black corners map outside the
  // input image); the band at the left edge, which the right camera does not see, and the
  // block-matching margins have no disparity.
  std::vector<double> errors;
  int seen = 0;
  for (int y = 0; y < kHeight; y += 4) {
    for (int x = 0; x < kWidth; x += 4) {
      const Eigen::Vector2f pixel(x, y);
      const auto truth =
          test_support::tracePixel(scene, {*left.camera, leftToWorld}, pixel.cast<double>());
      if (!truth || left.bitmap->getMatConst().at<std::uint8_t>(y, x) == 0) continue;
      ++seen;
      Eigen::Vector3d point;
      if (depthFrame.pointAtPixel(pixel, point) <= 0) continue;
      // The wall lies at z = 2 m; the point must also sit on the pixel's own ray.
      EXPECT_NEAR((point - truth->cameraPoint).norm() / truth->range,
                  std::abs(point.z() - kWallDepth) / kWallDepth, 0.01);
      errors.push_back(std::abs(point.z() - kWallDepth) / kWallDepth);
    }
  }
  const double validShare = static_cast<double>(errors.size()) / seen;
  const double share5 =
      static_cast<double>(
          std::count_if(errors.begin(), errors.end(), [](double error) { return error <= 0.05; })) /
      errors.size();
  std::cout << "synthetic wall: " << 100 * validShare << "% of the pixels have depth, median error "
            << 100 * quantile(errors, 0.5) << "%, " << 100 * share5 << "% within 5%\n";
  EXPECT_GT(validShare, 0.7);
  EXPECT_LT(quantile(errors, 0.5), 0.02);
  EXPECT_GT(share5, 0.9);

  // Normals come from a pixel and its four neighbours (the default radius of 1): where the
  // disparity is off by 1/16 pixel between neighbours the normal tilts a lot, so the typical and
  // the average normal are what is checked.
  const PointCloudData& cloud = left.depthFrame->getPointCloud();
  ASSERT_GT(cloud.normals.size(), 1000u);
  ASSERT_EQ(cloud.normals.size(), cloud.points.size());
  std::vector<double> angles;
  Eigen::Vector3f sum = Eigen::Vector3f::Zero();
  const auto degreesFromWallNormal = [](const Eigen::Vector3f& normal) {
    return std::acos(std::min(1.0f, -normal.normalized().z())) * 180 / M_PI;
  };
  for (const Eigen::Vector3f& normal : cloud.normals) {
    angles.push_back(degreesFromWallNormal(normal));
    sum += normal;
  }
  std::cout << "synthetic wall: " << cloud.normals.size() << " normals, median angle to (0, 0, -1) "
            << quantile(angles, 0.5) << " deg, mean normal " << sum.normalized().transpose()
            << "\n";
  EXPECT_LT(quantile(angles, 0.5), 2);
  EXPECT_LT(degreesFromWallNormal(sum), 2);
  EXPECT_NEAR(cloud.mean.z(), kWallDepth, 0.04);
}

// The same road on a real EuRoC stereo pair (an indoor room, the vehicle standing on the floor).
TEST(StereoPipelineTest, RealEurocPairGivesDepth) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const api::CameraCalibrations calibration = test_support::readEurocCalibration();
  ASSERT_GE(calibration.size(), 2u);
  test_support::StereoRig rig;
  std::vector<cv::Mat> images;
  const std::string frame = "1403715273262142976.png";
  for (int i = 0; i < 2; ++i) {
    rig.cameras[i] =
        createCamera(calibration[i], calibration[i].imageWidth, calibration[i].imageHeight);
    rig.imuToCamera.push_back(calibration[i].imuToCamera);
    images.push_back(test_support::readGreyPng(test_support::eurocFramePath(i, frame)));
    ASSERT_FALSE(images.back().empty());
  }

  odometry::Parameters parameters;
  StereoPipeline pipeline(rig, parameters);
  const CameraFrame& left = pipeline.run(images);
  ASSERT_TRUE(left.depthFrame);

  // Share of the rectified image area (pixels that map into the input image) with a depth.
  const cv::Mat& pixels = left.bitmap->getMatConst();
  std::vector<double> distances;
  int area = 0;
  for (int y = 0; y < pixels.rows; ++y) {
    for (int x = 0; x < pixels.cols; ++x) {
      if (pixels.at<std::uint8_t>(y, x) == 0) continue;
      ++area;
      const float distance = left.depthFrame->distanceAtPixel(Eigen::Vector2f(x, y));
      if (distance > 0) distances.push_back(distance);
    }
  }
  const double validShare = static_cast<double>(distances.size()) / area;
  ::testing::Test::RecordProperty("validDepthPercent", std::to_string(100 * validShare));
  std::cout << "EuRoC " << frame << ": " << 100 * validShare
            << "% of the rectified image has depth, median distance " << quantile(distances, 0.5)
            << " m\n";
  EXPECT_GT(validShare, 0.3);
  // A room a few metres across.
  EXPECT_GT(quantile(distances, 0.5), 0.5);
  EXPECT_LT(quantile(distances, 0.5), 10);
}

}  // namespace
}  // namespace tracker
