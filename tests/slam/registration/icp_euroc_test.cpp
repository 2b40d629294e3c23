// Registration of real stereo-depth clouds: two pairs of the EuRoC excerpt, taken while the
// vehicle stands still, so the true relative pose of their clouds is the identity.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/map/map_queries.h"
#include "slam/registration/internal/icp_registration.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "tests/support/stereo_pipeline.h"
#include "tracker/frames/depth_frame.h"

namespace slam {
namespace {

// The left camera's cloud (with normals) of pair `index` of the excerpt, in ascending time order,
// its normals fitted to the stereo points within `normalRadius` pixels.
std::shared_ptr<KeyFramePointCloud> eurocCloud(std::size_t index, std::int32_t normalRadius) {
  const api::CameraCalibrations calibration = test_support::readEurocCalibration();
  test_support::StereoRig rig;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(
           test_support::sharedDataPath(std::string(test_support::kEurocFolder) + "/mav0/cam0/data"))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<cv::Mat> images;
  for (int i = 0; i < 2; ++i) {
    rig.cameras[i] = tracker::createCamera(calibration[i], calibration[i].imageWidth,
                                           calibration[i].imageHeight);
    rig.imuToCamera.push_back(calibration[i].imuToCamera);
    images.push_back(test_support::readGreyPng(test_support::eurocFramePath(i, names.at(index))));
  }
  odometry::Parameters parameters;
  parameters.tracker.pointCloudNormalsEnabled = true;
  parameters.tracker.pointCloudNormalRadius = normalRadius;
  test_support::StereoPipeline pipeline(rig, parameters);
  const tracker::CameraFrame& left = pipeline.run(images);
  if (!left.depthFrame) return nullptr;
  return std::make_shared<KeyFramePointCloud>(left.depthFrame->getPointCloud());
}

TEST(IcpEurocTest, StillPairsRegisterFromKnownOffsets) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  KeyFrame first;
  KeyFrame second;
  first.id = 1;
  second.id = 2;
  // Stereo depth at 1.4 to 3.4 m is noisy at the scale of neighbouring pixels (5 mm apart at
  // 2.5 m): normals fitted to a pixel's four direct neighbours (the stereo module's default radius
  // of 1) disagree by more than the 45 degree angle test on 28 % of the trimmed matches of these
  // two still views at the true pose, against 6 % with a radius of 5. With the noisy normals the
  // default registration holds the pose only within about 10 cm along the camera's x axis, the
  // view's weakest direction, and a 4 degree start carries the scene 15 to 20 cm along it: 2 of
  // these 8 starts reach the bars (1 to 3 degree starts: 7, 6, 4 of 8). With a radius of 5 the
  // defaults take all 8, and 5 degree starts too.
  constexpr std::int32_t kNormalRadius = 5;
  first.pointCloud = eurocCloud(0, kNormalRadius);
  second.pointCloud = eurocCloud(90, kNormalRadius);
  ASSERT_TRUE(first.pointCloud && second.pointCloud);
  std::cout << "clouds of pairs 0 and 90: " << first.pointCloud->points.size() << " and "
            << second.pointCloud->points.size() << " points\n";

  const auto queries = MapQueries::create();
  const odometry::Parameters parameters;
  IcpRegistration icp(parameters, queries.get());
  // Second placed 8 cm and 4 degrees off the truth (the identity), about several axes.
  const std::vector<Eigen::Vector3d> directions = {
      {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {-1, 0, 1}, {0, -1, -1}, {1, -1, 1}, {-1, -1, -1}};
  for (const Eigen::Vector3d& direction : directions) {
    const Eigen::Vector3d axis = direction.normalized();
    second.pose = util::Transform::make(
        0.08 * axis, Eigen::Quaterniond(Eigen::AngleAxisd(4.0 * M_PI / 180, axis.unitOrthogonal())));
    const RegistrationResult result = icp.compute(first, second, {}, false, 0.3f, 0.1f);
    ASSERT_TRUE(result.success) << direction.transpose();
    const double position = result.relativePose.translation.norm();
    const double angle = result.relativePose.rotation.angularDistance(Eigen::Quaterniond::Identity());
    std::cout << "offset along " << direction.transpose() << ": error " << position * 1e3
              << " mm, " << angle * 180 / M_PI << " deg\n";
    EXPECT_LT(position, 0.02);
    EXPECT_LT(angle, 0.5 * M_PI / 180);
  }
}

}  // namespace
}  // namespace slam
