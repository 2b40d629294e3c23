// Registration of real stereo-depth clouds: two pairs of the EuRoC excerpt, taken while the
// vehicle stands still, so the true relative pose of their clouds is the identity.

#include <algorithm>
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

// The left camera's cloud (with normals) of pair `index` of the excerpt, in ascending time order.
std::shared_ptr<KeyFramePointCloud> eurocCloud(std::size_t index) {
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
  first.pointCloud = eurocCloud(0);
  second.pointCloud = eurocCloud(90);
  ASSERT_TRUE(first.pointCloud && second.pointCloud);
  std::cout << "clouds of pairs 0 and 90: " << first.pointCloud->points.size() << " and "
            << second.pointCloud->points.size() << " points\n";

  const auto queries = MapQueries::create();
  // Stereo depth at 1.5 to 3 m with noisy normals. The view holds the position least along the
  // camera's x axis (the translation covariance's weakest direction, eigenvalue ratio 0.16 to
  // 0.25). A 4 degree turn about the camera's y axis carries the cloud 15 to 20 cm along x; on the
  // defaults' 0.1 m grid the matches that could pull it back are the farthest ones, which the
  // trimming and the normal-angle test drop, so the registration sets the orientation right and
  // stops near the x offset of its start (12 to 23 cm on 4 of these 8 starts, 3 to 5 cm on two
  // more; a 0.3 m match distance changes nothing, and 200 iterations with or without the
  // differential stop still leave those 4 there). The 0.05 m grid keeps enough of those matches to creep back within 60
  // iterations, so this test uses it.
  odometry::Parameters parameters;
  parameters.slam.icpVoxelSize = 0.05f;
  parameters.slam.icpMaxIterations = 60;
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
