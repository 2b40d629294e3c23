// The mesh files of `make demo` read back as a viewer reads them: euroc_demo with
// config/euroc_slam_mesh.yaml over the moving EuRoC segment. A face with texture coordinates shows
// the key-frame images of the texture, not the black of its unfilled cells; the faces that no
// image sees carry no texture coordinates and show their vertex colours under a material without
// a texture; every material is one word, and none makes the mesh transparent in readers that take
// "Tr" as the opacity or as its complement.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/mesh/mesh_fixtures.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"

namespace {

constexpr char kSegment[] = "euroc-mh01-segment";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class DemoMesh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dataset = test_support::sharedDataPath(kSegment);
    if (!std::filesystem::exists(dataset)) return;
    folder_ = new test_support::TemporaryDirectory();
    const std::string command = quoted(QUORLIS_EUROC_DEMO) + " " + quoted(dataset) + " " +
                                quoted(dataset + "/calibration.json") + " " + quoted(output()) +
                                " " +
                                quoted(std::string(QUORLIS_CONFIG_DIR) + "/euroc_slam_mesh.yaml") +
                                " > " + quoted(*folder_ / "demo.log") + " 2>&1";
    status_ = std::system(command.c_str());
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "shared test data " << kSegment << " is absent";
    ASSERT_EQ(status_, 0) << "euroc_demo failed; its output is in " << (*folder_ / "demo.log");
  }

  static std::string output() { return *folder_ / "out"; }

  static test_support::TemporaryDirectory* folder_;
  static int status_;
};

test_support::TemporaryDirectory* DemoMesh::folder_ = nullptr;
int DemoMesh::status_ = -1;

double area(const test_support::ObjFile& obj, const std::array<int, 3>& face) {
  const Eigen::Vector3d a = obj.positions.at(face[0]), b = obj.positions.at(face[1]),
                        c = obj.positions.at(face[2]);
  return 0.5 * (b - a).cross(c - a).norm();
}

// Each material a single word; none transparent: no "Tr" (its meaning differs between
// readers), no opacity map, an opacity "d" of 1 if any. The faces with texture coordinates are
// drawn in materials with the texture map, the others in materials without one.
TEST_F(DemoMesh, MaterialsAreSingleWordsOpaqueAndMatchTheFaces) {
  const test_support::ObjFile obj = test_support::readObj(output() + "/mesh.obj");
  ASSERT_EQ(obj.mtllib, "mesh.mtl");
  const std::vector<test_support::MtlMaterial> materials =
      test_support::readMtl(output() + "/mesh.mtl");
  ASSERT_FALSE(materials.empty());
  std::set<std::string> textureMaterials, plainMaterials;
  for (const test_support::MtlMaterial& material : materials) {
    EXPECT_FALSE(material.name.empty());
    EXPECT_EQ(material.name.find_first_of(" \t"), std::string::npos)
        << "\"" << material.name << "\" is more than one word";
    if (const std::string* tr = material.find("Tr"))
      ADD_FAILURE() << material.name << ": Tr " << *tr;
    EXPECT_EQ(material.find("map_d"), nullptr) << material.name;
    if (const std::string* d = material.find("d")) EXPECT_EQ(std::stod(*d), 1.0) << material.name;
    const std::string* map = material.find("map_Kd");
    (map != nullptr ? textureMaterials : plainMaterials).insert(material.name);
    if (map != nullptr) {
      EXPECT_EQ(*map, "mesh.png");
      EXPECT_TRUE(std::filesystem::exists(output() + "/" + *map));
    }
  }
  ASSERT_FALSE(obj.texturedFaces.empty());
  ASSERT_GT(obj.untexturedFaces, 0u);
  for (const std::string& material : obj.texturedFaceMaterials) {
    ASSERT_EQ(textureMaterials.count(material), 1u) << "textured face in \"" << material << "\"";
  }
  for (const std::string& material : obj.untexturedFaceMaterials) {
    ASSERT_EQ(plainMaterials.count(material), 1u) << "untextured face in \"" << material << "\"";
  }
  // The faces without texture show their vertices' colours.
  EXPECT_EQ(obj.colors.size(), obj.positions.size());
}

// No face with texture coordinates has all three corners on one texel outside the key-frame
// images, nor on three such texels apart: the texture's unfilled cells are black (0, 0, 0),
// which the grey images are not on all three corners of a face.
TEST_F(DemoMesh, TexturedFacesLieOnTheImagesOfTheTexture) {
  const test_support::ObjFile obj = test_support::readObj(output() + "/mesh.obj");
  const cv::Mat texture = cv::imread(output() + "/mesh.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(texture.empty());
  std::size_t oneBlackTexel = 0, allBlack = 0, blackCorners = 0;
  double texturedArea = 0, oneBlackTexelArea = 0, untexturedArea = 0;
  for (std::size_t f = 0; f < obj.texturedFaces.size(); ++f) {
    std::set<std::pair<int, int>> texels;
    bool black = true;
    for (int i = 0; i < 3; ++i) {
      const int t = obj.texturedFaceTexCoords[f][i];
      ASSERT_GE(t, 0) << "face " << f << " has texture coordinates on some corners only";
      const Eigen::Vector2d& uv = obj.texCoords.at(static_cast<std::size_t>(t));
      ASSERT_TRUE(uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1) << uv.transpose();
      const int x = std::min(texture.cols - 1, static_cast<int>(uv.x() * texture.cols));
      const int y = std::min(texture.rows - 1, static_cast<int>((1 - uv.y()) * texture.rows));
      texels.insert({x, y});
      const bool blackCorner = texture.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 0, 0);
      blackCorners += blackCorner;
      black = black && blackCorner;
    }
    const double a = area(obj, obj.texturedFaces[f]);
    texturedArea += a;
    allBlack += black;
    if (texels.size() == 1 && black) {
      ++oneBlackTexel;
      oneBlackTexelArea += a;
    }
  }
  for (const std::array<int, 3>& face : obj.untexturedFaceVertices)
    untexturedArea += area(obj, face);
  const double total = texturedArea + untexturedArea;
  std::printf(
      "[ figures ] demo mesh: %zu faces, %zu with texture coordinates (%.1f %% of the area), %zu "
      "without (%.1f %%); %zu textured faces on one black texel (%.1f %% of the area), %zu of "
      "%zu corners on black texels\n",
      obj.texturedFaces.size() + obj.untexturedFaces, obj.texturedFaces.size(),
      100 * texturedArea / total, obj.untexturedFaces, 100 * untexturedArea / total, oneBlackTexel,
      100 * oneBlackTexelArea / total, blackCorners, 3 * obj.texturedFaces.size());
  EXPECT_EQ(oneBlackTexel, 0u);
  // Nor on black texels apart.
  EXPECT_EQ(allBlack, 0u);
}

}  // namespace
