#ifndef QUORLIS_API_OUTPUT_CONVERSION_H
#define QUORLIS_API_OUTPUT_CONVERSION_H

#include <utility>

#include <Eigen/Core>

#include "quorlis/types.h"

// The move from the IMU, which the odometry tracks, to the configured output frame. `imuToOutput`
// is the rigid transform x_out = M x_imu + t from IMU to output-frame coordinates.
namespace api {

// The public output-frame-to-world pose of an IMU pose (position, orientation (w, x, y, z) taking
// world to IMU coordinates). With the exact identity, the IMU pose itself (conjugate orientation).
// A result that is not a number throws "Quorlis error: x:1907".
quorlis::Pose toOutputPose(const Eigen::Matrix4d& imuToOutput, double time,
                           const Eigen::Vector3d& position, const Eigen::Vector4d& orientation);

// Velocity and acceleration (world frame) of the output-frame origin, from those of the IMU and
// the angular velocity: v + ω × r and a + ω × (ω × r), r the lever arm from the IMU to the origin
// in world coordinates. A pure rotation (|t|² < 1e-12) leaves both unchanged; no angular
// acceleration term is added.
std::pair<quorlis::Vector3d, quorlis::Vector3d> toOutputMotion(
    const Eigen::Matrix4d& imuToOutput, const Eigen::Vector3d& position,
    const Eigen::Vector4d& orientation, const Eigen::Vector3d& velocity,
    const Eigen::Vector3d& angularVelocity, const Eigen::Vector3d& acceleration);

}  // namespace api

#endif
