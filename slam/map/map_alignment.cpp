#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "slam/map/slam_map.h"
#include "util/rotation.h"

namespace slam {
namespace {

const Eigen::Vector3d kDown(0.0, 0.0, -1.0);

// Below this cosine the direction points almost straight up and the half-way axis is undefined.
constexpr double kOppositeCosine = -0.999999999999;

// The rotation of smallest angle that takes the unit vector `from` onto the down direction.
Eigen::Quaterniond rotationOntoDown(const Eigen::Vector3d& from) {
  const double c = from.dot(kDown);
  if (c >= kOppositeCosine) {
    const double s = std::sqrt(2.0 * (1.0 + c));
    return Eigen::Quaterniond(s / 2.0, -from.y() / s, from.x() / s, 0.0);
  }
  // Any axis orthogonal to both will do: the direction of least extent of the two vectors.
  Eigen::Matrix<double, 2, 3> vectors;
  vectors.row(0) = from.transpose();
  vectors.row(1) = kDown.transpose();
  const Eigen::JacobiSVD<Eigen::Matrix<double, 2, 3>> svd(vectors, Eigen::ComputeFullV);
  const Eigen::Vector3d axis = svd.matrixV().col(2);
  const double halfCosine = (1.0 + std::max(c, -1.0)) / 2.0;
  const double w = std::sqrt(halfCosine);
  const Eigen::Vector3d vector = axis * std::sqrt(1.0 - halfCosine);
  return Eigen::Quaterniond(w, vector.x(), vector.y(), vector.z());
}

}  // namespace

void SlamMap::updateKeyFramePoses(const util::Transform& transform) {
  const Eigen::Matrix3d rotation = util::quaternionToMatrix3(transform);
  for (auto& [id, keyFrame] : keyFrames()) {
    keyFrame.pose = util::Transform::compose(transform, keyFrame.pose);
    if (hasInertialState(id)) {
      Eigen::Map<Eigen::Vector3d> velocity = inertialState(id).velocity();
      velocity = rotation * velocity;
    }
  }
  for (auto& [id, mapPoint] : mapPoints()) {
    mapPoint.position = rotation * mapPoint.position + transform.translation;
  }
}

bool SlamMap::alignPoses(bool newestOnly, double minAngleDegrees) {
  if (keyFrameCount() == 0) return false;
  Eigen::Quaterniond rotation;
  if (newestOnly) {
    const KeyFrame& newest = keyFramesReversed().begin()->second;
    const Eigen::Matrix3d odometry = util::quaternionToMatrix3(newest.odometryPose);
    const Eigen::Matrix3d map = util::quaternionToMatrix3(newest.pose);
    rotation = Eigen::Quaterniond(Eigen::Matrix3d(odometry * map.inverse()));
  } else {
    // The odometry's down direction seen in the map frame, summed over the key frames.
    Eigen::Vector3d down = Eigen::Vector3d::Zero();
    for (const auto& [id, keyFrame] : keyFrames()) {
      down += util::quaternionToMatrix3(keyFrame.pose) *
              util::quaternionToMatrix3(keyFrame.odometryPose).inverse() * kDown;
    }
    if (down.squaredNorm() < 1e-6) return false;
    down /= down.cwiseAbs().maxCoeff();
    down /= down.norm();
    rotation = rotationOntoDown(down);
  }

  // Only the tilt: a rotation about a horizontal axis.
  rotation.z() = 0.0;
  const double tiltNorm =
      rotation.x() * rotation.x() + rotation.y() * rotation.y() + rotation.w() * rotation.w();
  if (tiltNorm < 1e-6) return false;
  rotation.normalize();

  const Eigen::Matrix3d tilt = rotation.toRotationMatrix();
  const double angleDegrees = util::rotationAngleOfTrace(tilt.trace()) * 180.0 / M_PI;
  if (!(angleDegrees >= minAngleDegrees)) return false;
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topLeftCorner<3, 3>() = tilt;
  updateKeyFramePoses(util::Transform::fromMatrix(matrix));
  return true;
}

}  // namespace slam
