// A mesh of real stereo depth: ten pairs of the EuRoC excerpt, taken while the vehicle stands
// still, so every key frame sits at the same pose.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "mesh/mesh_builder.h"
#include "mesh/mesh_data.h"
#include "parameters/parameters.h"
#include "tests/mesh/mesh_fixtures.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "tests/support/stereo_pipeline.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/point_cloud_data.h"

namespace mapping {
namespace {

// The stereo-depth clouds (left rectified camera, with normals) of ten pairs spread over the
// excerpt.
std::vector<std::shared_ptr<test_support::VectorPointCloud>> eurocClouds() {
  const api::CameraCalibrations calibration = test_support::readEurocCalibration();
  test_support::StereoRig rig;
  for (int i = 0; i < 2; ++i) {
    // Cameras and their extrinsics are filled in the same order, so index i means the same camera
    // in both arrays and in the image pairs built below.
    rig.cameras[i] = tracker::createCamera(calibration[i], calibration[i].imageWidth,
                                           calibration[i].imageHeight);
    rig.imuToCamera.push_back(calibration[i].imuToCamera);
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(test_support::sharedDataPath(
           std::string(test_support::kEurocFolder) + "/mav0/cam0/data"))) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the choice of frames repeatable and
  // feeds the pipeline in ascending name order.
  std::sort(names.begin(), names.end());
  odometry::Parameters parameters;
  // Needed for the clouds to carry normals; the copy loop below leaves them out when the depth
  // frame has none.
  parameters.tracker.pointCloudNormalsEnabled = true;
  test_support::StereoPipeline pipeline(rig, parameters);
  std::vector<std::shared_ptr<test_support::VectorPointCloud>> clouds;
  // Every ninth pair is taken: indices 0, 9, 18 up to 81 if each yields depth, so at least 82
  // names are needed for ten clouds.
  for (std::size_t index = 0; index < names.size() && clouds.size() < 10; index += 9) {
    std::vector<cv::Mat> images;
    for (int i = 0; i < 2; ++i) {
      // Only the left folder was listed, so the right image must exist under the same file name.
      images.push_back(test_support::readGreyPng(test_support::eurocFramePath(i, names[index])));
    }
    const tracker::CameraFrame& left = pipeline.run(images);
    // A pair without depth adds no cloud and does not count towards the ten; the loop moves on to
    // later pairs instead.
    if (!left.depthFrame) continue;
    const PointCloudData& data = left.depthFrame->getPointCloud();
    // The points are copied because the pipeline and its frames go away on return, while the
    // clouds live on in the key frames.
    auto cloud = std::make_shared<test_support::VectorPointCloud>();
    for (std::size_t p = 0; p < data.points.size(); ++p) {
      const Eigen::Vector3f& point = data.points[p];
      cloud->positions.push_back({point.x(), point.y(), point.z()});
      if (!data.normals.empty()) {
        const Eigen::Vector3f& normal = data.normals[p];
        cloud->normals.push_back({normal.x(), normal.y(), normal.z()});
      }
    }
    clouds.push_back(cloud);
  }
  return clouds;
}

TEST(EurocMesh, TenStillStereoKeyFrames) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const std::vector<std::shared_ptr<test_support::VectorPointCloud>> clouds = eurocClouds();
  ASSERT_EQ(clouds.size(), 10u);
  std::vector<quorlis::mapping::KeyFrame> keyFrames;
  std::size_t points = 0;
  for (std::size_t i = 0; i < clouds.size(); ++i) {
    points += clouds[i]->size();
    // Ids start at 1, and the identity pose leaves all clouds in one shared camera frame. The null
    // image means there is nothing to texture from.
    keyFrames.push_back(test_support::mappingKeyFrame(static_cast<std::int64_t>(i + 1),
                                                      Eigen::Isometry3d::Identity(),
                                                      test_support::pinholeCamera(), nullptr,
                                                      clouds[i]));
  }
  const odometry::SlamParameters parameters;
  auto builder = MeshBuilder::create(parameters);
  MeshData mesh;
  // Only the build is timed; stereo matching has already finished.
  const auto start = std::chrono::steady_clock::now();
  builder->buildMesh(keyFrames, mesh);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Every vertex lies among the points (plus the octree's reach of a few cells).
  Eigen::AlignedBox3f bounds;
  // A default box is empty, so the first point sets both corners.
  for (const auto& cloud : clouds) {
    for (const quorlis::Vector3f& p : cloud->positions) bounds.extend(Eigen::Vector3f(p.x, p.y, p.z));
  }
  std::size_t outside = 0;
  for (const std::array<float, 3>& p : mesh.positions) {
    // The distance is 0 inside the box, and the comparison adds 1 or 0: a vertex 0.25 outside
    // counts, one 0.15 outside does not.
    outside += bounds.exteriorDistance(Eigen::Vector3f(p[0], p[1], p[2])) > 0.2f;
  }
  std::cout << "[ figures ] EuRoC excerpt, 10 stereo-depth key frames (" << points
            << " points, meshResolution " << parameters.meshResolution << "): buildMesh "
            << seconds * 1e3 << " ms, " << mesh.positions.size() << " vertices, "
            << mesh.triangles.size() << " faces\n";
  // Without a minimum face count, an empty mesh would pass the bounds check with zero vertices
  // outside.
  EXPECT_GT(mesh.triangles.size(), 1000u);
  EXPECT_EQ(outside, 0u);
}

}  // namespace
}  // namespace mapping
