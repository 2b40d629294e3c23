#include "mesh/mesh_data.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <unistd.h>

#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

namespace {

using test_support::errorOf;
using test_support::TemporaryDirectory;

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Two triangles over four vertices, the first coordinate 1.2345678 to show the precision.
mapping::MeshData quad() {
  mapping::MeshData mesh;
  mesh.positions = {{1.2345678f, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}};
  mesh.triangles = {{0, 1, 2}, {0, 2, 3}};
  return mesh;
}

TEST(MeshData, TriangleReadsAttributesOrNeutralValues) {
  mapping::MeshData mesh = quad();
  mapping::MeshTriangle triangle;
  mesh.getTriangle(triangle, 0, true);
  EXPECT_EQ(triangle.positions[1], (std::array<float, 3>{2, 0, 0}));
  // No normal indices: zero normals even when face normals are asked for.
  EXPECT_EQ(triangle.normals[2], (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(triangle.colors[0], (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(triangle.quality, 1.0f);
  EXPECT_EQ(triangle.textured, -1);

  mesh.normals = {{0, 0, 5}};
  mesh.normalIndices = {{0, 0, 0}, {0, 0, 0}};
  mesh.colors.pushByte(51);
  mesh.colorIndices = {{0, 0, 0}, {0, 0, 0}};
  mesh.texCoords = {{0.25f, 0.75f}};
  mesh.texCoordIndices = {{0, 0, 0}, {0, 0, 0}};
  mesh.faceQuality = {0.5f, 0.25f};
  mesh.faceTextured = {false, true};
  mesh.getTriangle(triangle, 1, false);
  EXPECT_EQ(triangle.normals[0], (std::array<float, 3>{0, 0, 5}));
  EXPECT_EQ(triangle.colors[2], (std::array<float, 3>{0.2f, 0.2f, 0.2f}));
  EXPECT_EQ(triangle.texCoords[1], (std::array<float, 2>{0.25f, 0.75f}));
  EXPECT_EQ(triangle.quality, 0.25f);
  EXPECT_EQ(triangle.textured, 1);
  // Face normals replace the stored ones with the unit normal of the winding.
  mesh.getTriangle(triangle, 1, true);
  for (const auto& normal : triangle.normals) EXPECT_EQ(normal, (std::array<float, 3>{0, 0, 1}));

  // A degenerate triangle has a zero face normal.
  mesh.positions[3] = mesh.positions[0];
  mesh.getTriangle(triangle, 1, true);
  EXPECT_EQ(triangle.normals[0], (std::array<float, 3>{0, 0, 0}));

  EXPECT_EQ(errorOf<std::out_of_range>([&] { mesh.getTriangle(triangle, 2, false); }),
            "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)");
  mesh.faceTextured = {false};
  EXPECT_EQ(errorOf<std::out_of_range>([&] { mesh.getTriangle(triangle, 1, false); })
                .rfind("vector<bool>::_M_range_check", 0),
            0u);
}

// A triangle flagged untextured keeps its place-holding texture coordinates out of its line.
TEST(MeshData, FaceLinesInTheFourForms) {
  struct Case {
    bool texCoords;
    bool normals;
    bool untextured;
    const char* line;
  };
  for (const Case& c : {Case{false, false, false, "f 1 3 4\n"},
                        Case{true, false, false, "f 1/7 3/8 4/9\n"},
                        Case{false, true, false, "f 1//10 3//11 4//12\n"},
                        Case{true, true, false, "f 1/7/10 3/8/11 4/9/12\n"},
                        Case{true, false, true, "f 1 3 4\n"},
                        Case{true, true, true, "f 1//10 3//11 4//12\n"}}) {
    mapping::MeshData mesh = quad();
    if (c.texCoords) mesh.texCoordIndices = {{5, 5, 5}, {6, 7, 8}};
    if (c.normals) mesh.normalIndices = {{5, 5, 5}, {9, 10, 11}};
    if (c.untextured) mesh.faceTextured = {true, false};
    std::ostringstream stream;
    mesh.writeFace(stream, 1);
    EXPECT_EQ(stream.str(), c.line) << c.texCoords << c.normals << c.untextured;
  }
}

TEST(MeshData, ClearGivesAFreshRecord) {
  mapping::MeshData mesh = quad();
  mesh.colors.pushRgb(0x123456);
  mesh.faceTextured = {true, true};
  mesh.texture = cv::Mat(2, 2, CV_8UC3);
  mesh.clear();
  EXPECT_TRUE(mesh.empty());
  EXPECT_TRUE(mesh.triangles.empty());
  EXPECT_EQ(mesh.colors.channels(), 0);
  EXPECT_TRUE(mesh.faceTextured.empty());
  EXPECT_TRUE(mesh.texture.empty());
}

TEST(SaveObj, UntexturedMeshHasNoMaterialAndSixDigits) {
  TemporaryDirectory directory;
  mapping::MeshData mesh = quad();
  mesh.normals = {{0, 0, 1}};
  mesh.normalIndices = {{0, 0, 0}, {0, 0, 0}};
  mapping::saveObj(mesh, directory / "out/mesh.obj");
  EXPECT_EQ(readText(directory / "out/mesh.obj"),
            "v 1.23457 0 0\nv 2 0 0\nv 2 1 0\nv 1 1 0\nvn 0 0 1\n"
            "f 1//1 2//1 3//1\nf 1//1 3//1 4//1\n");
  EXPECT_FALSE(exists(directory / "out/mesh.mtl"));
  EXPECT_FALSE(exists(directory / "out/mesh.png"));
}

// The material of the texture; the file ends here unless some faces have no texture source.
constexpr char kTextureMaterial[] =
    "newmtl texture_1\nKa 1.000 1.000 1.000\nKd 1.000000 1.000000 1.000000\nd 1.000000\n"
    "illum 1\nNs 0.000000\nmap_Kd mesh.png\n";

// A textured quad as the mesh builder fills it: a textured face owns three coordinates into the
// texture, a face that no image sees is flagged untextured and points at a place holder (0, 0),
// a black corner of the texture. The untextured face comes first, without texture coordinates,
// in an opaque material of its own without a texture map, and the vertex lines carry the
// colours it shows; no material is transparent in readers that take "Tr" as the opacity or as
// its complement.
TEST(SaveObj, TexturedMeshWritesMaterialsTextureAndUntexturedFacesFirst) {
  struct Case {
    std::vector<bool> faceTextured;
    const char* obj;
    const char* mtl;
  };
  const Case cases[] = {
      {{true, false},
       "mtllib mesh.mtl\nv 1.2345678 0 0 1 0 0\nv 2 0 0 0 1 0\nv 2 1 0 0.2 0.2 0.2\n"
       "v 1 1 0 0 0 1\nvt 0.5 0.125\nvt 0.75 0.125\nvt 0.75 0.5\nvt 0 0\nvn 0 0 1\n"
       "usemtl vertex_colors\nf 1//1 3//1 4//1\nusemtl texture_1\nf 1/1/1 2/2/1 3/3/1\n",
       "\nnewmtl vertex_colors\nKa 1.000 1.000 1.000\nKd 1.000000 1.000000 1.000000\n"
       "d 1.000000\nillum 1\nNs 0.000000\n"},
      // Every face textured: neither the second material nor vertex colours.
      {{true, true},
       "mtllib mesh.mtl\nv 1.2345678 0 0\nv 2 0 0\nv 2 1 0\nv 1 1 0\nvt 0.5 0.125\n"
       "vt 0.75 0.125\nvt 0.75 0.5\nvt 0 0\nvn 0 0 1\nusemtl texture_1\n"
       "f 1/1/1 2/2/1 3/3/1\nf 1/4/1 3/4/1 4/4/1\n",
       ""},
  };
  for (const Case& c : cases) {
    TemporaryDirectory directory;
    mapping::MeshData mesh = quad();
    mesh.normals = {{0, 0, 1}};
    mesh.normalIndices = {{0, 0, 0}, {0, 0, 0}};
    for (const std::uint32_t rgb : {0x0000ffu, 0x00ff00u, 0x333333u, 0xff0000u}) {
      mesh.colors.pushRgb(rgb);
    }
    mesh.colorIndices = mesh.triangles;
    mesh.texCoords = {{0.5f, 0.125f}, {0.75f, 0.125f}, {0.75f, 0.5f}, {0, 0}};
    mesh.texCoordIndices = {{0, 1, 2}, {3, 3, 3}};
    mesh.faceTextured = c.faceTextured;
    mesh.texture = cv::Mat(1, 2, CV_8UC3);
    mesh.texture.at<cv::Vec3b>(0, 0) = cv::Vec3b(1, 2, 3);  // blue, green, red
    mesh.texture.at<cv::Vec3b>(0, 1) = cv::Vec3b(4, 5, 6);
    mapping::saveObj(mesh, directory / "out/mesh.obj");
    EXPECT_EQ(readText(directory / "out/mesh.obj"), c.obj);
    EXPECT_EQ(readText(directory / "out/mesh.mtl"), std::string(kTextureMaterial) + c.mtl);
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    ASSERT_EQ(lodepng::decode(pixels, width, height, directory / "out/mesh.png", LCT_RGB, 8), 0u);
    EXPECT_EQ(width, 2u);
    EXPECT_EQ(height, 1u);
    EXPECT_EQ(pixels, (std::vector<unsigned char>{3, 2, 1, 6, 5, 4}));
  }
}

TEST(SaveObj, TextureFormatsAsPng) {
  struct Case {
    int type;
    LodePNGColorType colorType;
    unsigned bitDepth;
    std::vector<unsigned char> bytes;
  };
  cv::Mat grey16(1, 1, CV_16UC1, cv::Scalar(0x1234));
  cv::Mat grey8(1, 1, CV_8UC1, cv::Scalar(77));
  cv::Mat bgra(1, 1, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  const std::vector<std::pair<cv::Mat, Case>> cases = {
      {grey16, {CV_16UC1, LCT_GREY, 16, {0x12, 0x34}}},
      {grey8, {CV_8UC1, LCT_GREY, 8, {77}}},
      {bgra, {CV_8UC4, LCT_RGBA, 8, {3, 2, 1, 4}}}};
  for (const auto& [texture, c] : cases) {
    TemporaryDirectory directory;
    mapping::MeshData mesh;
    mesh.texture = texture;
    mapping::saveObj(mesh, directory / "m.obj");
    // An empty mesh with a texture still writes its OBJ file, holding only the material line.
    EXPECT_EQ(readText(directory / "m.obj"), "mtllib m.mtl\nusemtl texture_1\n");
    std::vector<unsigned char> file;
    ASSERT_EQ(lodepng::load_file(file, directory / "m.png"), 0u);
    std::vector<unsigned char> pixels;
    unsigned width = 0, height = 0;
    lodepng::State state;
    state.info_raw.colortype = c.colorType;
    state.info_raw.bitdepth = c.bitDepth;
    ASSERT_EQ(lodepng::decode(pixels, width, height, state, file), 0u);
    EXPECT_EQ(state.info_png.color.colortype, c.colorType) << c.type;
    EXPECT_EQ(state.info_png.color.bitdepth, c.bitDepth) << c.type;
    EXPECT_EQ(pixels, c.bytes) << c.type;
  }
}

TEST(SaveObj, PathsNameTheCompanionFiles) {
  TemporaryDirectory directory;
  mapping::MeshData mesh = quad();
  mesh.faceTextured = {false, false};
  mesh.texture = cv::Mat(1, 1, CV_8UC1, cv::Scalar(0));

  // Without an extension the OBJ file keeps the name as given.
  mapping::saveObj(mesh, directory / "out/mesh");
  EXPECT_TRUE(exists(directory / "out/mesh"));
  EXPECT_TRUE(exists(directory / "out/mesh.mtl"));
  EXPECT_TRUE(exists(directory / "out/mesh.png"));

  // Only the file name loses its extension, not a dotted directory.
  mapping::saveObj(mesh, directory / "a.b/mesh.obj");
  EXPECT_EQ(readText(directory / "a.b/mesh.obj").rfind("mtllib mesh.mtl\n", 0), 0u);
  EXPECT_NE(readText(directory / "a.b/mesh.mtl").find("map_Kd mesh.png\n"), std::string::npos);

  // A bare file name writes into the working directory.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(directory.path().c_str()), 0);
  EXPECT_EQ(errorOf([&] { mapping::saveObj(mesh, "bare.obj"); }), "(no error)");
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_TRUE(exists(directory / "bare.obj"));
  EXPECT_TRUE(exists(directory / "bare.png"));
}

TEST(SaveObj, FailuresAreReported) {
  TemporaryDirectory directory;
  const std::string blocker = directory.write("file", "x");
  mapping::MeshData mesh = quad();
  EXPECT_EQ(errorOf([&] { mapping::saveObj(mesh, blocker + "/sub/mesh.obj"); }),
            "Quorlis error: Could not create directory: " + blocker + "/sub/");
  // The OBJ path names an existing directory: it cannot be opened as a file.
  EXPECT_EQ(errorOf([&] { mapping::saveObj(mesh, directory / "out/"); }),
            "Quorlis error: Failed to save mesh " + (directory / "out/") + ".");

  mesh.faceTextured = {false, false};
  mesh.texture = cv::Mat(1, 1, CV_32FC1);
  EXPECT_EQ(errorOf([&] { mapping::saveObj(mesh, directory / "f.obj"); }),
            "Quorlis error: unsupported image type");
  EXPECT_EQ(readText(directory / "f.obj"), "mtllib f.mtl\n");
  EXPECT_NE(readText(directory / "f.mtl").find("map_Kd f.png\n"), std::string::npos);
}

}  // namespace
