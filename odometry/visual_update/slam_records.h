#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_SLAM_RECORDS_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_SLAM_RECORDS_H

// What the odometry keeps of the SLAM back end's results for the visual update: the map points it
// shows and matches tracks to, and the key frames of a result found in the frame trail.

#include <cstdint>

#include <Eigen/Core>

namespace odometry {

// A SLAM map point as the odometry's SLAM bridge keeps it.
struct SlamPoint {
  int id = 0;
  // The odometry track the point was made from; -1: none.
  int trackId = -1;
  // World coordinates of the filter.
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// A key frame of a SLAM result that is still in the frame trail.
struct SlamFrameMatch {
  // Index in the frame trail, 0 = the newest frame.
  int frameTrailIndex = 0;
  // Index into the result's key frames.
  std::int64_t resultIndex = 0;
  int frameId = 0;
};

}  // namespace odometry

#endif
