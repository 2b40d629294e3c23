/*
 * Converts between camera-frame points and pixels through a single distance ρ, in which β weights
 * the x and y part, and supplies the derivatives for the optimiser. Jacobians are filled on
 * request and before the validity result, which the caller must still check. The inverse needs no
 * iteration, and the parameter update holds α and β where its formulas stay defined.
 */
#include "wrappers/calibration/models/extended_unified_camera.h"

#include <algorithm>
#include <cmath>

#include "wrappers/calibration/models/internal/model_helpers.h"

namespace rigcal {
namespace {

// Lower limit of β: the model degenerates at β = 0.
constexpr double kMinBeta = 1e-5;

}  // namespace

bool ExtendedUnifiedCamera<double>::evaluateProjection(const Vec4& p, Vec2& proj,
                                                       Mat24* d_proj_d_p3d,
                                                       Mat2N* d_proj_d_param) const {
  const double fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const double alpha = param_[4], beta = param_[5];
  const double x = p[0], y = p[1], z = p[2];
  const double r2 = x * x + y * y;
  const double rho = std::sqrt(beta * r2 + z * z);
  const double den = alpha * rho + (1 - alpha) * z;
  const double mx = x / den, my = y / den;
  proj = Vec2(fx * mx + cx, fy * my + cy);
  if (d_proj_d_p3d != nullptr) {
    const double k = rho * den * den;
    // dz is ρ ∂den/∂z; the extra ρ cancels against the one in k.
    const double dz = (1 - alpha) * rho + alpha * z;
    const double ab = alpha * beta;
    *d_proj_d_p3d << fx * (den * rho - ab * x * x) / k, -fx * ab * x * y / k, -fx * x * dz / k,
        0,  //
        -fy * ab * x * y / k, fy * (den * rho - ab * y * y) / k, -fy * y * dz / k, 0;
  }
  if (d_proj_d_param != nullptr) {
    internal::setPinholeColumns(*d_proj_d_param, mx, my);
    const double den2 = den * den;
    (*d_proj_d_param)(0, 4) = -fx * x * (rho - z) / den2;
    (*d_proj_d_param)(1, 4) = -fy * y * (rho - z) / den2;
    const double betaFactor = alpha * r2 / (2 * rho * den2);
    (*d_proj_d_param)(0, 5) = -fx * x * betaFactor;
    (*d_proj_d_param)(1, 5) = -fy * y * betaFactor;
  }
  // α = 0.75 gives a factor of 1/3, so points behind the camera plane still count as valid while z
  // stays above −ρ/3.
  return z > -internal::unifiedValidityFactor(alpha) * rho;
}

bool ExtendedUnifiedCamera<double>::unproject(const Vec2& pixel, Vec3& direction) const {
  const double alpha = param_[4], beta = param_[5];
  const double mx = (pixel[0] - param_[2]) / param_[0];
  const double my = (pixel[1] - param_[3]) / param_[1];
  const double r2 = mx * mx + my * my;
  if (alpha > 0.5 && r2 >= 1 / ((2 * alpha - 1) * beta)) return false;
  // Rounding at the edge of the valid region must not turn into a NaN direction.
  const double root = 1 - (2 * alpha - 1) * beta * r2;
  if (!(root >= 0)) return false;
  // (mx, my, mz) is the point on the ray where den is 1. With α = 0.5, β = 1 and r2 = 4, mz is 0:
  // a bearing 90° off the axis.
  const double mz = (1 - alpha * alpha * beta * r2) / (alpha * std::sqrt(root) + 1 - alpha);
  direction = Vec3(mx, my, mz) / std::sqrt(mz * mz + r2);
  return true;
}

void ExtendedUnifiedCamera<double>::initFromPinhole(double fx, double fy, double cx, double cy) {
  param_ << fx, fy, cx, cy, 0.5, 1.0;
}

void ExtendedUnifiedCamera<double>::addIncrement(const VecN& increment) {
  param_ += increment;
  param_[4] = std::clamp(param_[4], 0.0, 1.0);
  // β is a divisor in the radius limit of unproject for α > 0.5, so it must stay positive; it has
  // no upper bound.
  param_[5] = std::max(param_[5], kMinBeta);
}

}  // namespace rigcal
