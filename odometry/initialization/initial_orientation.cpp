/*
 * Builds and corrects world-to-IMU orientations: the tilt comes from an acceleration vector, the
 * heading from a magnetic field, a compass heading or a fixed offset. Yaw changes multiply the
 * rotation matrix on the right by a turn about the world vertical, which leaves the tilt as it
 * was. applyInitialHeading needs an orientation that is already level, such as the result of
 * levelOrientation, because it finds its reference direction in the horizontal plane through that
 * tilt.
 */
#include "odometry/initialization/initial_orientation.h"

#include <cmath>

#include <Eigen/Geometry>

#include "parameters/parameters.h"
#include "util/geodesy.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// The shortest horizontal forward axis that still has a heading.
constexpr double kMinForwardLength = 0.1;

Eigen::Vector4d toVector(const Eigen::Quaterniond& q) {
  return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Matrix3d rotationAboutVertical(double angle) {
  return Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

Eigen::Vector3d imuForward(const Parameters& parameters) {
  return Eigen::Vector3d(parameters.imuForward[0], parameters.imuForward[1],
                         parameters.imuForward[2]);
}

}  // namespace

Eigen::Vector4d levelOrientation(const Eigen::Vector3d& acceleration) {
  return toVector(Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), acceleration));
}

InitialHeading applyInitialHeading(const Eigen::Vector4d& q, const Parameters& parameters,
                                   const std::optional<HeadingSample>& heading,
                                   const std::optional<PreparedMagnetometerSample>& magnetometer) {
  const float offsetDegrees = parameters.odometry.initialHeadingOffsetDegrees;
  const double offset = static_cast<double>(offsetDegrees) * M_PI / 180.0;
  const Eigen::Matrix3d rotation = util::quaternionToRotation(q);
  double turn = offset;
  bool fromSample = false;
  if (magnetometer) {
    Eigen::Vector3d field = magnetometer->field;
    const std::vector<double>& bias = parameters.odometry.initialMagnetometerBias;
    // A bias list of any other length is ignored and the field is used as measured.
    if (bias.size() == 3) field -= Eigen::Vector3d(bias[0], bias[1], bias[2]);
    const Eigen::Vector3d worldField = rotation.transpose() * field;
    // With declination 0 the target angle is π/2. A field along world +x has angle 0, so without
    // an offset the turn is -π/2, and the new orientation puts the field along +y, north.
    turn = offset + std::atan2(worldField.y(), worldField.x()) -
           util::headingToAngle(magnetometer->declinationDegrees);
    fromSample = true;
  } else if (heading) {
    const ForwardDirection forward = horizontalForwardDirection(q, parameters);
    if (forward.valid) {
      turn = offset + std::atan2(forward.direction.y(), forward.direction.x()) -
             util::headingToAngle(static_cast<double>(heading->heading));
      fromSample = true;
    }
  }
  if (!fromSample && offsetDegrees == 0.0f) return InitialHeading{q, false};
  return InitialHeading{util::rotationToQuaternion(rotation * rotationAboutVertical(turn)), true};
}

ForwardDirection horizontalForwardDirection(const Eigen::Vector4d& q,
                                            const Parameters& parameters) {
  ForwardDirection forward;
  forward.direction =
      (util::quaternionToRotation(q).transpose() * imuForward(parameters)).head<2>();
  // For a unit forward axis, 0.1 is about 5.7 degrees from the vertical; closer than that, a small
  // tilt error would swing the heading widely.
  forward.valid = forward.direction.norm() >= kMinForwardLength;
  return forward;
}

double velocityYawOffset(const Eigen::Vector3d& velocity, const Eigen::Vector3d& imuForward,
                         const Eigen::Matrix3d& imuToWorld) {
  Eigen::Vector3d direction = velocity;
  if (direction.squaredNorm() > 0.0) direction.normalize();
  const Eigen::Vector3d forward = imuToWorld * imuForward;
  // The difference is not wrapped: angles 3.0 and -3.0 give 6.0, not -0.28. A zero velocity counts
  // as angle 0.
  return std::atan2(direction.y(), direction.x()) - std::atan2(forward.y(), forward.x());
}

Eigen::Vector4d transferYaw(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  const Eigen::Matrix3d rotationB = util::quaternionToRotation(b);
  // If b is a with an extra yaw c, R(a)ᵀ R(b) is Rz(c), and taking that off R(b) gives a back.
  const Eigen::Matrix3d yaw =
      util::yawOnlyRotation(util::quaternionToRotation(a).transpose() * rotationB);
  return util::rotationToQuaternion(rotationB * yaw.transpose());
}

}  // namespace odometry
