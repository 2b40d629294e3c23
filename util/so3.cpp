#include "util/so3.h"

#include <cmath>

#include "util/errors.h"

namespace util {
namespace {

// Largest Frobenius norm of RᵀR − I accepted as rounding of a rotation matrix.
constexpr double kMaxOrthogonalityError = 1e-10;
// Below this angle sin(θ/2)/θ is taken from its series (1/2 − θ²/48), exact in double precision.
constexpr double kSeriesAngle = 1e-8;

}  // namespace

Eigen::Quaterniond normalizedQuaternion(const Eigen::Quaterniond& q, const char* operation) {
  const double norm = q.norm();
  if (!(norm >= SO3::kMinQuaternionNorm) || !std::isfinite(norm)) {
    fail("%s: quaternion norm %g cannot be normalised (below %g or not finite).", operation, norm,
         SO3::kMinQuaternionNorm);
  }
  return Eigen::Quaterniond(q.coeffs() / norm);
}

SO3::SO3() : q_(Eigen::Quaterniond::Identity()) {}

SO3::SO3(const Eigen::Quaterniond& q) : SO3(q, "SO3 from quaternion") {}

SO3::SO3(const Eigen::Quaterniond& q, const char* operation)
    : q_(normalizedQuaternion(q, operation)) {}

SO3 SO3::fromRotationMatrix(const Eigen::Matrix3d& rotation) {
  const double orthogonalityError =
      (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm();
  const double determinant = rotation.determinant();
  if (!(orthogonalityError <= kMaxOrthogonalityError) || !(determinant > 0)) {
    fail("SO3 from rotation matrix: not a rotation (|R^T R - I| = %g, det = %g).",
         orthogonalityError, determinant);
  }
  return SO3(Eigen::Quaterniond(rotation), "SO3 from rotation matrix");
}

SO3 SO3::exp(const Eigen::Vector3d& omega) {
  const double theta = omega.norm();
  const double imaginaryFactor =
      theta < kSeriesAngle ? 0.5 - theta * theta / 48.0 : std::sin(0.5 * theta) / theta;
  const double real = std::cos(0.5 * theta);
  return SO3(Eigen::Quaterniond(real, imaginaryFactor * omega.x(), imaginaryFactor * omega.y(),
                                imaginaryFactor * omega.z()),
             "SO3 exp");
}

Eigen::Vector3d SO3::log() const {
  // q and −q are the same rotation; the one with w >= 0 has an angle 2 atan2(|v|, w) in [0, π],
  // accurate down to the smallest angles.
  const double sign = q_.w() < 0 ? -1.0 : 1.0;
  const Eigen::Vector3d v = sign * q_.vec();
  const double w = sign * q_.w();
  const double n = v.norm();
  if (n == 0) return Eigen::Vector3d::Zero();
  return (2.0 * std::atan2(n, w) / n) * v;
}

Eigen::Matrix3d SO3::hat(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(),  //
      v.z(), 0, -v.x(),   //
      -v.y(), v.x(), 0;
  return m;
}

SO3 SO3::inverse() const { return SO3(q_.conjugate(), "SO3 inverse"); }

SO3 SO3::operator*(const SO3& other) const { return SO3(q_ * other.q_, "SO3 product"); }

Eigen::Vector3d SO3::operator*(const Eigen::Vector3d& v) const { return q_ * v; }

Eigen::Matrix3d SO3::matrix() const { return q_.toRotationMatrix(); }

}  // namespace util
