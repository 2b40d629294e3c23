/*
 * Computes camera poses and direction angles on request from the values stored in an output. Every
 * camera pose ends in the first makeCameraPose; the overload taking lists checks the index and
 * picks the entries for it, and getEnuCameraPose first builds a pose relative to the given origin.
 * The angle getters read x as east, y as north and z as up. Nothing is cached or modified, so the
 * object must be filled before these methods give meaningful results.
 */
#include "api/output.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

#include "util/errors.h"
#include "util/geodesy.h"
#include "util/value_conversions.h"

namespace api {
namespace {

constexpr double kDegreesPerRadian = 180.0 / M_PI;
// Below this squared horizontal speed (m²/s²) the velocity has no heading.
constexpr double kMinHeadingSpeedSquared = 1e-8;
// A forward direction whose components are all at most this small is not configured.
constexpr double kUnsetDirectionTolerance = 1e-12;
// Directions whose vertical component reaches this (about 0.08 degrees from vertical) have no
// heading.
constexpr double kVerticalLimit = 0.999999;

// The rotation matrix of four numbers read as (w, x, y, z), not normalised.
Eigen::Matrix3d rotationOf(double w, double x, double y, double z) {
  // The pose has zero time and position, so the upper-left 3x3 block is all that matters.
  Eigen::Matrix4d matrix;
  util::assignTransposed4(matrix, quorlis::Pose{0, {0, 0, 0}, {x, y, z, w}}.asMatrix());
  return matrix.topLeftCorner<3, 3>();
}

Eigen::Vector3d toEigen(const quorlis::Vector3d& v) { return Eigen::Vector3d(v.x, v.y, v.z); }

// 0 for north, 90 for east, growing clockwise, in [0, 360).
double compassHeading(double east, double north) {
  // atan2 counts counterclockwise from east; subtracting 90 and negating counts clockwise from
  // north. East (1, 0) gives 360 - (0 - 90) = 450, reduced to 90; south gives 540, reduced to 180.
  // The argument stays between 270 and 630, so fmod never sees a negative number.
  return std::fmod(360.0 - (std::atan2(north, east) * kDegreesPerRadian - 90.0), 360.0);
}

bool isDirectionSet(const quorlis::Vector3d& direction) {
  return std::abs(direction.x) > kUnsetDirectionTolerance ||
         std::abs(direction.y) > kUnsetDirectionTolerance ||
         std::abs(direction.z) > kUnsetDirectionTolerance;
}

template <class List>
void checkCameraIndex(const List& list, int cameraId) {
  // A negative index converts to a huge size and fails like any other.
  if (static_cast<std::size_t>(cameraId) < list.size()) return;
  // Handled apart because size() - 1 would wrap around for an empty list.
  if (list.empty()) util::fail("Got camera index %d, but the output has no cameras.", cameraId);
  util::fail("Got camera index %d, but the output's cameras are 0 to %zu.", cameraId,
             list.size() - 1);
}

}  // namespace

quorlis::CameraPose makeCameraPose(const quorlis::Pose& outputPose,
                                   const quorlis::Vector3d& velocity,
                                   const quorlis::Vector3d& angularVelocity,
                                   const Eigen::Matrix4d& cameraToOutput,
                                   const std::shared_ptr<const quorlis::Camera>& camera) {
  Eigen::Matrix4d outputToWorld;
  util::assignTransposed4(outputToWorld, outputPose.asMatrix());
  const Eigen::Matrix4d cameraToWorld = outputToWorld * cameraToOutput;
  quorlis::CameraPose result;
  result.pose = quorlis::Pose::fromMatrix(outputPose.time, util::transposed4(cameraToWorld));
  // Both positions are in world coordinates, as the cross product with the world-frame angular
  // velocity requires. Turning at (0, 0, 1) rad/s with a lever of (1, 0, 0) adds (0, 1, 0) m/s.
  const Eigen::Vector3d lever = toEigen(result.pose.position) - toEigen(outputPose.position);
  result.velocity = util::copyVector3(toEigen(velocity) + toEigen(angularVelocity).cross(lever));
  result.camera = camera;
  return result;
}

quorlis::CameraPose makeCameraPose(const quorlis::Pose& outputPose,
                                   const quorlis::Vector3d& velocity,
                                   const quorlis::Vector3d& angularVelocity,
                                   const tracker::Matrix4dList& cameraToOutput,
                                   const CameraList& cameras, int cameraId) {
  // Both lists are checked because their lengths may differ, and before the indexing, which does
  // no check of its own.
  checkCameraIndex(cameraToOutput, cameraId);
  checkCameraIndex(cameras, cameraId);
  return makeCameraPose(outputPose, velocity, angularVelocity, cameraToOutput[cameraId],
                        cameras[cameraId]);
}

quorlis::CameraPose InternalAPI::Output::getCameraPose(int cameraId) const {
  return makeCameraPose(pose, velocity, angularVelocity, cameraToOutput, cameras, cameraId);
}

double GnssVioOutputImpl::getVelocityHeading() const {
  const double east = velocity.x, north = velocity.y;
  // Written as a negated "greater than" so that a NaN velocity also returns 0.
  if (!(east * east + north * north > kMinHeadingSpeedSquared)) return 0;
  return compassHeading(east, north);
}

namespace {

// The forward direction in world coordinates: Rᵀ f with R the world-to-device rotation.
Eigen::Vector3d forwardInWorld(const GnssVioOutputImpl& output) {
  const Eigen::Vector4d& q = output.worldToDeviceOrientation;
  // The length of forwardDirection carries over to the result. The callers read z as the sine of
  // the elevation, which presumes a unit vector.
  return rotationOf(q(0), q(1), q(2), q(3)).transpose() * toEigen(output.forwardDirection);
}

}  // namespace

double GnssVioOutputImpl::getForwardHeading() const {
  if (!isDirectionSet(forwardDirection)) return -1;
  const Eigen::Vector3d d = forwardInWorld(*this);
  if (!(std::abs(d.z()) < kVerticalLimit)) return 0;
  return compassHeading(d.x(), d.y());
}

double GnssVioOutputImpl::getForwardPitch() const {
  if (!isDirectionSet(forwardDirection)) return -1;
  // Rounding can push z slightly past 1, where asin would return NaN. A z of 0.5 gives 30 degrees.
  return std::asin(std::clamp(forwardInWorld(*this).z(), -1.0, 1.0)) * kDegreesPerRadian;
}

double GnssVioOutputImpl::getRoll() const {
  // The columns of this matrix are the device's axes in world coordinates.
  const Eigen::Matrix3d r = rotationOf(orientation.w, orientation.x, orientation.y, orientation.z);
  const Eigen::Vector3d xAxis = r.col(0);
  const Eigen::Vector3d yAxis = r.col(1);
  if (!(xAxis.z() < kVerticalLimit)) return 0;
  // The horizontal direction perpendicular to the x axis.
  Eigen::Vector3d level(xAxis.y(), -xAxis.x(), 0);
  const double length = level.norm();
  if (length > 0) level /= length;
  // Signed angle about the x axis from level to the y axis. With x = (1, 0, 0), level is (0, -1,
  // 0): a y axis equal to it gives 0, and one pointing straight down gives atan2(1, 0), or 90
  // degrees.
  return std::atan2(xAxis.cross(level).dot(yAxis), level.dot(yAxis)) * kDegreesPerRadian;
}

quorlis::CameraPose GnssVioOutputImpl::getEnuCameraPose(int cameraId,
                                                        quorlis::WgsCoordinates enuOrigin) const {
  // Only the position depends on enuOrigin; orientation and velocities are used as stored.
  const quorlis::Pose enuPose{outputTime, util::wgsToEnuAt(coordinates, enuOrigin), orientation};
  return makeCameraPose(enuPose, velocity, angularVelocity, cameraToOutput, cameras, cameraId);
}

}  // namespace api
