#include "wrappers/calibration/models/unified_camera.h"

#include <algorithm>
#include <cmath>

#include "wrappers/calibration/models/extended_unified_camera.h"

namespace rigcal {

bool UnifiedCamera<double>::evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                                               Mat2N* d_proj_d_param) const {
  // The extended model with β = 1 is this model, to the last bit.
  ExtendedUnifiedCamera<double>::VecN extended;
  extended << param_, 1.0;
  ExtendedUnifiedCamera<double>::Mat2N d_extended;
  const bool valid = ExtendedUnifiedCamera<double>(extended).evaluateProjection(
      p, proj, d_proj_d_p3d, d_proj_d_param != nullptr ? &d_extended : nullptr);
  if (d_proj_d_param != nullptr) *d_proj_d_param = d_extended.leftCols<N>();
  return valid;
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
