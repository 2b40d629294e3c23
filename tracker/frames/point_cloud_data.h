#ifndef QUORLIS_TRACKER_FRAMES_POINT_CLOUD_DATA_H
#define QUORLIS_TRACKER_FRAMES_POINT_CLOUD_DATA_H

#include <vector>

#include <Eigen/Core>

#include "util/point_attribute_buffer.h"

// A point cloud as depth frames, SLAM key frames and the map files keep it. Made empty (no
// points, zero mean) and shared through a shared pointer.
struct PointCloudData {
  // Positions in metres, in the coordinates of the camera the cloud belongs to.
  std::vector<Eigen::Vector3f> points;
  // Unit normals facing the camera: empty, or one per point.
  std::vector<Eigen::Vector3f> normals;
  // Empty, or one grey value or colour per point.
  util::PointAttributeBuffer colors;
  // The average of the points; zero for an empty cloud.
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
};

#endif
