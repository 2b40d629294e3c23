#include "wrappers/calibration/models/unified_camera.h"

#include <algorithm>
#include <cmath>

#include "wrappers/calibration/models/internal/model_helpers.h"

namespace rigcal {

bool UnifiedCamera<double>::evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                                               Mat2N* d_proj_d_param) const {
  const double fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const double alpha = param_[4];
  const double x = p[0], y = p[1], z = p[2];
  const double rho = std::sqrt(x * x + y * y + z * z);
  const double den = alpha * rho + (1 - alpha) * z;
  const double mx = x / den, my = y / den;
  proj = Vec2(fx * mx + cx, fy * my + cy);
  if (d_proj_d_p3d != nullptr) {
    const double k = rho * den * den;
    const double dz = (1 - alpha) * rho + alpha * z;
    *d_proj_d_p3d << fx * (den * rho - alpha * x * x) / k, -fx * alpha * x * y / k,
        -fx * x * dz / k, 0,  //
        -fy * alpha * x * y / k, fy * (den * rho - alpha * y * y) / k, -fy * y * dz / k, 0;
  }
  if (d_proj_d_param != nullptr) {
    internal::setPinholeColumns(*d_proj_d_param, mx, my);
    const double den2 = den * den;
    (*d_proj_d_param)(0, 4) = -fx * x * (rho - z) / den2;
    (*d_proj_d_param)(1, 4) = -fy * y * (rho - z) / den2;
  }
  return z > -internal::unifiedValidityFactor(alpha) * rho;
}

bool UnifiedCamera<double>::unproject(const Vec2& pixel, Vec3& direction) const {
  const double alpha = param_[4];
  double mx = (pixel[0] - param_[2]) / param_[0];
  double my = (pixel[1] - param_[3]) / param_[1];
  // The valid region ends at r² = 1/(2α − 1) of the unscaled coordinates, where the root below
  // reaches 0; a test of the scaled r² would let pixels beyond it through as NaN directions.
  if (alpha > 0.5 && mx * mx + my * my >= 1 / (2 * alpha - 1)) return false;
  mx *= 1 - alpha;
  my *= 1 - alpha;
  const double r2 = mx * mx + my * my;
  const double xi = alpha / (1 - alpha);
  const double root = 1 + (1 - xi * xi) * r2;
  if (!(root >= 0)) return false;
  const double k = (xi + std::sqrt(root)) / (1 + r2);
  direction = Vec3(k * mx, k * my, k - xi);
  return true;
}

void UnifiedCamera<double>::initFromPinhole(double fx, double fy, double cx, double cy) {
  param_ << fx, fy, cx, cy, 0.5;
}

void UnifiedCamera<double>::addIncrement(const VecN& increment) {
  param_ += increment;
  param_[4] = std::clamp(param_[4], 0.0, 1.0);
}

}  // namespace rigcal
