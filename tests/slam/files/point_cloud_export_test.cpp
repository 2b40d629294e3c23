// Point-cloud exports: whole files of each format from small maps, with the column rules.

#include "slam/files/point_cloud_export.h"

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/slam/files/map_file_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"

namespace slam {
namespace {

using test_support::errorOf;

std::shared_ptr<KeyFramePointCloud> cloudOf(std::vector<Eigen::Vector3f> points) {
  auto cloud = std::make_shared<KeyFramePointCloud>();
  cloud->points = std::move(points);
  return cloud;
}

void addKeyFrame(SlamMap& map, std::int32_t id, const Eigen::Vector3d& position,
                 const Eigen::Quaterniond& rotation, std::shared_ptr<KeyFramePointCloud> cloud) {
  KeyFrame& keyFrame = map.addKeyFrame(id);
  keyFrame.pose = util::Transform::make(position, rotation);
  keyFrame.pointCloud = std::move(cloud);
}

// Key frame 1 at the origin with a red and a white point; key frame 2 at (10, 0, 0) with a point
// whose cloud has no colours; a key frame with an empty cloud; one map point.
std::unique_ptr<SlamMap> colouredMap() {
  std::unique_ptr<SlamMap> map = SlamMap::create();
  auto first = cloudOf({{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 1.0f}});
  first->colors.pushRgb(0x0000ff);
  first->colors.pushRgb(0xffffff);
  addKeyFrame(*map, 1, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), first);
  addKeyFrame(*map, 2, Eigen::Vector3d(10.0, 0.0, 0.0), Eigen::Quaterniond::Identity(),
              cloudOf({{1.0f, 2.0f, 3.0f}}));
  addKeyFrame(*map, 3, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), cloudOf({}));
  map->addMapPoint(5).position = Eigen::Vector3d(1e-05, 0.5, 1.23456789);
  return map;
}

// Key frame 1 turned half about z and raised by 1, with a grey point and a normal; key frame 2
// with an RGB colour of only its first point and no normals.
std::unique_ptr<SlamMap> normalsMap() {
  std::unique_ptr<SlamMap> map = SlamMap::create();
  auto first = cloudOf({{1.0f, 2.0f, 3.0f}});
  first->normals = {{1.0f, 0.0f, 0.0f}};
  first->colors.pushByte(128);
  addKeyFrame(*map, 1, Eigen::Vector3d(0.0, 0.0, 1.0), Eigen::Quaterniond(0.0, 0.0, 0.0, 1.0),
              first);
  auto second = cloudOf({{0.5f, 0.25f, 2.0f}, {1.0f, 1.0f, 1.0f}});
  second->colors.pushRgb(0x030201);
  addKeyFrame(*map, 2, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity(), second);
  return map;
}

const char kPlyXyz[] =
    "ply\nformat ascii 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
    "property float z\n";
const char kPlyColours[] = "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
const char kPcdXyz[] =
    "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z\nSIZE 4 4 4\n"
    "TYPE F F F\nCOUNT 1 1 1\n";
const char kPcdXyzRgb[] =
    "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\nFIELDS x y z rgb\nSIZE 4 4 4 4\n"
    "TYPE F F F F\nCOUNT 1 1 1 1\n";

std::string plyHeader(int count, bool colours, bool normals) {
  char xyz[256];
  std::snprintf(xyz, sizeof xyz, kPlyXyz, count);
  return std::string(xyz) + (colours ? kPlyColours : "") +
         (normals ? "property float nx\nproperty float ny\nproperty float nz\n" : "") +
         "end_header\n";
}

std::string pcdHeader(int count, bool colours) {
  const std::string n = std::to_string(count);
  return std::string(colours ? kPcdXyzRgb : kPcdXyz) + "WIDTH " + n +
         "\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + n + "\nDATA ascii\n";
}

class PointCloudExport : public ::testing::Test {
 protected:
  std::string exported(SlamMap& map, PointCloudFormat format, bool sparse) {
    const std::string path = directory / "cloud";
    writePointCloud(map, path, format, sparse);
    return util::readFile(path);
  }

  test_support::TemporaryDirectory directory;
};

TEST_F(PointCloudExport, WholeFiles) {
  struct Case {
    const char* name;
    std::unique_ptr<SlamMap> (*map)();
    PointCloudFormat format;
    bool sparse;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"dense CSV", colouredMap, PointCloudFormat::CSV, false,
       "x,y,z,r,g,b\n1,2,3,255,0,0\n0,0,1,255,255,255\n11,2,3,0,0,0\n"},
      {"dense PLY", colouredMap, PointCloudFormat::PLY, false,
       plyHeader(3, true, false) +
           "1.0000 2.0000 3.0000 255 0 0 \n0.0000 0.0000 1.0000 255 255 255 \n"
           "11.0000 2.0000 3.0000 0 0 0 \n"},
      {"dense PCD", colouredMap, PointCloudFormat::PCD, false,
       pcdHeader(3, true) + "1.0000 2.0000 3.0000 2.341805152028775895e-38\n"
                            "0.0000 0.0000 1.0000 2.350988561514728583e-38\n"
                            "11.0000 2.0000 3.0000 0.000000000000000000e+00\n"},
      {"sparse CSV", colouredMap, PointCloudFormat::CSV, true, "x,y,z\n1e-05,0.5,1.23457\n"},
      {"sparse PLY", colouredMap, PointCloudFormat::PLY, true,
       plyHeader(1, false, false) + "1e-05 0.5 1.23457\n"},
      {"sparse PCD", colouredMap, PointCloudFormat::PCD, true,
       pcdHeader(1, false) + "1e-05 0.5 1.23457\n"},
      // A normal turned with the key frame; grey as three equal values; points of a cloud without
      // normals write zero normals, points beyond a short colour buffer black.
      {"CSV with normals", normalsMap, PointCloudFormat::CSV, false,
       "x,y,z,r,g,b,nx,ny,nz\n-1,-2,4,128,128,128,-1,0,0\n0.5,0.25,2,1,2,3,0,0,0\n"
       "1,1,1,0,0,0,0,0,0\n"},
      {"PLY with normals", normalsMap, PointCloudFormat::PLY, false,
       plyHeader(3, true, true) + "-1.0000 -2.0000 4.0000 128 128 128 -1.0000 0.0000 0.0000 \n"
                                  "0.5000 0.2500 2.0000 1 2 3 0.0000 0.0000 0.0000 \n"
                                  "1.0000 1.0000 1.0000 0 0 0 0.0000 0.0000 0.0000 \n"},
      {"empty CSV", [] { return SlamMap::create(); }, PointCloudFormat::CSV, false, "x,y,z\n"},
      {"empty PLY", [] { return SlamMap::create(); }, PointCloudFormat::PLY, false,
       plyHeader(0, false, false)},
      {"empty PCD", [] { return SlamMap::create(); }, PointCloudFormat::PCD, false,
       pcdHeader(0, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SlamMap> map = c.map();
    EXPECT_EQ(exported(*map, c.format, c.sparse), c.expected);
  }
}

TEST_F(PointCloudExport, CsvColumnsFollowTheFirstCloud) {
  std::unique_ptr<SlamMap> map = colouredMap();
  // Key frame 1's cloud loses its colours: the later clouds cannot bring the columns back.
  map->keyFrame(1, false).pointCloud->colors.clear();
  map->keyFrame(2, false).pointCloud->colors.pushRgb(0x0000ff);
  EXPECT_EQ(exported(*map, PointCloudFormat::CSV, false), "x,y,z\n1,2,3\n0,0,1\n11,2,3\n");
  // PLY and PCD take colours when any cloud has them.
  EXPECT_EQ(
      exported(*map, PointCloudFormat::PLY, false).substr(0, plyHeader(3, true, false).size()),
      plyHeader(3, true, false));
}

TEST_F(PointCloudExport, WithoutCloudsTheMapPointsAreWritten) {
  std::unique_ptr<SlamMap> map = colouredMap();
  for (auto& [id, keyFrame] : map->keyFrames()) keyFrame.pointCloud.reset();
  EXPECT_EQ(exported(*map, PointCloudFormat::CSV, false), "x,y,z\n1e-05,0.5,1.23457\n");
}

TEST_F(PointCloudExport, Failures) {
  std::unique_ptr<SlamMap> map = colouredMap();
  const std::string missing = directory / "missing/cloud.ply";
  EXPECT_EQ(errorOf([&] { writePointCloud(*map, missing, PointCloudFormat::PLY, false); }),
            "Quorlis error: failed to open " + missing + " for writing");
  // A full disk, for the dense and the sparse rows of every format.
  for (const PointCloudFormat format :
       {PointCloudFormat::CSV, PointCloudFormat::PLY, PointCloudFormat::PCD}) {
    for (const bool sparse : {false, true}) {
      EXPECT_EQ(errorOf([&] { writePointCloud(*map, "/dev/full", format, sparse); }),
                "Quorlis error: failed to write map");
    }
  }
}

}  // namespace
}  // namespace slam
