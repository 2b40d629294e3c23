/*
 * Converts between scalar-first quaternion vectors and rotation matrices, advances such vectors
 * under an angular rate, and interpolates Eigen quaternions. No function here keeps state. The
 * propagation derivatives combine the rate matrix with its constant partials, so a change of sign
 * or element order in one must be made in the other.
 */
#include "util/rotation.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>

namespace util {
namespace {

// dΩ/dω_i: Ω(ω) is linear in ω, rows (0, -ox, -oy, -oz), (ox, 0, -oz, oy), (oy, oz, 0, -ox),
// (oz, -oy, ox, 0).
Eigen::Matrix4d omegaDerivative(int axis) {
  // Each case sets just four entries, so the others must start at zero.
  Eigen::Matrix4d e = Eigen::Matrix4d::Zero();
  switch (axis) {
    case 0:
      e(0, 1) = -1;
      e(1, 0) = 1;
      e(2, 3) = -1;
      e(3, 2) = 1;
      break;
    case 1:
      e(0, 2) = -1;
      e(1, 3) = 1;
      e(2, 0) = 1;
      e(3, 1) = -1;
      break;
    default:
      e(0, 3) = -1;
      e(1, 2) = -1;
      e(2, 1) = 1;
      e(3, 0) = 1;
      break;
  }
  return e;
}

}  // namespace

Eigen::Matrix3d quaternionToRotation(const Eigen::Vector4d& q) {
  const double w = q(0), x = q(1), y = q(2), z = q(3);
  Eigen::Matrix3d r;
  r << w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x),   //
      2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z;
  return r;
}

Eigen::Matrix4d quaternionRateMatrix(const Eigen::Vector3d& w) {
  Eigen::Matrix4d omega;
  omega << 0, -w.x(), -w.y(), -w.z(),  //
      w.x(), 0, -w.z(), w.y(),         //
      w.y(), w.z(), 0, -w.x(),         //
      w.z(), -w.y(), w.x(), 0;
  return omega;
}

void rotationMatrixAndDerivatives(const Eigen::Vector4d& q, Eigen::Matrix3d& rotation,
                                  std::array<Eigen::Matrix3d, 4>& derivatives) {
  rotation = quaternionToRotation(q);
  // R is quadratic in q, so its partials are linear; the factor 2 is folded in here. For example,
  // w² + x² - y² - z² differentiated by w gives 2 q(0), the first entry below.
  const double w = 2 * q(0), x = 2 * q(1), y = 2 * q(2), z = 2 * q(3);
  derivatives[0] << w, -z, y,  //
      z, w, -x,                //
      -y, x, w;
  derivatives[1] << x, y, z,  //
      y, -x, -w,              //
      z, w, -x;
  derivatives[2] << -y, x, w,  //
      x, y, z,                 //
      -w, z, -y;
  derivatives[3] << -z, -w, x,  //
      w, -z, y,                 //
      x, y, z;
}

Eigen::Vector4d rotationToQuaternion(const Eigen::Matrix3d& rotation) {
  const Eigen::Quaterniond q(rotation);
  // Eigen may return either sign. At w = 0 the sign is left as it came, so a half turn has no
  // unique result.
  const double sign = q.w() < 0 ? -1.0 : 1.0;
  return sign * Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

void quaternionPropagationMatrix(double dt, const Eigen::Vector3d& omega,
                                 Eigen::Matrix4d& propagation,
                                 std::array<Eigen::Matrix4d, 3>* derivatives) {
  // Ω(ω)² = -|ω|² I, so exp(-h Ω) = cos(h|ω|) I - h sinc(h|ω|) Ω with h = dt/2.
  const double h = dt / 2;
  const double halfAngle = h * omega.norm();
  // Only an exact zero needs the special case, as it would give 0/0; sin(x)/x stays accurate for
  // tiny nonzero angles.
  const double sinc = halfAngle == 0 ? 1.0 : std::sin(halfAngle) / halfAngle;
  const Eigen::Matrix4d a = -h * quaternionRateMatrix(omega);
  // With ω = (0, 0, π) and dt = 1 the half angle is π/2, and (1, 0, 0, 0) is taken to (0, 0, 0,
  // -1).
  propagation = std::cos(halfAngle) * Eigen::Matrix4d::Identity() + sinc * a;
  if (derivatives == nullptr) return;
  for (int i = 0; i < 3; ++i) {
    const Eigen::Matrix4d x = -h * omegaDerivative(i);
    // At ω = 0 both commutators vanish and the derivative is exactly x.
    const Eigen::Matrix4d c1 = a * x - x * a;
    const Eigen::Matrix4d c2 = a * c1 - c1 * a;
    (*derivatives)[i] = propagation * (x - c1 / 2 + c2 / 6);
  }
}

// The result is not wrapped: 360 gives -3π/2.
double headingToAngle(double headingDegrees) { return M_PI / 2 - headingDegrees * M_PI / 180; }

Eigen::Quaterniond slerp(const Eigen::Quaterniond& a, double t, const Eigen::Quaterniond& b) {
  constexpr double kLinearFrom = 0.9999999999999998;
  const double dot = a.dot(b);
  const double absDot = std::abs(dot);
  double weightA = 1.0 - t;
  double weightB = t;
  // A dot product rounded above 1 also skips this branch, so acos stays within its domain.
  if (absDot < kLinearFrom) {
    const double angle = std::acos(absDot);
    const double sine = std::sin(angle);
    weightA = std::sin((1.0 - t) * angle) / sine;
    weightB = std::sin(t * angle) / sine;
  }
  if (dot < 0.0) weightB = -weightB;
  return Eigen::Quaterniond(weightA * a.coeffs() + weightB * b.coeffs());
}

double rotationAngleOfTrace(double trace) {
  // A trace of 0 gives acos(-0.5), or 120°.
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0));
}

}  // namespace util
