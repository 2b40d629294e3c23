/*
 * Maps points to pixels and back with a radius that is an odd polynomial in the angle from the
 * axis, with both Jacobians written out by hand. Projection gets the angle from atan2, stretches
 * the azimuth direction by the polynomial, then applies focal lengths and centre; close to the
 * axis it hands over to PinholeCamera. Unprojection inverts the same polynomial by Newton's
 * method. All methods share param_, and the parameter Jacobian's columns follow its order.
 */
#include "wrappers/calibration/models/kannala_brandt_camera4.h"

#include <cmath>

#include "wrappers/calibration/models/internal/model_helpers.h"
#include "wrappers/calibration/models/pinhole_camera.h"

namespace rigcal {
namespace {

// Distance from the optical axis (in the point's x, y, and in normalised image units when
// unprojecting) below which the azimuth is undefined and the pinhole formulas take over.
constexpr double kAxisRadius = 1e-5;
// Newton steps of the unprojection, from the start θ = r.
constexpr int kNewtonSteps = 3;

}  // namespace

bool KannalaBrandtCamera4<double>::evaluateProjection(const Vec4& p, Vec2& proj,
                                                      Mat24* d_proj_d_p3d,
                                                      Mat2N* d_proj_d_param) const {
  const double fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const double k1 = param_[4], k2 = param_[5], k3 = param_[6], k4 = param_[7];
  const double x = p[0], y = p[1], z = p[2];
  const double r2 = x * x + y * y;
  const double r = std::sqrt(r2);
  if (r <= kAxisRadius) {
    // No azimuth on the axis: the pinhole projection, with zero distortion columns.
    const PinholeCamera<double> pinhole(param_.head<4>());
    PinholeCamera<double>::Mat2N pinholeParam;
    const bool valid = pinhole.evaluateProjection(
        p, proj, d_proj_d_p3d, d_proj_d_param != nullptr ? &pinholeParam : nullptr);
    if (d_proj_d_param != nullptr) {
      d_proj_d_param->setZero();
      d_proj_d_param->leftCols<4>() = pinholeParam;
    }
    return valid;
  }

  // atan2 keeps growing past π/2 for negative depth: r = 1, z = −1 gives 3π/4, where atan(r / z)
  // would give −π/4 and flip the image point.
  const double theta = std::atan2(r, z);
  const double theta2 = theta * theta;
  const double theta4 = theta2 * theta2, theta6 = theta4 * theta2, theta8 = theta4 * theta4;
  const double d = theta * (1 + k1 * theta2 + k2 * theta4 + k3 * theta6 + k4 * theta8);
  const double mx = d * x / r, my = d * y / r;
  proj = Vec2(fx * mx + cx, fy * my + cy);
  if (d_proj_d_p3d != nullptr) {
    // dPrime is ∂d/∂θ, which carries a change of angle into a change of radius. For (3, 0, 4),
    // rho2 = 25, so ∂θ/∂x = 0.16 and ∂θ/∂z = −0.12.
    const double dPrime = 1 + 3 * k1 * theta2 + 5 * k2 * theta4 + 7 * k3 * theta6 + 9 * k4 * theta8;
    const double rho2 = r2 + z * z;
    const double dThetaDx = z * x / (r * rho2), dThetaDy = z * y / (r * rho2);
    const double dThetaDz = -r / rho2;
    // The r3 terms come from the turning azimuth, as ∂(x/r)/∂x = y²/r³ and ∂(x/r)/∂y = −xy/r³.
    // Depth does not turn it, so the z column has no such term.
    const double r3 = r2 * r;
    *d_proj_d_p3d << fx * (dPrime * dThetaDx * x / r + d * y * y / r3),
        fx * (dPrime * dThetaDy * x / r - d * x * y / r3), fx * dPrime * dThetaDz * x / r, 0,  //
        fy * (dPrime * dThetaDx * y / r - d * x * y / r3),
        fy * (dPrime * dThetaDy * y / r + d * x * x / r3), fy * dPrime * dThetaDz * y / r, 0;
  }
  if (d_proj_d_param != nullptr) {
    internal::setPinholeColumns(*d_proj_d_param, mx, my);
    const double theta3 = theta2 * theta;
    // The radius is linear in k1..k4, so each column is the azimuth direction times θ³, θ⁵, θ⁷ or
    // θ⁹.
    const Eigen::Vector2d base(fx * x / r, fy * y / r);
    d_proj_d_param->col(4) = base * theta3;
    d_proj_d_param->col(5) = base * (theta3 * theta2);
    d_proj_d_param->col(6) = base * (theta3 * theta4);
    d_proj_d_param->col(7) = base * (theta3 * theta6);
  }
  return true;
}

bool KannalaBrandtCamera4<double>::unproject(const Vec2& pixel, Vec3& direction) const {
  const double k1 = param_[4], k2 = param_[5], k3 = param_[6], k4 = param_[7];
  const double mx = (pixel[0] - param_[2]) / param_[0];
  const double my = (pixel[1] - param_[3]) / param_[1];
  const double rd = std::sqrt(mx * mx + my * my);
  if (!(rd > kAxisRadius)) {
    direction = Vec3(mx, my, 1);
    return true;
  }
  double theta = rd;
  for (int i = 0; i < kNewtonSteps; ++i) {
    const double theta2 = theta * theta;
    const double theta4 = theta2 * theta2, theta6 = theta4 * theta2, theta8 = theta4 * theta4;
    const double d = theta * (1 + k1 * theta2 + k2 * theta4 + k3 * theta6 + k4 * theta8);
    const double dPrime = 1 + 3 * k1 * theta2 + 5 * k2 * theta4 + 7 * k3 * theta6 + 9 * k4 * theta8;
    // With k1 = 0.1, the other coefficients 0 and rd = 1, the first step has d = 1.1 and dPrime =
    // 1.3, so θ drops from 1 to about 0.923.
    theta += (rd - d) / dPrime;
  }
  const double sinTheta = std::sin(theta);
  // (mx, my) / rd has length 1, so this bearing does too; its z turns negative once θ passes π/2.
  direction = Vec3(sinTheta * mx / rd, sinTheta * my / rd, std::cos(theta));
  return true;
}

void KannalaBrandtCamera4<double>::initFromPinhole(double fx, double fy, double cx, double cy) {
  // Zero coefficients leave d(θ) = θ, which still differs from a pinhole: at 45° the radius is
  // 0.785, not 1.
  param_ << fx, fy, cx, cy, 0, 0, 0, 0;
}

void KannalaBrandtCamera4<double>::addIncrement(const VecN& increment) { param_ += increment; }

}  // namespace rigcal
