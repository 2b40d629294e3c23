// Saving by file name and loading binary maps.

#include "slam/files/map_files.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "slam/files/map_binary.h"
#include "tests/slam/files/map_file_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"

namespace slam {
namespace {

using test_support::binaryOf;
using test_support::errorOf;

class MapFiles : public ::testing::Test {
 protected:
  // The golden map with camera ids that need no warning.
  std::unique_ptr<SlamMap> map = test_support::buildGoldenMap(kLoadedCameraIdOffset);
  test_support::TemporaryDirectory directory;
};

// The last suffix decides, and its case counts: MAP.PLY and a.ply.bin are both written as binary,
// as are names with an unknown suffix or none. In the PLY rows, 5 vertices are the 3 + 2 cloud
// points of key frames 1 and 2, while the sparse file has the 3 map points.
TEST_F(MapFiles, NameChoosesTheFile) {
  const std::string binary = binaryOf(*map);
  struct Case {
    const char* name;
    std::string start;  // the first bytes of the file written
  };
  const std::vector<Case> cases = {
      {"map.ply", "ply\nformat ascii 1.0\nelement vertex 5\n"},
      {"map.sparse.ply", "ply\nformat ascii 1.0\nelement vertex 3\n"},
      {"map.pcd", "# .PCD v.7"},
      {"map.csv", "x,y,z,r,g,b,nx,ny,nz\n"},
      // The map points, although key frames carry clouds.
      {"map.sparse.csv", "x,y,z\n1.5,-2,3.25\n0,4,-1\n-3,0.5,9\n"},
      {"map.bin", binary},
      {"map.dat", binary},
      {"map", binary},
      {"MAP.PLY", binary},
      {"a.ply.bin", binary},
      {"map.sparse.bin", binary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = directory / c.name;
    saveMap(*map, path);
    const std::string written = util::readFile(path);
    // A binary file is compared whole, so extra bytes at its end would fail; the text rows are
    // compared only as far as their start goes.
    if (c.start == binary) {
      EXPECT_EQ(written, binary);
    } else {
      EXPECT_EQ(written.substr(0, c.start.size()), c.start);
    }
  }
  // Index 4 is the map.sparse.csv row, whose text is the complete file; the index must follow if
  // rows are moved.
  EXPECT_EQ(util::readFile(directory / "map.sparse.csv"), cases[4].start);
}

TEST_F(MapFiles, CloudAndMapSideBySide) {
  std::filesystem::create_directory(directory / "run");
  // The ending ._ stands for two files: map.bin without clouds, and map.pcd with the same bytes as
  // a plain .pcd save.
  saveMap(*map, directory / "run/map._");
  EXPECT_EQ(util::readFile(directory / "run/map.bin"), binaryOf(*map, false));
  const std::string dense = directory / "dense.pcd";
  saveMap(*map, dense);
  EXPECT_EQ(util::readFile(directory / "run/map.pcd"), util::readFile(dense));
  EXPECT_FALSE(std::filesystem::exists(directory / "run/map._"));

  // A binary file that cannot be created shows as a failed write.
  std::filesystem::create_directory(directory / "run/blocked.bin");
  EXPECT_EQ(errorOf([&] { saveMap(*map, directory / "run/blocked._"); }),
            "Quorlis error: failed to write map");
}

TEST_F(MapFiles, SaveFailures) {
  // With the temporary directory as working directory, a file made by mistake for the empty name
  // would land where the emptiness check below sees it.
  test_support::WorkingDirectory inside(directory.path());
  EXPECT_EQ(errorOf([&] { saveMap(*map, ""); }), "Quorlis error: x:1410");
  EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
  const std::string missing = directory / "missing/map.bin";
  EXPECT_EQ(errorOf([&] { saveMap(*map, missing); }),
            "Quorlis error: failed to open " + missing + " for writing");
  // On Linux /dev/full opens normally but refuses writes for lack of space, so this reaches the
  // write error and not the open error.
  EXPECT_EQ(errorOf([&] { saveMap(*map, "/dev/full"); }), "Quorlis error: failed to write map");
}

TEST_F(MapFiles, LoadRoundTripAndFailures) {
  const std::string path = directory / "map.bin";
  saveMap(*map, path);
  std::unique_ptr<SlamMap> loaded = SlamMap::create();
  loadMap(*loaded, path, false);
  EXPECT_EQ(binaryOf(*loaded), binaryOf(*map));

  const std::string missing = directory / "absent.bin";
  EXPECT_EQ(errorOf([&] { loadMap(*loaded, missing, false); }),
            "Quorlis error: failed to open " + missing + " for reading");
  const std::string cut = directory.write("cut.bin", util::readFile(path).substr(0, 700));
  EXPECT_EQ(errorOf([&] { loadMap(*loaded, cut, false); }),
            "Quorlis error: failed to read map from " + cut);
  // What was read before the cut stays.
  EXPECT_EQ(loaded->mapPointCount(), 3u);
  // The map held the round trip's key frames before the failing loads, so zero shows that old
  // contents do not mix with a partial read.
  EXPECT_EQ(loaded->keyFrameCount(), 0u);
}

TEST(KeyFrameImage, HeaderOverThePixels) {
  std::unique_ptr<quorlis::Bitmap> image =
      quorlis::Bitmap::create(4, 3, quorlis::ColorFormat::GRAY);
  const cv::Mat mat = keyFrameImageToMat(KeyFrame(), *image);
  // The matrix points at the bitmap's own pixels, so the bitmap must outlive it. The unequal
  // sides, 4 by 3, would reveal swapped rows and columns.
  EXPECT_EQ(mat.data, image->getDataRO());
  EXPECT_EQ(mat.cols, 4);
  EXPECT_EQ(mat.rows, 3);
}

}  // namespace
}  // namespace slam
