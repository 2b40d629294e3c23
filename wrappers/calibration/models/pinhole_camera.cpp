/*
 * Divides a point by its depth, then applies focal lengths and centre, and inverts this in closed
 * form; KannalaBrandtCamera4 borrows the projection close to the axis.
 */
#include "wrappers/calibration/models/pinhole_camera.h"

#include <cmath>

#include "wrappers/calibration/models/internal/model_helpers.h"

namespace rigcal {

bool PinholeCamera<double>::evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                                               Mat2N* d_proj_d_param) const {
  const double fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const double x = p[0], y = p[1], z = p[2];
  const double mx = x / z, my = y / z;
  proj = Vec2(fx * mx + cx, fy * my + cy);
  if (d_proj_d_p3d != nullptr) {
    *d_proj_d_p3d << fx / z, 0, -fx * x / (z * z), 0,  //
        0, fy / z, -fy * y / (z * z), 0;
  }
  if (d_proj_d_param != nullptr) internal::setPinholeColumns(*d_proj_d_param, mx, my);
  // The depth is tested last, so proj and any requested Jacobians are written even for a rejected
  // point. At z = 0 they hold infinities or NaN, so the result must be checked before they are
  // used.
  return z >= internal::kMinDepth;
}

bool PinholeCamera<double>::unproject(const Vec2& pixel, Vec3& direction) const {
  const double mx = (pixel[0] - param_[2]) / param_[0];
  const double my = (pixel[1] - param_[3]) / param_[1];
  direction = Vec3(mx, my, 1) / std::sqrt(mx * mx + my * my + 1);
  return true;
}

void PinholeCamera<double>::initFromPinhole(double fx, double fy, double cx, double cy) {
  param_ << fx, fy, cx, cy;
}

void PinholeCamera<double>::addIncrement(const VecN& increment) { param_ += increment; }

}  // namespace rigcal
