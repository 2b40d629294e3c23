// A map whose key-frame clouds come from the stereo depth of the real EuRoC excerpt: the binary
// map round-trips, and the map exports to PLY and PCD. The file sizes are printed.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "slam/files/map_binary.h"
#include "slam/files/map_files.h"
#include "tests/slam/files/map_file_fixtures.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_data.h"
#include "tests/support/shared_data.h"
#include "tests/support/stereo_pipeline.h"
#include "tests/support/temporary_directory.h"
#include "tracker/frames/depth_frame.h"
#include "util/files.h"

namespace slam {
namespace {

constexpr int kKeyFrames = 20;
constexpr int kFrameStride = 4;
constexpr std::int32_t kCameraId = kLoadedCameraIdOffset;

// The grey value of the raw left image at the point's pixel, or 0 outside it.
std::uint8_t greyAt(const tracker::Camera& camera, const cv::Mat& image,
                    const Eigen::Vector3f& point) {
  Eigen::Vector2d pixel;
  if (!camera.rayToPixel(point.cast<double>(), pixel)) return 0;
  const int x = static_cast<int>(std::lround(pixel.x()));
  const int y = static_cast<int>(std::lround(pixel.y()));
  if (x < 0 || y < 0 || x >= image.cols || y >= image.rows) return 0;
  return image.at<std::uint8_t>(y, x);
}

// Key frames at every fourth stereo pair, each with the left camera's cloud (normals on) and the
// grey values of the raw left image. The vehicle stands still in the excerpt, so the key frames
// are placed 5 cm apart along x to spread the exported clouds.
std::unique_ptr<SlamMap> buildStereoCloudMap() {
  const api::CameraCalibrations calibration = test_support::readEurocCalibration();
  test_support::StereoRig rig;
  for (int i = 0; i < 2; ++i) {
    rig.cameras[i] =
        createCamera(calibration.at(i), calibration[i].imageWidth, calibration[i].imageHeight);
    rig.imuToCamera.push_back(calibration[i].imuToCamera);
  }
  odometry::Parameters parameters;
  parameters.tracker.pointCloudNormalsEnabled = true;
  test_support::StereoPipeline pipeline(rig, parameters);
  const std::vector<std::int64_t> stamps = test_support::readEurocFrameStamps(
      test_support::sharedDataPath(test_support::kEurocFrameTimesPath));

  std::unique_ptr<SlamMap> map = SlamMap::create();
  CameraRecord& camera = map->addCamera(kCameraId);
  camera.transform = util::Transform::fromMatrix(rig.imuToCamera[0]);
  const double pinhole[4] = {458.654, 457.296, 367.215, 248.375};
  camera.model = createCameraModel(kPinholeModelKind, pinhole, 4);
  const util::Transform cameraToImu =
      util::Transform::fromMatrix(Eigen::Matrix4d(rig.imuToCamera[0].inverse()));
  for (int k = 0; k < kKeyFrames; ++k) {
    const std::string name = std::to_string(stamps.at(k * kFrameStride)) + ".png";
    const std::vector<cv::Mat> images = {
        test_support::readGreyPng(test_support::eurocFramePath(0, name)),
        test_support::readGreyPng(test_support::eurocFramePath(1, name))};
    const tracker::CameraFrame& left = pipeline.run(images);
    if (!left.depthFrame) ADD_FAILURE() << "no depth for " << name;
    if (!left.depthFrame) continue;
    const PointCloudData& depthCloud = left.depthFrame->getPointCloud();
    auto cloud = std::make_shared<KeyFramePointCloud>();
    cloud->points = depthCloud.points;
    cloud->normals = depthCloud.normals;
    cloud->mean = depthCloud.mean;
    for (const Eigen::Vector3f& point : cloud->points) {
      cloud->colors.pushByte(greyAt(*rig.cameras[0], images[0], point));
    }

    const std::int32_t id = k + 1;
    KeyFrame& keyFrame = map->addKeyFrame(id);
    keyFrame.time = test_support::secondsSince(stamps[k * kFrameStride], stamps[0]);
    keyFrame.pose = util::Transform::compose(
        util::Transform::make(Eigen::Vector3d(0.05 * k, 0.0, 0.0), Eigen::Quaterniond::Identity()),
        cameraToImu);
    keyFrame.odometryPose = keyFrame.pose;
    keyFrame.pointCloud = cloud;
    if (id > 1) {
      map->setPreviousKeyFrame(id, id - 1);
      const KeyFrame& previous = map->keyFrame(id - 1, false);
      map->addConstraint(id - 1, id)
          .setRelativePose(
              util::Transform::compose(util::Transform::inverse(keyFrame.pose), previous.pose), {});
    }
  }
  return map;
}

TEST(EurocMapFiles, StereoCloudsRoundTripAndExport) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  std::unique_ptr<SlamMap> map = buildStereoCloudMap();
  ASSERT_EQ(map->keyFrameCount(), static_cast<std::uint64_t>(kKeyFrames));
  std::size_t points = 0;
  for (const auto& [id, keyFrame] : map->keyFrames()) {
    EXPECT_GT(keyFrame.pointCloud->points.size(), 1000u);
    EXPECT_EQ(keyFrame.pointCloud->normals.size(), keyFrame.pointCloud->points.size());
    points += keyFrame.pointCloud->points.size();
  }

  test_support::TemporaryDirectory directory;
  const std::string binary = directory / "map.bin";
  saveMap(*map, binary);
  const std::string written = util::readFile(binary);
  // Everything comes back exactly, rotations too: the writer picks for each pose the matrix that
  // the pose read from it reproduces (the camera id is a loaded one already, so the loading
  // offset does not change it).
  std::string previous = written;
  for (int load = 1; load <= 2; ++load) {
    std::unique_ptr<SlamMap> reloaded = SlamMap::create();
    std::istringstream stream(previous);
    ASSERT_TRUE(readBinary(*reloaded, stream, false));
    const std::string rewritten = test_support::binaryOf(*reloaded);
    ASSERT_EQ(rewritten.size(), written.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < written.size(); ++i) changed += previous[i] != rewritten[i];
    std::printf("EuRoC stereo map: load %d changes %zu of %zu bytes\n", load, changed,
                written.size());
    EXPECT_EQ(changed, 0u);
    previous = rewritten;
  }
  std::unique_ptr<SlamMap> loaded = SlamMap::create();
  loadMap(*loaded, binary, false);
  ASSERT_EQ(loaded->keyFrameCount(), static_cast<std::uint64_t>(kKeyFrames));
  const KeyFramePointCloud& first = *loaded->keyFrame(1, false).pointCloud;
  EXPECT_EQ(first.colors.channels(), 3);
  EXPECT_EQ(first.colors.pointCount(), first.points.size());

  std::printf("EuRoC stereo map: %d key frames, %zu points\n", kKeyFrames, points);
  for (const char* name : {"map.bin", "map.ply", "map.pcd", "map.sparse.ply"}) {
    const std::string path = directory / name;
    if (std::string(name) != "map.bin") saveMap(*map, path);
    const auto size = std::filesystem::file_size(path);
    std::printf("  %-15s %10ju bytes\n", name, static_cast<std::uintmax_t>(size));
    ::testing::Test::RecordProperty(std::string(name) + " bytes", std::to_string(size));
  }
  const std::string ply = util::readFile(directory / "map.ply");
  EXPECT_EQ(ply.rfind("ply\nformat ascii 1.0\nelement vertex " + std::to_string(points) + "\n", 0),
            0u);
  EXPECT_NE(ply.find("property uint8 red\n"), std::string::npos);
  EXPECT_NE(ply.find("property float nx\n"), std::string::npos);
  const std::string pcd = util::readFile(directory / "map.pcd");
  EXPECT_NE(pcd.find("FIELDS x y z rgb\n"), std::string::npos);
  EXPECT_NE(pcd.find("POINTS " + std::to_string(points) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace slam
