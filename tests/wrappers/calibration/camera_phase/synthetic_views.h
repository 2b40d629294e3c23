#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_CAMERA_PHASE_SYNTHETIC_VIEWS_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_CAMERA_PHASE_SYNTHETIC_VIEWS_H

// Exact detections of a board seen by a camera model from a known pose.

#include <string>

#include <Eigen/Geometry>

#include "util/se3.h"
#include "wrappers/calibration/targets/calibration_pattern.h"
#include "wrappers/calibration/targets/calibration_target.h"

namespace rigcal {
namespace testing_support {

// A 6 x 6 AprilGrid of 8.8 cm tags (144 corners, 0.6688 m wide).
inline const std::string kAprilGrid6x6 =
    R"({"kind": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.088, "tagSpacing": 0.3})";

// The pose (camera in the board frame) of a camera `distance` away from the board point
// `target`, looking at it, turned by `tiltX` and then `tiltY` radians about the board's x and y
// axes and by `spin` about its own optical axis.
inline util::SE3 boardView(const Eigen::Vector3d& target, double distance, double tiltX,
                           double tiltY, double spin = 0.0) {
  const Eigen::Matrix3d rotation = (Eigen::AngleAxisd(tiltX, Eigen::Vector3d::UnitX()) *
                                    Eigen::AngleAxisd(tiltY, Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(spin, Eigen::Vector3d::UnitZ()))
                                       .toRotationMatrix();
  return util::SE3(Eigen::Quaterniond(rotation), target - distance * rotation.col(2));
}

// The centre of a board's corners.
inline Eigen::Vector3d boardCentre(const CalibrationPattern& pattern) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector4d& corner : pattern.corner_pos_3d) sum += corner.head<3>();
  return sum / static_cast<double>(pattern.corner_pos_3d.size());
}

// Every corner of `pattern` that `camera` projects from T_a_c inside a `width` x `height` image
// (no bounds test for a width of 0), in id order, radius 2.
template <class Model>
CalibCornerData projectedCorners(const Model& camera, const CalibrationPattern& pattern,
                                 const util::SE3& T_a_c, int width = 0, int height = 0) {
  const Eigen::Matrix4d T_c_a = T_a_c.inverse().matrix();
  CalibCornerData record;
  for (std::size_t id = 0; id < pattern.corner_pos_3d.size(); ++id) {
    Eigen::Vector2d pixel;
    if (!camera.project(T_c_a * pattern.corner_pos_3d[id], pixel)) continue;
    if (width > 0 && (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > width - 1 ||
                      pixel.y() > height - 1)) {
      continue;
    }
    record.append(pixel, static_cast<int>(id), 2.0);
  }
  return record;
}

// Angle between two rotations, radians.
inline double rotationAngle(const util::SE3& a, const util::SE3& b) {
  return Eigen::AngleAxisd(a.so3().matrix().transpose() * b.so3().matrix()).angle();
}

}  // namespace testing_support
}  // namespace rigcal

#endif
