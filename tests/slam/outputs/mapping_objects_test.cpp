/*
 * Checks the wrappers that expose point clouds, meshes and frame sets to the application. The
 * cloud and mesh tests build plain data, wrap it by shared pointer and read it back through the
 * accessors, in places changing the data after wrapping, so the order of steps within a test
 * matters. Further checks cover empty data, indices past the end and concurrent first calls for
 * the colour bytes. The frame set test looks at which parts a clone copies and which it shares.
 */
#include "slam/outputs/internal/mapping_objects.h"

#include <fstream>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/public_camera.h"
#include "mesh/mesh_data.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/bitmap.h"

namespace mapping {
namespace {

using test_support::errorOf;

// Point i is (i, 2i, 3i), so a value read back tells both index and axis: point 2 is (2, 4, 6).
// Normals and colours are left empty for the tests to add.
std::shared_ptr<slam::KeyFramePointCloud> cloudOf(int points) {
  auto cloud = std::make_shared<slam::KeyFramePointCloud>();
  for (int i = 0; i < points; ++i) cloud->points.emplace_back(i, 2.0f * i, 3.0f * i);
  return cloud;
}

TEST(PointCloudImpl, SharesTheKeyFrameCloud) {
  auto cloud = cloudOf(3);
  const PointCloudImpl pointCloud(cloud);
  EXPECT_EQ(pointCloud.size(), 3u);
  EXPECT_FALSE(pointCloud.empty());
  EXPECT_EQ(pointCloud.getPositionData(), cloud->points[0].data()) << "shared, not copied";
  EXPECT_EQ(pointCloud.getPosition(2).y, 4.0f);
  EXPECT_FALSE(pointCloud.hasNormals());
  EXPECT_EQ(pointCloud.getNormalData(), nullptr);
  EXPECT_FALSE(pointCloud.hasColors());
  EXPECT_EQ(pointCloud.getRGB24Data(), nullptr);
  // rfind from position 0 can match at the start alone, so this is a prefix test on the message.
  // Index 3 is one past the three points; the normal lookup fails even at 0 because the cloud has
  // none yet.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { pointCloud.getPosition(3); }).rfind("vector", 0), 0u);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { pointCloud.getNormal(0); }).rfind("vector", 0), 0u);

  // Added after the wrapper was built: it has to look at the shared cloud on each call, not
  // remember at construction that there were no normals.
  cloud->normals.assign(3, Eigen::Vector3f(0, 0, -1));
  EXPECT_TRUE(pointCloud.hasNormals());
  EXPECT_EQ(pointCloud.getNormal(1).z, -1.0f);

  const PointCloudImpl empty(cloudOf(0));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.getPositionData(), nullptr);
}

TEST(PointCloudImpl, Rgb24OfGreyAndColourClouds) {
  auto grey = cloudOf(2);
  // One byte per point here, so two pushes colour both points; the RGB24 view repeats each byte
  // three times.
  grey->colors.pushByte(10);
  grey->colors.pushByte(200);
  const PointCloudImpl greyCloud(grey);
  ASSERT_TRUE(greyCloud.hasColors());
  const std::uint8_t* bytes = greyCloud.getRGB24Data();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 6),
            (std::vector<std::uint8_t>{10, 10, 10, 200, 200, 200}));
  EXPECT_EQ(greyCloud.getRGB24Data(), bytes) << "the cache is filled once";
  EXPECT_NE(errorOf<std::out_of_range>([&] { greyCloud.getRGB24(2); }), "(no error)");

  auto colour = cloudOf(1);
  // Red sits in the lowest byte: 0x030201 gives red 0x01, green 0x02 and blue 0x03.
  colour->colors.pushRgb(0x030201);
  const PointCloudImpl colourCloud(colour);
  EXPECT_EQ(colourCloud.getRGB24(0), (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(std::vector<std::uint8_t>(colourCloud.getRGB24Data(), colourCloud.getRGB24Data() + 3),
            (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(PointCloudImpl, ConcurrentFirstRgb24CallsShareOneCache) {
  // 20000 points mean 60000 colour bytes to fill, which gives the four calls more chance to
  // overlap than a tiny cloud would.
  auto cloud = cloudOf(20000);
  for (int i = 0; i < 20000; ++i) cloud->colors.pushRgb(static_cast<std::uint32_t>(i));
  const PointCloudImpl pointCloud(cloud);
  std::vector<std::future<const std::uint8_t*>> calls;
  for (int i = 0; i < 4; ++i) {
    // The explicit async policy puts each call on its own thread. With the default policy a call
    // could be deferred until get(), and the four would then run one after another.
    calls.push_back(std::async(std::launch::async, [&] { return pointCloud.getRGB24Data(); }));
  }
  const std::uint8_t* first = calls[0].get();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
  EXPECT_EQ(first[3 * 300 + 1], 1);  // green byte of 300 = 0x12c
}

TEST(MeshImpl, EmptyAndFilledMeshes) {
  test_support::TemporaryDirectory directory;
  auto data = std::make_shared<MeshData>();
  const MeshImpl empty(data);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.getPositionData(), nullptr);
  EXPECT_EQ(empty.getNormalData(), nullptr);
  EXPECT_EQ(empty.getFaceVertices(), nullptr);
  EXPECT_EQ(empty.getFaceNormals(), nullptr);
  empty.saveObj(directory / "empty.obj");
  EXPECT_FALSE(std::ifstream(directory / "empty.obj").good()) << "an empty mesh writes nothing";

  auto triangle = std::make_shared<MeshData>();
  triangle->positions = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
  triangle->triangles = {{0, 1, 2}};
  // `unlit` and the later `mesh` hold the same MeshData, so the checks without normals have to
  // come before the normals are filled in below.
  const MeshImpl unlit(triangle);
  EXPECT_FALSE(unlit.hasNormals());
  EXPECT_EQ(unlit.getFaceNormals(), nullptr);
  // getTriangle returns three positions followed by three normals, so index 4 is the normal of the
  // second corner.
  EXPECT_EQ(unlit.getTriangle(0)[4].z, 0.0f) << "no normals: zero";
  triangle->normals = {{1, 0, 0}};
  // All three corners refer to normal 0, hence one normal for three vertices.
  triangle->normalIndices = {{0, 0, 0}};
  const MeshImpl mesh(triangle);
  EXPECT_EQ(mesh.vertexCount(), 3u);
  EXPECT_EQ(mesh.normalCount(), 1u);
  EXPECT_EQ(mesh.faceCount(), 1u);
  EXPECT_EQ(mesh.getFaceVertices()[2], 2u);
  // The positions are read as flat floats, three to a vertex: element 3 is the x of vertex 1.
  EXPECT_EQ(mesh.getPositionData()[3], 2.0f);
  EXPECT_EQ(mesh.getNormalData()[0], 1.0f);
  // The edges (2, 0, 0) and (0, 2, 0) have the cross product (0, 0, 4), so the face normal is (0,
  // 0, 1). The stored normal (1, 0, 0) has z = 0, so the z values tell the two apart.
  const std::array<quorlis::Vector3f, 6> corners = mesh.getTriangle(0);
  EXPECT_EQ(corners[1].x, 2.0f);
  // Face normals replace the stored vertex normal.
  for (int i = 3; i < 6; ++i) EXPECT_EQ(corners[i].z, 1.0f);
  mesh.saveObj(directory / "mesh.obj");
  EXPECT_TRUE(std::ifstream(directory / "mesh.obj").good());
}

TEST(FrameSetImpl, CloneCopiesFramesAndSharesImagesCamerasAndCaches) {
  slam::KeyFrameMotion motion;
  motion.velocity = Eigen::Vector3d(1, 2, 3);
  FrameSetImpl frames(true, std::make_shared<DepthAlignerCache>(),
                      std::make_shared<UndistorterCache>(), motion);
  auto primary = std::make_shared<quorlis::mapping::Frame>(quorlis::mapping::Frame{});
  primary->image = util::Bitmap::createZeroed(4, 4, quorlis::ColorFormat::GRAY);
  primary->cameraPose.camera = std::make_shared<tracker::PublicCamera>(tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 4, 4, 2, 2), 4, 4));
  primary->depthScale = -1.0;
  primary->sparseFeatures.push_back(quorlis::FeaturePoint{5, {1, 1}, {0, 0, 1}, 0});
  frames.primaryFrame = primary;

  const std::shared_ptr<FrameSetImpl> copy = frames.clone();
  // The clone needs Frame objects of its own: dropping an image pointer in one set must not clear
  // it in the other, although both point to the same bitmap until then.
  EXPECT_NE(copy->primaryFrame, frames.primaryFrame);
  EXPECT_EQ(copy->primaryFrame->image, primary->image);
  EXPECT_EQ(copy->primaryFrame->cameraPose.camera, primary->cameraPose.camera);
  EXPECT_EQ(copy->primaryFrame->sparseFeatures.size(), 1u);
  // The secondary frame was never set, so cloning has to pass a null frame on as null.
  EXPECT_EQ(copy->secondaryFrame, nullptr);
  EXPECT_TRUE(copy->depthRegistered);
  EXPECT_EQ(copy->undistorterCache, frames.undistorterCache);
  EXPECT_EQ(copy->depthAlignerCache, frames.depthAlignerCache);
  EXPECT_EQ(copy->motion.velocity, motion.velocity);
  // Releasing the builder's image leaves the copy's.
  builderFrame(frames.primaryFrame).image.reset();
  EXPECT_NE(copy->primaryFrame->image, nullptr);
}

}  // namespace
}  // namespace mapping
