#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_VPS_SAMPLE_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_VPS_SAMPLE_H

// A visual positioning (VPS) sample: camera rays of one instant that see known world points.

#include <vector>

#include <Eigen/Core>

namespace odometry {

struct VpsPoint {
  // Direction in the camera's coordinates; used only when its third component is positive.
  Eigen::Vector3d ray = Eigen::Vector3d::Zero();
  // The world point the ray sees.
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  int cameraIndex = 0;
  // Factor of the point's noise variance; negative means 1.
  double varianceScale = -1;
};

struct VpsSample {
  // Seconds, on the clock of the frame times.
  double time = 0;
  std::vector<VpsPoint> points;
};

// What became of one point of a VPS sample.
enum class VpsPointStatus : int {
  USED = 0,
  LINEARIZATION_FAILED = 1,
  OUTLIER = 2,
  NOT_PROCESSED = 3,
};

struct VpsDebugPoint {
  // Pixel of `position` through the camera before the update; (-1, -1) when it does not project.
  Eigen::Vector2f projected = Eigen::Vector2f::Constant(-1);
  // Pixel of the ray.
  Eigen::Vector2f measured = Eigen::Vector2f::Constant(-1);
  // Pixel of `position` after the update.
  Eigen::Vector2f updated = Eigen::Vector2f::Constant(-1);
  VpsPointStatus status = VpsPointStatus::NOT_PROCESSED;
  int cameraIndex = 0;
};

struct VpsDebug {
  std::vector<VpsDebugPoint> points;
};

}  // namespace odometry

#endif
