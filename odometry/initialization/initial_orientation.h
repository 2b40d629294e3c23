#ifndef QUORLIS_ODOMETRY_INITIALIZATION_INITIAL_ORIENTATION_H
#define QUORLIS_ODOMETRY_INITIALIZATION_INITIAL_ORIENTATION_H

// Initial filter orientations from raw sensor directions. Orientations are quaternions
// (w, x, y, z) whose rotation matrix R(q) maps world into IMU coordinates; Rz(a) is the rotation
// by a about the world vertical. A compass heading h (degrees clockwise from north, world +y) is
// the plane angle π/2 - h π/180.

#include <optional>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;

// The shortest rotation that takes the vertical (0, 0, 1) to the measured acceleration:
// R(q) (0, 0, 1) = a / |a|. Opposite vectors give a half-turn about a horizontal axis.
Eigen::Vector4d levelOrientation(const Eigen::Vector3d& acceleration);

struct InitialHeading {
  Eigen::Vector4d orientation;
  bool changed = false;
};

// Turns q about the vertical to a compass heading: from the magnetometer sample when there is one
// (its field minus `initialMagnetometerBias`, against magnetic north given by its declination),
// else from the heading sample when the forward axis has a heading, else by
// `initialHeadingOffsetDegrees` alone (no change when that is exactly 0). The offset is added to
// every turn, so the reference direction ends at its target angle minus the offset.
InitialHeading applyInitialHeading(const Eigen::Vector4d& q, const Parameters& parameters,
                                   const std::optional<HeadingSample>& heading,
                                   const std::optional<PreparedMagnetometerSample>& magnetometer);

struct ForwardDirection {
  bool valid = false;
  // The first two components of R(q)ᵀ imuForward.
  Eigen::Vector2d direction = Eigen::Vector2d::Zero();
};

// The horizontal direction in the world of the device's forward axis `imuForward`; valid when its
// length is at least 0.1.
ForwardDirection horizontalForwardDirection(const Eigen::Vector4d& q, const Parameters& parameters);

// The yaw that turns the forward axis e = imuToWorld imuForward onto the velocity:
// atan2(v̂y, v̂x) - atan2(ey, ex).
double velocityYawOffset(const Eigen::Vector3d& velocity, const Eigen::Vector3d& imuForward,
                         const Eigen::Matrix3d& imuToWorld);

// The orientation with the tilt of B and the yaw of A: R(B) Yᵀ with Y the yaw-only part of
// R(A)ᵀ R(B).
Eigen::Vector4d transferYaw(const Eigen::Vector4d& a, const Eigen::Vector4d& b);

}  // namespace odometry

#endif
