// The real 10 s stereo segment of EuRoC MH_01 through the public API with SLAM, stereo depth for
// SLAM and the textured dense mesh, as a user asks for them: the OBJ read back holds the faces of
// the mesh with texture coordinates where the key-frame images texture them and vertex colours
// on the rest, and the map the run saves comes back from its file unchanged.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "slam/files/map_binary.h"
#include "slam/map/slam_map.h"
#include "tests/mesh/mesh_fixtures.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tools/runner/euroc_runner.h"

namespace {

constexpr char kSegment[] = "euroc-mh01-segment";

std::string readBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The bytes of the map read from `bytes` and written again.
std::string rewritten(const std::string& bytes) {
  std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  std::istringstream in(bytes);
  EXPECT_TRUE(slam::readBinary(*map, in, false));
  std::ostringstream out;
  EXPECT_TRUE(slam::writeBinary(*map, out, true));
  return out.str();
}

std::size_t differingBytes(const std::string& a, const std::string& b) {
  std::size_t count = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) count += a[i] != b[i];
  return count;
}

class EurocSegmentSlam : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(test_support::sharedDataPath(kSegment))) return;
    folder_ = new test_support::TemporaryDirectory();
    const std::string dataset = test_support::sharedDataPath(kSegment);
    euroc::RunOptions options;
    options.dataset = dataset;
    options.calibrationJson = readBytes(dataset + "/calibration.json");
    options.configurationYaml =
        "vioThread: false\nuseSlam: true\ndenseReconstructionEnabled: true\nmeshTexturing: true\n"
        "rectifyFrames: true\ncomputeStereoDepth: true\nslamStereoDepth: true\n"
        "undistortEnabled: true\nmeshObjPath: " +
        objPath() + "\nmapSavePath: " + mapPath() + "\n";
    euroc::run(options);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (folder_ == nullptr) GTEST_SKIP() << "shared test data " << kSegment << " is absent";
  }

  static std::string objPath() { return *folder_ / "mesh.obj"; }
  static std::string mapPath() { return *folder_ / "map.bin"; }

  static test_support::TemporaryDirectory* folder_;
};

test_support::TemporaryDirectory* EurocSegmentSlam::folder_ = nullptr;

// Grey cameras give stereo depth clouds without colours; the key-frame images texture the faces
// they see all the same. Faces that no image textures (the back of the thin surface sheets, and
// the edges of what the images see) stay in the mesh without texture coordinates, coloured by
// their vertices.
TEST_F(EurocSegmentSlam, TexturedMeshHoldsEveryFaceWithTextureOrVertexColours) {
  const test_support::ObjFile obj = test_support::readObj(objPath());
  EXPECT_EQ(obj.mtllib, "mesh.mtl");
  const std::size_t faces = obj.texturedFaces.size() + obj.untexturedFaces;
  std::printf("[ figures ] segment mesh: %zu vertices, %zu faces, %zu of them textured\n",
              obj.positions.size(), faces, obj.texturedFaces.size());
  EXPECT_GT(obj.texturedFaces.size(), 1000u);
  EXPECT_GT(obj.untexturedFaces, 0u);
  for (std::size_t f = 0; f < obj.texturedFaces.size(); ++f) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_LT(static_cast<std::size_t>(obj.texturedFaces[f][i]), obj.positions.size());
      const int t = obj.texturedFaceTexCoords[f][i];
      ASSERT_GE(t, 0) << "textured face " << f << " without a texture coordinate";
      ASSERT_LT(static_cast<std::size_t>(t), obj.texCoords.size());
      const Eigen::Vector2d& uv = obj.texCoords[static_cast<std::size_t>(t)];
      EXPECT_TRUE(uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1) << uv.transpose();
    }
  }
  for (const std::array<int, 3>& face : obj.untexturedFaceVertices) {
    for (const int v : face) ASSERT_LT(static_cast<std::size_t>(v), obj.positions.size());
  }
  // Every vertex carries a colour, and the images give the vertices of untextured faces grey
  // values, not black.
  ASSERT_EQ(obj.colors.size(), obj.positions.size());
  std::size_t black = 0, untexturedCorners = 0;
  for (const std::array<int, 3>& face : obj.untexturedFaceVertices) {
    for (const int v : face) {
      ++untexturedCorners;
      if (obj.colors[static_cast<std::size_t>(v)].isZero()) ++black;
    }
  }
  EXPECT_LT(black, untexturedCorners / 10) << "black corners of untextured faces";
  EXPECT_TRUE(std::filesystem::exists(*folder_ / "mesh.png"));
}

// Bytes in which camera id `original` and the id it is loaded as differ.
std::size_t idBytesChanged(std::int32_t loaded) {
  const std::uint32_t before = static_cast<std::uint32_t>(loaded - slam::kLoadedCameraIdOffset);
  const std::uint32_t after = static_cast<std::uint32_t>(loaded);
  std::size_t count = 0;
  for (int shift = 0; shift < 32; shift += 8) count += ((before ^ after) >> shift & 0xff) != 0;
  return count;
}

// The saved map read and written again: camera ids below 1000000 come back raised by 1000000
// (so that a loaded map's cameras never meet the live ones), which changes the camera records'
// and the measurements' camera ids once; every other byte, pose matrices included, is written
// as it was, and a map written from a loaded map comes back bit for bit.
TEST_F(EurocSegmentSlam, SavedMapComesBackUnchanged) {
  const std::string saved = readBytes(mapPath());
  ASSERT_GT(saved.size(), 1000u);
  const std::string once = rewritten(saved);
  const std::string twice = rewritten(once);
  std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  std::istringstream in(saved);
  ASSERT_TRUE(slam::readBinary(*map, in, false));
  std::size_t idBytes = 0;
  for (const auto& [id, camera] : map->cameras()) idBytes += idBytesChanged(id);
  for (const auto& [id, keyFrame] : map->keyFrames()) {
    for (const slam::Observation& observation : map->observationsOf(id)) {
      for (const slam::ObservationEntry& entry : observation.entries) {
        idBytes += idBytesChanged(entry.cameraId);
      }
    }
  }
  std::printf(
      "[ figures ] segment map: %zu bytes, %llu key frames; the first load changes %zu bytes "
      "(%zu of camera ids), the second %zu\n",
      saved.size(), static_cast<unsigned long long>(map->keyFrameCount()),
      differingBytes(saved, once), idBytes, differingBytes(once, twice));
  ASSERT_EQ(once.size(), saved.size());
  EXPECT_EQ(differingBytes(saved, once), idBytes);
  EXPECT_TRUE(twice == once) << "a map written from a loaded map changed";
}

}  // namespace
