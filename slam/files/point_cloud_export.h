#ifndef QUORLIS_SLAM_FILES_POINT_CLOUD_EXPORT_H
#define QUORLIS_SLAM_FILES_POINT_CLOUD_EXPORT_H

#include <string>

#include "slam/map/slam_map.h"

namespace slam {

// Text formats of the point-cloud export; the values are the system's numbering of them.
enum class PointCloudFormat : int {
  PCD = 0,  // ASCII PCD 0.7: x y z and, with colours, the packed rgb float
  CSV = 1,  // header row, then x,y,z[,r,g,b][,nx,ny,nz]
  PLY = 2,  // ASCII PLY 1.0 with float positions, uint8 colours and float normals
};

// Writes the map as a text point cloud for other tools: the key frames' point clouds placed in
// the world by their poses (the dense source), or the map points when `sparse` is set or no key
// frame has a non-empty cloud. Colour and normal columns appear when the clouds have them (in
// CSV, as the lowest-id dense key frame has them); a point without a colour or normal in such a
// column writes zeros. Creates or truncates the file; throws "Quorlis error: failed to open
// <name> for writing" or, when a write fails, "Quorlis error: failed to write map" (what was
// written stays).
void writePointCloud(SlamMap& map, const std::string& fileName, PointCloudFormat format,
                     bool sparse);

}  // namespace slam

#endif
