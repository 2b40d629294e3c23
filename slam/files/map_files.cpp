#include "slam/files/map_files.h"

#include <fstream>

#include "slam/files/map_binary.h"
#include "slam/files/point_cloud_export.h"
#include "util/errors.h"

namespace slam {
namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ".sparse." followed by exactly three characters, as in map.sparse.ply.
bool isSparseName(const std::string& name) {
  const std::string marker = ".sparse.";
  const std::size_t extension = 3;
  return name.size() >= marker.size() + extension &&
         name.compare(name.size() - extension - marker.size(), marker.size(), marker) == 0;
}

void writeBinaryFile(SlamMap& map, std::ofstream& stream, bool writeClouds) {
  // The flush makes a full disk show here rather than go unnoticed when the stream closes.
  if (!writeBinary(map, stream, writeClouds) || !stream.flush()) util::fail("failed to write map");
}

}  // namespace

void saveMap(SlamMap& map, const std::string& fileName) {
  util::checkConsistency(!fileName.empty(), 1410);
  const bool sparse = isSparseName(fileName);
  if (endsWith(fileName, ".csv"))
    return writePointCloud(map, fileName, PointCloudFormat::CSV, sparse);
  if (endsWith(fileName, ".ply"))
    return writePointCloud(map, fileName, PointCloudFormat::PLY, sparse);
  if (endsWith(fileName, ".pcd"))
    return writePointCloud(map, fileName, PointCloudFormat::PCD, sparse);
  if (endsWith(fileName, "._")) {
    const std::string base = fileName.substr(0, fileName.size() - 2);
    writePointCloud(map, base + ".pcd", PointCloudFormat::PCD, sparse);
    std::ofstream stream(base + ".bin", std::ios::binary | std::ios::trunc);
    return writeBinaryFile(map, stream, false);
  }
  std::ofstream stream(fileName, std::ios::binary | std::ios::trunc);
  if (!stream.is_open()) util::fail("failed to open %s for writing", fileName.c_str());
  writeBinaryFile(map, stream, true);
}

void loadMap(SlamMap& map, const std::string& path, bool skipVersionCheck) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream.is_open()) util::fail("failed to open %s for reading", path.c_str());
  if (!readBinary(map, stream, skipVersionCheck)) {
    util::fail("failed to read map from %s", path.c_str());
  }
}

cv::Mat keyFrameImageToMat(const KeyFrame&, const quorlis::Bitmap& image) {
  return image.asOpenCV(false);
}

}  // namespace slam
