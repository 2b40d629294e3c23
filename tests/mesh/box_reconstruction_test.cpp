// Known answers of the whole mesh build: a box with a colour tint per face, seen by 24 colour key
// frames, meshed with and without normals, with vertex colours and with texturing, with and
// without depth noise.

#include <array>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>

#include "mesh/mesh_builder.h"
#include "mesh/mesh_data.h"
#include "tests/mesh/mesh_fixtures.h"
#include "tests/support/temporary_directory.h"

namespace mapping {
namespace {

using test_support::BoxCloudOptions;
using test_support::TintedBox;

constexpr float kResolution = 0.02f;

// The truncated distance also leaves a closed shell about one truncation distance inside the box,
// between the band behind the surface and the unobserved interior. Its faces face away from the
// cameras (quality 0); the faces of quality 0 are dropped.
odometry::SlamParameters boxParameters(bool texturing) {
  odometry::SlamParameters parameters;
  parameters.meshResolution = kResolution;
  parameters.meshMinFaceQuality = 0.25f;
  parameters.meshTexturing = texturing;
  parameters.meshMaxTextureSize = 2048;
  return parameters;
}

const TintedBox& box() {
  static const TintedBox instance;
  return instance;
}

struct GeometryCase {
  const char* name;
  bool normals;
  double depthNoise;
  // Bars of the noise-free clouds; with noise the figures are reported.
  bool exact;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const GeometryCase& value, std::ostream* os) { *os << value.name; }

class BoxGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(BoxGeometry, VerticesLieOnTheBoxAndCoverIt) {
  const GeometryCase& c = GetParam();
  BoxCloudOptions options;
  options.normals = c.normals;
  options.depthNoise = c.depthNoise;
  const odometry::SlamParameters parameters = boxParameters(false);
  auto builder = MeshBuilder::create(parameters);
  MeshData mesh;
  builder->buildMesh(box().keyFrames(options), mesh);
  const test_support::BoxMeshFigures figures = test_support::measureBoxMesh(box(), mesh, kResolution);
  const Eigen::Vector3d colorError = test_support::vertexColorError(box(), mesh);
  std::printf(
      "[ figures ] %s: %zu vertices, %zu faces; within 1 res %.4f, within 2 res %.4f, median "
      "%.3f res, coverage %.4f; vertex colour median error %.1f %.1f %.1f\n",
      c.name, figures.vertices, figures.faces, figures.withinOne, figures.withinTwo,
      figures.medianDistance, figures.coverage, colorError.x(), colorError.y(), colorError.z());
  ASSERT_GT(figures.faces, 1000u);
  // Every index stays inside its vector.
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_LT(mesh.triangles[t][i], mesh.positions.size());
      ASSERT_LT(mesh.normalIndices[t][i], mesh.normals.size());
      ASSERT_LT(mesh.colorIndices[t][i], mesh.colors.pointCount());
    }
  }
  EXPECT_EQ(mesh.faceQuality.size(), mesh.triangles.size());
  EXPECT_TRUE(mesh.texture.empty());
  if (!c.exact) return;
  EXPECT_GE(figures.withinOne, 0.99);
  EXPECT_EQ(figures.withinTwo, 1.0);
  EXPECT_LE(figures.medianDistance, 0.3);
  EXPECT_GE(figures.coverage, 0.95);
  for (int channel = 0; channel < 3; ++channel) EXPECT_LE(colorError[channel], 16.0);
}

INSTANTIATE_TEST_SUITE_P(Clouds, BoxGeometry,
                         testing::Values(GeometryCase{"normals", true, 0.0, true},
                                         GeometryCase{"viewing directions", false, 0.0, true},
                                         GeometryCase{"normals, 5 mm noise", true, 0.005, false}),
                         [](const testing::TestParamInfo<GeometryCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

struct TextureCase {
  const char* name;
  double depthNoise;
  bool exact;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const TextureCase& value, std::ostream* os) { *os << value.name; }

class BoxTexture : public testing::TestWithParam<TextureCase> {};

// The OBJ, MTL and PNG read back: textured triangles show their face's tint and the texture at
// their centroids the surface colour.
TEST_P(BoxTexture, TexturedTrianglesShowTheirFace) {
  const TextureCase& c = GetParam();
  BoxCloudOptions options;
  options.depthNoise = c.depthNoise;
  const odometry::SlamParameters parameters = boxParameters(true);
  auto builder = MeshBuilder::create(parameters);
  MeshData mesh;
  builder->buildMesh(box().keyFrames(options), mesh);
  ASSERT_FALSE(mesh.texture.empty());
  ASSERT_EQ(mesh.faceTextured.size(), mesh.triangles.size());

  test_support::TemporaryDirectory directory;
  const std::string path = directory.path() + "/box.obj";
  saveObj(mesh, path);
  const test_support::ObjFile obj = test_support::readObj(path);
  EXPECT_EQ(obj.mtllib, "box.mtl");
  std::vector<unsigned char> rgb;
  unsigned width = 0, height = 0;
  ASSERT_EQ(lodepng::decode(rgb, width, height, directory.path() + "/box.png", LCT_RGB, 8), 0u);
  ASSERT_EQ(static_cast<int>(width), mesh.texture.cols);

  std::size_t tinted = 0;
  std::array<std::vector<double>, 3> differences;
  for (std::size_t f = 0; f < obj.texturedFaces.size(); ++f) {
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    Eigen::Vector2d uv = Eigen::Vector2d::Zero();
    for (int i = 0; i < 3; ++i) {
      centroid += obj.positions.at(obj.texturedFaces[f][i]) / 3.0;
      uv += obj.texCoords.at(obj.texturedFaceTexCoords[f][i]) / 3.0;
    }
    const int x = std::min<int>(width - 1, static_cast<int>(uv.x() * width));
    const int y = std::min<int>(height - 1, static_cast<int>((1.0 - uv.y()) * height));
    const unsigned char* pixel = &rgb[3 * (static_cast<std::size_t>(y) * width + x)];
    const Eigen::Vector3d texel(pixel[0], pixel[1], pixel[2]);
    int face = 0;
    box().surfaceDistance(centroid, &face);
    if (box().nearestTint(texel) == face) ++tinted;
    const Eigen::Vector3d expected = box().surfaceColor(centroid);
    for (int channel = 0; channel < 3; ++channel) {
      differences[channel].push_back(std::fabs(texel[channel] - expected[channel]));
    }
  }
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  const double tintedFraction =
      static_cast<double>(tinted) / static_cast<double>(obj.texturedFaces.size());
  const Eigen::Vector3d error(median(differences[0]), median(differences[1]),
                              median(differences[2]));
  std::printf(
      "[ figures ] %s: %zu textured faces of %zu triangles, %zu untextured; own tint %.4f; "
      "centroid colour median error %.1f %.1f %.1f; texture %dx%d\n",
      c.name, obj.texturedFaces.size(), mesh.triangles.size(), obj.untexturedFaces,
      tintedFraction, error.x(), error.y(), error.z(), mesh.texture.cols, mesh.texture.rows);
  ASSERT_GT(obj.texturedFaces.size(), 1000u);
  if (!c.exact) return;
  EXPECT_GE(tintedFraction, 0.95);
  for (int channel = 0; channel < 3; ++channel) EXPECT_LE(error[channel], 8.0);
}

INSTANTIATE_TEST_SUITE_P(Clouds, BoxTexture,
                         testing::Values(TextureCase{"exact", 0.0, true},
                                         TextureCase{"noise", 0.005, false}),
                         [](const testing::TestParamInfo<TextureCase>& info) {
                           return std::string(info.param.name);
                         });

// Clouds without colours, as the stereo depth of grey cameras gives them: the key-frame images
// texture the faces they see all the same, the textured mesh keeps every face of the untextured
// one (with the default quality limit the inner shell too, which no image sees), and the faces
// that no image textures show the images' colours at their vertices.
TEST(BoxTextureOfUncolouredClouds, ImagesTextureTheFacesAndTheRestKeepsVertexColours) {
  BoxCloudOptions options;
  options.colors = false;
  const std::vector<quorlis::mapping::KeyFrame> keyFrames = box().keyFrames(options);
  MeshData meshes[2];
  for (const bool texturing : {false, true}) {
    odometry::SlamParameters parameters = boxParameters(texturing);
    parameters.meshMinFaceQuality = odometry::SlamParameters().meshMinFaceQuality;
    MeshBuilder::create(parameters)->buildMesh(keyFrames, meshes[texturing ? 1 : 0]);
  }
  const MeshData& plain = meshes[0];
  const MeshData& textured = meshes[1];
  ASSERT_FALSE(textured.texture.empty());
  EXPECT_EQ(textured.triangles, plain.triangles);

  test_support::TemporaryDirectory directory;
  const std::string path = directory.path() + "/box.obj";
  saveObj(textured, path);
  const test_support::ObjFile obj = test_support::readObj(path);
  EXPECT_EQ(obj.texturedFaces.size() + obj.untexturedFaces, plain.triangles.size());
  ASSERT_EQ(obj.colors.size(), obj.positions.size());
  std::size_t tinted = 0;
  for (const std::array<int, 3>& face : obj.texturedFaces) {
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const int v : face) centroid += obj.positions.at(static_cast<std::size_t>(v)) / 3.0;
    tinted += box().surfaceDistance(centroid) < 2 * kResolution ? 1 : 0;
  }
  std::size_t coloured = 0, outer = 0;
  for (std::size_t v = 0; v < obj.positions.size(); ++v) {
    if (box().surfaceDistance(obj.positions[v]) > kResolution) continue;
    ++outer;
    coloured += obj.colors[v].isZero() ? 0 : 1;
  }
  std::printf(
      "[ figures ] uncoloured clouds: %zu textured faces, %zu untextured, of %zu; %zu of %zu "
      "surface vertices coloured\n",
      obj.texturedFaces.size(), obj.untexturedFaces, plain.triangles.size(), coloured, outer);
  EXPECT_GT(obj.texturedFaces.size(), plain.triangles.size() / 3);
  EXPECT_GT(obj.untexturedFaces, 0u);
  EXPECT_EQ(tinted, obj.texturedFaces.size()) << "textured faces off the box surface";
  EXPECT_GT(coloured, outer * 9 / 10);
}

}  // namespace
}  // namespace mapping
