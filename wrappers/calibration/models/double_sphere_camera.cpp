/*
 * Projects camera-frame points to pixels and inverts that in closed form, with analytic
 * derivatives for the optimiser. The projection writes the pixel and any requested Jacobians
 * before it tests validity, so the returned flag decides whether they count. The inverse undoes
 * the same formulas, and the parameter update keeps ξ and α in the ranges its square roots rely
 * on.
 */
#include "wrappers/calibration/models/double_sphere_camera.h"

#include <algorithm>
#include <cmath>

#include "wrappers/calibration/models/internal/model_helpers.h"

namespace rigcal {

bool DoubleSphereCamera<double>::evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                                                    Mat2N* d_proj_d_param) const {
  const double fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const double xi = param_[4], alpha = param_[5];
  const double x = p[0], y = p[1], z = p[2];
  const double xy2 = x * x + y * y;
  const double d1 = std::sqrt(xy2 + z * z);
  const double zz = xi * d1 + z;
  const double d2 = std::sqrt(xy2 + zz * zz);
  const double den = alpha * d2 + (1 - alpha) * zz;
  const double mx = x / den, my = y / den;
  proj = Vec2(fx * mx + cx, fy * my + cy);
  const double den2 = den * den;
  if (d_proj_d_p3d != nullptr) {
    // u is (∂den/∂x)/(x den²); the same value serves y because den depends on x and y only through
    // x² + y².
    const double u = (xi * (1 - alpha) / d1 + alpha * (1 + xi * zz / d1) / d2) / den2;
    const double s = (xi * z / d1 + 1) * ((1 - alpha) + alpha * zz / d2) / den2;
    *d_proj_d_p3d << fx * (1 / den - x * x * u), -fx * x * y * u, -fx * x * s, 0,  //
        -fy * x * y * u, fy * (1 / den - y * y * u), -fy * y * s, 0;
  }
  if (d_proj_d_param != nullptr) {
    internal::setPinholeColumns(*d_proj_d_param, mx, my);
    const double xiFactor = d1 * ((1 - alpha) + alpha * zz / d2) / den2;
    (*d_proj_d_param)(0, 4) = -fx * x * xiFactor;
    (*d_proj_d_param)(1, 4) = -fy * y * xiFactor;
    const double alphaFactor = (zz - d2) / den2;
    (*d_proj_d_param)(0, 5) = fx * x * alphaFactor;
    (*d_proj_d_param)(1, 5) = fy * y * alphaFactor;
  }
  // For ξ = 0, α = 0.5 both w1 and w2 are 1, so z > −d1 rejects just the origin and points
  // straight behind, where den is 0.
  const double w1 = internal::unifiedValidityFactor(alpha);
  const double w2 = (w1 + xi) / std::sqrt(2 * w1 * xi + xi * xi + 1);
  return z > -w2 * d1;
}

bool DoubleSphereCamera<double>::unproject(const Vec2& pixel, Vec3& direction) const {
  const double xi = param_[4], alpha = param_[5];
  const double mx = (pixel[0] - param_[2]) / param_[0];
  const double my = (pixel[1] - param_[3]) / param_[1];
  const double r2 = mx * mx + my * my;
  // For α = 0.75 the limit is r2 = 2; for α up to 0.5 the root below is at least 1, so no limit
  // applies.
  if (alpha > 0.5 && r2 >= 1 / (2 * alpha - 1)) return false;
  // Rounding at the edge of the valid region must not turn into a NaN direction.
  const double root = 1 - (2 * alpha - 1) * r2;
  if (!(root >= 0)) return false;
  const double mz = (1 - alpha * alpha * r2) / (alpha * std::sqrt(root) + 1 - alpha);
  const double mz2 = mz * mz;
  // k is the larger root of |k (mx, my, mz) − (0, 0, ξ)| = 1, which gives the direction unit
  // length without normalising.
  const double k = (mz * xi + std::sqrt(mz2 + (1 - xi * xi) * r2)) / (mz2 + r2);
  direction = Vec3(k * mx, k * my, k * mz - xi);
  return true;
}

void DoubleSphereCamera<double>::initFromPinhole(double fx, double fy, double cx, double cy) {
  param_ << fx, fy, cx, cy, 0.0, 0.5;
}

void DoubleSphereCamera<double>::addIncrement(const VecN& increment) {
  param_ += increment;
  param_[4] = std::clamp(param_[4], -1.0, 1.0);
  param_[5] = std::clamp(param_[5], 0.0, 1.0);
}

}  // namespace rigcal
