#ifndef QUORLIS_ODOMETRY_MODULES_POSE_TRAIL_H
#define QUORLIS_ODOMETRY_MODULES_POSE_TRAIL_H

#include <optional>

#include <Eigen/Core>

namespace odometry {

// A read-only view of the recent pose history of an odometry back end. Index -1 is the current
// pose, 0 .. count() - 1 are past poses, newest first. Orientations are quaternions (w, x, y, z)
// whose rotation matrix R(q) maps world into device coordinates.
class PoseTrail {
 public:
  virtual ~PoseTrail();

  // The index of the past pose nearest in time to t (the first of equally near ones), or nothing
  // when that is the oldest pose and t is older still, or when maxDifference > 0 and the time
  // difference exceeds it. An empty trail answers index 0 unless maxDifference rejects it.
  virtual std::optional<int> nearestIndex(double t, double maxDifference) const;
  // Number of past poses (the current pose excluded).
  virtual int count() const = 0;
  virtual Eigen::Vector3d position(int i) const = 0;
  virtual Eigen::Vector4d orientation(int i) const = 0;
  virtual double time(int i) const = 0;
};

// The current pose as a device-to-world matrix: [R(q)ᵀ p; 0 0 0 1].
Eigen::Matrix4d latestTrailPose(const PoseTrail& trail);

}  // namespace odometry

#endif
