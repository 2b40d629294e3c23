#ifndef QUORLIS_SLAM_FILES_MAP_FILES_H
#define QUORLIS_SLAM_FILES_MAP_FILES_H

#include <string>

#include <opencv2/core/mat.hpp>

#include "quorlis/bitmap.h"
#include "slam/map/slam_map.h"

namespace slam {

// Saves the map in the kind of file its name asks for; every ending is a case-sensitive suffix:
//   ".csv", ".ply", ".pcd"  a point cloud (writePointCloud) of the key frames' clouds, or of the
//                           map points when the name ends in ".sparse." and three characters;
//   "._"                    <base>.pcd as a point cloud and <base>.bin as a binary map without
//                           the key frames' clouds (they are in the PCD file);
//   anything else           a full binary map in the named file.
// An empty name throws the consistency-check error before any file is touched. A file that cannot
// be created throws "failed to open <name> for writing", a binary map that cannot be written
// "failed to write map"; point-cloud errors pass through.
void saveMap(SlamMap& map, const std::string& fileName);

// Reads a binary map (readBinary) into the map. Throws "failed to open <path> for reading" and
// "failed to read map from <path>"; version and consistency errors pass through. After a failure
// the map holds what was read before it.
void loadMap(SlamMap& map, const std::string& path, bool skipVersionCheck);

// A matrix header over the image's pixels, no copy; the key frame is not read.
cv::Mat keyFrameImageToMat(const KeyFrame& keyFrame, const quorlis::Bitmap& image);

}  // namespace slam

#endif
