/*
 * Pairs an SO3 with a translation vector, leaving quaternion products, normalisation and their
 * failures to SO3 and computing just the translation and matrix blocks here.
 */
#include "util/se3.h"

namespace util {

SE3::SE3() : translation_(Eigen::Vector3d::Zero()) {}

SE3::SE3(const SO3& rotation, const Eigen::Vector3d& translation)
    : rotation_(rotation), translation_(translation) {}

SE3::SE3(const Eigen::Quaterniond& q, const Eigen::Vector3d& translation)
    : rotation_(q), translation_(translation) {}

SE3 SE3::fromTransform(const Transform& transform) {
  return SE3(transform.rotation, transform.translation);
}

Transform SE3::toTransform() const { return Transform::make(translation_, unitQuaternion()); }

SE3 SE3::inverse() const {
  // Solving p' = R p + t for p gives these parts. For a quarter turn about z with t = (1, 0, 0),
  // the inverse translation is (0, 1, 0).
  const SO3 inverseRotation = rotation_.inverse();
  return SE3(inverseRotation, -(inverseRotation * translation_));
}

SE3 SE3::operator*(const SE3& other) const {
  return SE3(rotation_ * other.rotation_, translation_ + rotation_ * other.translation_);
}

Eigen::Vector3d SE3::operator*(const Eigen::Vector3d& point) const {
  return rotation_ * point + translation_;
}

Eigen::Matrix4d SE3::matrix() const {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = rotation_.matrix();
  m.topRightCorner<3, 1>() = translation_;
  return m;
}

Matrix6d SE3::adjoint() const {
  const Eigen::Matrix3d r = rotation_.matrix();
  Matrix6d adjoint = Matrix6d::Zero();
  adjoint.topLeftCorner<3, 3>() = r;
  // A rotation about a displaced origin also moves points, hence this coupling block; the lower
  // left stays zero because translation induces no rotation.
  adjoint.topRightCorner<3, 3>() = SO3::hat(translation_) * r;
  adjoint.bottomRightCorner<3, 3>() = r;
  return adjoint;
}

SE3 decoupledIncrement(const SE3& transform, const Vector6d& increment) {
  // Multiplying on the right turns υ by the current rotation, so the new translation is t + R υ.
  return transform * SE3(SO3::exp(increment.tail<3>()), increment.head<3>());
}

}  // namespace util
