#ifndef QUORLIS_ODOMETRY_MODULES_POSE_TRAIL_H
#define QUORLIS_ODOMETRY_MODULES_POSE_TRAIL_H

// Read-only views of the recent pose history of an odometry back end.
//
// Orientations are quaternions (w, x, y, z) whose rotation matrix R(q) maps world into device
// coordinates. The pose matrix of index i is P(i) = [R(q_i)ᵀ p_i; 0 0 0 1], device to world.
// Pose operations take a camera's IMU-to-camera matrix T and return P(i) · T⁻¹, the camera's
// camera-to-world pose (the identity gives the device pose itself).

#include <memory>
#include <optional>

#include <Eigen/Core>

namespace odometry {

struct Parameters;

// What a feature tracker needs of a pose source: whether there is a pose at all, the newest and
// the previous camera pose, and the world position of a feature track.
class TrackingPrior {
 public:
  virtual ~TrackingPrior();
  virtual bool isValid() const = 0;
  // Camera-to-world pose of the camera with IMU-to-camera matrix T at the current pose.
  virtual Eigen::Matrix4d latestPose(const Eigen::Matrix4d& imuToCamera) const = 0;
  // The same at the pose of the previous frame.
  virtual Eigen::Matrix4d previousPose(const Eigen::Matrix4d& imuToCamera) const = 0;
  // World position of a feature track, from a stored stereo point or, with allowTriangulation,
  // from two views. Distances are from the observing camera; a gate of 0 or less is off, and a
  // two-view point closer than minNewDistance is refused. Never throws for an unknown track.
  virtual bool featurePosition(int trackId, bool allowTriangulation, Eigen::Vector3d& out,
                               double minNewDistance, double minDistance,
                               double maxDistance) const = 0;
};

// Indexed access to the pose history: index -1 is the current pose, 0 .. count() - 1 are past
// poses, newest first. Indexes are not validated here: an index outside -1 .. count() - 1 reaches
// the implementation's range-checked accesses.
class PoseTrail : public TrackingPrior {
 public:
  Eigen::Matrix4d latestPose(const Eigen::Matrix4d& imuToCamera) const override;
  Eigen::Matrix4d previousPose(const Eigen::Matrix4d& imuToCamera) const override;

  // Current velocity in world coordinates, m/s.
  virtual Eigen::Vector3d velocity() const = 0;
  // The index of the past pose nearest in time to t (the first of equally near ones), or nothing
  // when that is the oldest pose and t is older still, or when maxDifference > 0 and the time
  // difference exceeds it. An empty trail answers index 0 unless maxDifference rejects it.
  virtual std::optional<int> nearestIndex(double t, double maxDifference) const;
  // The maxDifference of nearestIndex that takes the nearest pose however far it is.
  static constexpr double kAnyTimeDifference = 0.0;
  // Number of past poses (the current pose excluded).
  virtual int count() const = 0;
  virtual Eigen::Vector3d position(int i) const = 0;
  virtual Eigen::Vector4d orientation(int i) const = 0;
  // Seconds.
  virtual double time(int i) const = 0;
  // The frame timestamp of index i; trails without frame timestamps fail the internal check.
  virtual double timestamp(int i) const = 0;
  // Id of the frame that index i belongs to.
  virtual int frameId(int i) const = 0;

  // P(i) · T⁻¹.
  Eigen::Matrix4d pose(int i, const Eigen::Matrix4d& imuToCamera) const;
  Eigen::Vector3d currentPosition() const { return position(-1); }
  Eigen::Vector4d currentOrientation() const { return orientation(-1); }
  // The first index of -1, 0, ..., count() - 1 whose frame id is `id`.
  std::optional<int> indexOfFrameId(int id) const;
};

// A prior without any pose: invalid, identity poses, no feature positions.
class NoTrackingPrior : public TrackingPrior {
 public:
  static std::unique_ptr<NoTrackingPrior> create();

  bool isValid() const override { return false; }
  Eigen::Matrix4d latestPose(const Eigen::Matrix4d&) const override;
  Eigen::Matrix4d previousPose(const Eigen::Matrix4d&) const override;
  bool featurePosition(int, bool, Eigen::Vector3d&, double, double, double) const override {
    return false;
  }
};

// The device pose matrix [R(q)ᵀ p; 0 0 0 1] of a position and orientation.
Eigen::Matrix4d devicePoseMatrix(const Eigen::Vector3d& position,
                                 const Eigen::Vector4d& orientation);
// The inverse of a rigid transform [A t; 0 1] as [Aᵀ -Aᵀt; 0 1] (A is not re-orthonormalised).
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& transform);

// The current device pose P(-1).
Eigen::Matrix4d latestTrailPose(const PoseTrail& trail);
// World-to-camera at the current pose: T · P(-1)⁻¹.
Eigen::Matrix4d latestPoseInverse(const TrackingPrior& prior, const Eigen::Matrix4d& imuToCamera);
// World-to-camera at the previous frame's pose: T · P(0)⁻¹.
Eigen::Matrix4d previousPoseInverse(const TrackingPrior& prior, const Eigen::Matrix4d& imuToCamera);
// A feature's world position with the configured distance gates: triangulated from two views
// only when neither `noTriangulation` nor `stereoOnlyFeatureDepth` is set.
bool featurePositionFor(const PoseTrail& trail, int trackId, bool noTriangulation,
                        const Parameters& parameters, Eigen::Vector3d& out);

}  // namespace odometry

#endif
