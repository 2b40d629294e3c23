// The mesh builder's sample gathering, its traverser, the face step and the texture steps around
// the build.

#include "mesh/mesh_builder.h"

#include <gtest/gtest.h>

#include "mesh/internal/mesh_post_processing.h"
#include "mesh/internal/mesh_samples.h"
#include "mesh/internal/texturization.h"
#include "mesh/mesh_data.h"
#include "tests/mesh/mesh_fixtures.h"
#include "util/bitmap.h"

namespace mapping {
namespace {

using test_support::BoxCloudOptions;
using test_support::mappingKeyFrame;
using test_support::VectorPointCloud;

std::shared_ptr<quorlis::Bitmap> colorImage(int width = 640, int height = 480) {
  return util::Bitmap::createZeroed(width, height, quorlis::ColorFormat::RGB);
}

// A key frame at the origin looking along +z with the given points (camera coordinates).
quorlis::mapping::KeyFrame keyFrameWith(std::int64_t id, std::shared_ptr<VectorPointCloud> cloud,
                                        std::shared_ptr<quorlis::Bitmap> image = nullptr,
                                        double focal = 500) {
  return mappingKeyFrame(id, Eigen::Isometry3d::Identity(),
                         test_support::pinholeCamera(640, 480, focal), std::move(image),
                         std::move(cloud));
}

const test_support::TintedBox& box() {
  static const test_support::TintedBox instance;
  return instance;
}

std::vector<quorlis::mapping::KeyFrame> boxKeyFrames(int count) {
  BoxCloudOptions options;
  options.pixelStep = 8;
  return box().keyFrames(options, count);
}

TEST(MeshSamples, DistanceLimitsColoursAndTextureKeyFrames) {
  odometry::SlamParameters parameters;
  Texturizer plain(parameters);
  auto cloud = std::make_shared<VectorPointCloud>();
  cloud->positions = {{0, 0, 0.5f}, {0, 0, 4.0f}, {0, 0, 0.49f}, {0, 0, 4.01f}, {0, 0.3f, 1}};
  cloud->colors = {{255, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 255}};
  std::vector<MeshSample> samples;
  gatherSamples(keyFrameWith(3, cloud), parameters, plain, samples);
  // Both limits are kept; without normals the normal is the viewing direction.
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].distance, 0.5f);
  EXPECT_EQ(samples[1].distance, 4.0f);
  EXPECT_EQ(samples[0].color, (Vec3{1, 0, 0}));
  EXPECT_EQ(samples[2].normal, samples[2].viewDirection);
  EXPECT_EQ(samples[2].textureKeyFrameId, 0);

  // Black points go with meshColoredPointsOnly; clouds without colours keep every point.
  parameters.meshColoredPointsOnly = true;
  samples.clear();
  gatherSamples(keyFrameWith(3, cloud), parameters, plain, samples);
  EXPECT_EQ(samples.size(), 2u);
  cloud->colors.clear();
  samples.clear();
  gatherSamples(keyFrameWith(3, cloud), parameters, plain, samples);
  EXPECT_EQ(samples.size(), 3u);

  // Normals facing the camera, as the engine's clouds carry them, are turned away from it.
  cloud->normals = {{0, 0, -1}, {0, 0, 1}, {0, 0, -1}, {0, 0, -1}, {0, -0.6f, -0.8f}};
  samples.clear();
  gatherSamples(keyFrameWith(3, cloud), parameters, plain, samples);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].normal, (Vec3{0, 0, 1}));
  EXPECT_EQ(samples[1].normal, (Vec3{0, 0, 1}));
  EXPECT_EQ(samples[2].normal, (Vec3{0, 0.6f, 0.8f}));

  // A key frame without a point cloud gives nothing.
  samples.clear();
  gatherSamples(keyFrameWith(3, nullptr), parameters, plain, samples);
  EXPECT_TRUE(samples.empty());
}

TEST(MeshSamples, TextureKeyFrameOnlyInsideTheImage) {
  odometry::SlamParameters parameters;
  parameters.meshTexturing = true;
  parameters.meshMaxTextureSize = 2048;
  Texturizer texturizer(parameters);
  auto cloud = std::make_shared<VectorPointCloud>();
  // With focal length 512 and the centre at x 320, x/z = 0.625 projects exactly onto x = 640.
  cloud->positions = {{0.625f, 0, 1}, {0.6f, 0, 1}};
  cloud->colors = {{10, 20, 30}, {10, 20, 30}};
  std::vector<MeshSample> samples;
  gatherSamples(keyFrameWith(7, cloud, colorImage(), 512), parameters, texturizer, samples);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].textureKeyFrameId, 0);
  EXPECT_EQ(samples[0].color, (Vec3{0, 0, 0}));
  EXPECT_EQ(samples[1].textureKeyFrameId, 7);
  EXPECT_EQ(texturizer.registeredKeyFrames(), std::vector<std::int32_t>{7});
}

TEST(MeshBuilder, EmptyResultsAndTheirWarnings) {
  odometry::SlamParameters parameters;
  auto builder = MeshBuilder::create(parameters);
  MeshData mesh;
  mesh.positions = {{1, 2, 3}};
  builder->buildMesh({}, mesh);
  EXPECT_TRUE(mesh.empty());

  // Every point out of range, or no point cloud at all: no samples, no mesh, no error.
  auto far = std::make_shared<VectorPointCloud>();
  for (int i = 0; i < 100; ++i) far->positions.push_back({0.01f * i, 0, 5.0f});
  builder->buildMesh({keyFrameWith(1, far), keyFrameWith(2, nullptr)}, mesh);
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(mesh.triangles.empty());

  // Texturing without any colour image.
  parameters.meshTexturing = true;
  auto texturing = MeshBuilder::create(parameters);
  std::vector<quorlis::mapping::KeyFrame> keyFrames = boxKeyFrames(2);
  for (quorlis::mapping::KeyFrame& keyFrame : keyFrames) {
    keyFrame = mappingKeyFrame(keyFrame.id, box().poses[keyFrame.id - 1], box().camera, nullptr,
                               keyFrame.pointCloud);
  }
  testing::internal::CaptureStderr();
  texturing->buildMesh(keyFrames, mesh);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: no color data for texturization\n");
  EXPECT_TRUE(mesh.empty());
}

TEST(MeshBuilder, TraverserLookupsThatMiss) {
  odometry::SlamParameters parameters;
  auto builder = MeshBuilder::create(parameters);
  MeshData mesh;
  builder->buildMesh(boxKeyFrames(2), mesh);
  ASSERT_FALSE(mesh.empty());
  meshOctree::Octree<float>::Voxel voxel{{4095, 4095, 4095}, 12, {0, 0, 0}, 0.001f};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(builder->shouldExpand(voxel, {}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorlis WARN: should not happen\n");
  // The root cell exists and is subdivided.
  voxel.index = {0, 0, 0};
  voxel.depth = 0;
  EXPECT_TRUE(builder->shouldExpand(voxel, {}));
  // A point between grid corners of every existing cell.
  const meshOctree::Octree<float>::RootInfo& root = builder->root();
  const float step = root.width / static_cast<float>(1 << 20);
  testing::internal::CaptureStderr();
  EXPECT_EQ(builder->isoValue({root.center[0] + 3.3f * step, root.center[1] + 7.4f * step,
                               root.center[2] + 11.2f * step}),
            1.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: should not happen (vertex not found)\n");
}

TEST(MeshBuilder, FaceQualityRuleAndRandomSpacing) {
  odometry::SlamParameters parameters;
  parameters.meshResolution = 0.03f;
  parameters.meshMinFaceQuality = 0.0f;
  auto builder = MeshBuilder::create(parameters);
  const std::vector<quorlis::mapping::KeyFrame> keyFrames = boxKeyFrames(4);
  MeshData first;
  builder->buildMesh(keyFrames, first);
  ASSERT_GT(first.triangles.size(), 100u);
  for (float quality : first.faceQuality) EXPECT_GT(quality, 0.0f);
  EXPECT_EQ(first.normals.size(), first.triangles.size());
  EXPECT_EQ(first.colors.pointCount(), first.positions.size());

  // The same batch gives the same mesh unless the spacing is random: the generator goes on.
  MeshData again;
  builder->buildMesh(keyFrames, again);
  EXPECT_EQ(again.positions, first.positions);
  parameters.meshRandomSampleSpacing = true;
  MeshData random1, random2;
  builder->buildMesh(keyFrames, random1);
  builder->buildMesh(keyFrames, random2);
  EXPECT_NE(random1.positions, random2.positions);
}

TEST(MeshPostProcessing, NeighboursSmoothingAndQuality) {
  NeighbourLists lists;
  lists.build({{0, 1, 2}, {2, 1, 3}}, 5);
  // Vertex 1 sees 0 and 2 from the first triangle, 2 and 3 from the second: 2 twice.
  const auto range = lists.ranges[1];
  std::vector<std::uint32_t> neighbours(lists.neighbours.begin() + range.first,
                                        lists.neighbours.begin() + range.second);
  std::sort(neighbours.begin(), neighbours.end());
  EXPECT_EQ(neighbours, (std::vector<std::uint32_t>{0, 2, 2, 3}));
  EXPECT_EQ(lists.ranges[4].first, lists.ranges[4].second);

  // An isolated vertex keeps its position through all iterations.
  odometry::SlamParameters parameters;
  SignedDistanceOctree octree(parameters);
  const std::vector<MeshSample> noSamples;
  octree.build(OctreeCube{}, noSamples);
  const std::vector<Vec3> extracted{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {5, 5, 5}};
  const std::vector<Vec3> smoothed = smoothVertices(octree, lists, extracted);
  EXPECT_EQ(smoothed[4], extracted[4]);
  EXPECT_NE(smoothed[0], extracted[0]);

  // Quality: the best agreeing corner (capped at 1) times the mean confidence.
  VertexAttributes up, down, none;
  up.normal = {0, 0, 1};
  up.confidence = 1.0f;
  down.normal = {0, 0, -1};
  down.confidence = 1.0f;
  const Vec3 n = faceNormal({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  EXPECT_EQ(n, (Vec3{0, 0, 1}));
  EXPECT_FLOAT_EQ(faceQuality({&up, &down, &none}, n), 2.0f / 3.0f);
  EXPECT_EQ(faceQuality({&down, &down, &down}, n), 0.0f);
  EXPECT_EQ(faceNormal({0, 0, 0}, {1, 0, 0}, {2, 0, 0}), (Vec3{0, 0, 0}));

  // Far from every coloured sample: no colour, no confidence.
  const VertexAttributes far = vertexAttributes(octree, 0.05f, {9, 9, 9});
  EXPECT_EQ(far.confidence, 0.0f);
  EXPECT_EQ(far.color, (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(Texturization, KeyFramesLeaveTheAtlasWithTheMap) {
  odometry::SlamParameters parameters;
  parameters.meshTexturing = true;
  parameters.meshMaxTextureSize = 2048;
  Texturizer texturizer(parameters);
  std::vector<quorlis::mapping::KeyFrame> keyFrames;
  for (int id = 1; id <= 4; ++id) {
    keyFrames.push_back(keyFrameWith(id, nullptr, colorImage()));
    texturizer.registerKeyFrame(keyFrames.back());
  }
  MeshData mesh;
  texturizer.finish(keyFrames, mesh);
  EXPECT_EQ(texturizer.registeredKeyFrames(), (std::vector<std::int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(mesh.texture.cols, 3 * 640);
  // Key frames 2 and 4 left the map; the next new key frame takes the cell freed last.
  const int cellOfFour = texturizer.atlas()->cellOf(4);
  texturizer.finish({keyFrames[0], keyFrames[2]}, mesh);
  EXPECT_EQ(texturizer.registeredKeyFrames(), (std::vector<std::int32_t>{1, 3}));
  texturizer.registerKeyFrame(keyFrameWith(9, nullptr, colorImage()));
  EXPECT_EQ(texturizer.atlas()->cellOf(9), cellOfFour);

}

}  // namespace
}  // namespace mapping
