#include "quorlis/helpers.h"

#include <array>
#include <cmath>

#include <Eigen/Core>

#include "util/geodesy.h"
#include "util/value_conversions.h"

namespace quorlis {
namespace {

constexpr char kSdkVersion[] = "1.53.1";

// Yaw, pitch and roll in degrees of the z-y-x decomposition with the first angle in [0, π].
std::array<double, 3> eulerAngles(const Quaternion& quaternion) {
  double x = quaternion.x, y = quaternion.y, z = quaternion.z, w = quaternion.w;
  const double squaredNorm = (x * x + z * z) + (y * y + w * w);
  if (squaredNorm > 0) {
    const double norm = std::sqrt(squaredNorm);
    x /= norm;
    y /= norm;
    z /= norm;
    w /= norm;
  }
  const double r00 = 1 - 2 * (y * y + z * z), r01 = 2 * (x * y - w * z), r02 = 2 * (x * z + w * y);
  const double r10 = 2 * (x * y + w * z), r11 = 1 - 2 * (x * x + z * z), r12 = 2 * (y * z - w * x);
  const double r20 = 2 * (x * z - w * y), r21 = 2 * (y * z + w * x), r22 = 1 - 2 * (x * x + y * y);
  double a0 = std::atan2(r10, r00);
  const double c = std::sqrt(r22 * r22 + r21 * r21);
  double a1;
  if (a0 < 0) {
    a0 += M_PI;
    a1 = std::atan2(-r20, -c);
  } else {
    a1 = std::atan2(-r20, c);
  }
  const double s0 = std::sin(a0), c0 = std::cos(a0);
  const double a2 = std::atan2(s0 * r02 - c0 * r12, c0 * r11 - s0 * r01);
  return {a0 * 180 / M_PI, a1 * 180 / M_PI, a2 * 180 / M_PI};
}

}  // namespace

std::string getSdkVersion() { return kSdkVersion; }

double getHorizontalUncertainty(const Matrix3d& covariance) {
  Eigen::Matrix3d c;
  return util::horizontalUncertainty(util::assignTransposed3(c, covariance));
}

double getVerticalUncertainty(const Matrix3d& covariance) { return std::sqrt(covariance[2][2]); }

Matrix3d buildCovarianceMatrix(double horizontal, double vertical) {
  const double h2 = horizontal * horizontal;
  return Matrix3d{{{h2, 0, 0}, {0, h2, 0}, {0, 0, vertical * vertical}}};
}

double getQuaternionYaw(const Quaternion& quaternion) { return eulerAngles(quaternion)[0]; }

double getQuaternionPitch(const Quaternion& quaternion) { return eulerAngles(quaternion)[1]; }

double getQuaternionRoll(const Quaternion& quaternion) { return eulerAngles(quaternion)[2]; }

Quaternion eulerToQuaternion(double yaw, double pitch, double roll) {
  const auto halfAngle = [](double degrees) { return degrees * M_PI / 180 * 0.5; };
  const double s1 = std::sin(halfAngle(yaw)), c1 = std::cos(halfAngle(yaw));
  const double s2 = std::sin(halfAngle(pitch)), c2 = std::cos(halfAngle(pitch));
  const double s3 = std::sin(halfAngle(roll)), c3 = std::cos(halfAngle(roll));
  return Quaternion{c1 * c2 * s3 - s1 * s2 * c3, s1 * c2 * s3 + c1 * s2 * c3,
                    s1 * c2 * c3 - c1 * s2 * s3, c1 * c2 * c3 + s1 * s2 * s3};
}

}  // namespace quorlis
