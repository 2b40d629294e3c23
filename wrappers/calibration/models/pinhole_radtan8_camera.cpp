#include "wrappers/calibration/models/pinhole_radtan8_camera.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>

#include "wrappers/calibration/models/internal/model_helpers.h"

namespace rigcal {
namespace {

using Params = PinholeRadtan8Camera<double>::VecN;

// Gauss-Newton steps of the unprojection and the residual at which it stops early.
constexpr int kUndistortSteps = 5;
constexpr double kUndistortTolerance = 1e-5;

// The search of the maximum valid radius: at most this many uphill steps of this length factor,
// finite-difference steps of this size, stopping when |D|² changes by less than this fraction.
constexpr int kRpmaxSteps = 999;
constexpr double kRpmaxStepFactor = 0.1;
constexpr double kRpmaxDifferenceStep = 1e-5;
constexpr double kRpmaxRelativeChange = 1e-4;
// The search gives up (no limit) beyond this multiple of the squared radius of the image corners,
// and keeps this fraction of the radius it found.
constexpr double kRpmaxBoundFactor = 1.5;
constexpr double kRpmaxMargin = 0.85;

// The distortion map at the normalised point (mx, my), with the terms its derivatives reuse.
struct Distortion {
  double s, num, den, q;
  Eigen::Vector2d point;
};

Distortion distort(const Params& param, double mx, double my) {
  const double k1 = param[4], k2 = param[5], p1 = param[6], p2 = param[7];
  const double k3 = param[8], k4 = param[9], k5 = param[10], k6 = param[11];
  Distortion d;
  d.s = mx * mx + my * my;
  const double s2 = d.s * d.s, s3 = s2 * d.s;
  d.num = 1 + k1 * d.s + k2 * s2 + k3 * s3;
  d.den = 1 + k4 * d.s + k5 * s2 + k6 * s3;
  d.q = d.num / d.den;
  d.point = Eigen::Vector2d(mx * d.q + 2 * p1 * mx * my + p2 * (d.s + 2 * mx * mx),
                            my * d.q + 2 * p2 * mx * my + p1 * (d.s + 2 * my * my));
  return d;
}

// ∂(xd, yd)/∂(mx, my).
Eigen::Matrix2d distortionJacobian(const Params& param, double mx, double my, const Distortion& d) {
  const double k1 = param[4], k2 = param[5], p1 = param[6], p2 = param[7];
  const double k3 = param[8], k4 = param[9], k5 = param[10], k6 = param[11];
  const double s = d.s, s2 = s * s;
  const double qPrime =
      ((k1 + 2 * k2 * s + 3 * k3 * s2) * d.den - d.num * (k4 + 2 * k5 * s + 3 * k6 * s2)) /
      (d.den * d.den);
  const double cross = 2 * mx * my * qPrime + 2 * p1 * mx + 2 * p2 * my;
  Eigen::Matrix2d j;
  j << d.q + 2 * mx * mx * qPrime + 2 * p1 * my + 6 * p2 * mx, cross,  //
      cross, d.q + 2 * my * my * qPrime + 2 * p2 * mx + 6 * p1 * my;
  return j;
}

}  // namespace

bool PinholeRadtan8Camera<double>::evaluateProjection(const Vec4& p, Vec2& proj,
                                                      Mat24* d_proj_d_p3d,
                                                      Mat2N* d_proj_d_param) const {
  const double fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const double x = p[0], y = p[1], z = p[2];
  const double mx = x / z, my = y / z;
  const Distortion d = distort(param_, mx, my);
  proj = Vec2(fx * d.point[0] + cx, fy * d.point[1] + cy);
  if (d_proj_d_p3d != nullptr) {
    Eigen::Matrix<double, 2, 4> dNormalized;
    dNormalized << 1 / z, 0, -x / (z * z), 0,  //
        0, 1 / z, -y / (z * z), 0;
    *d_proj_d_p3d =
        Eigen::Vector2d(fx, fy).asDiagonal() * distortionJacobian(param_, mx, my, d) * dNormalized;
  }
  if (d_proj_d_param != nullptr) {
    internal::setPinholeColumns(*d_proj_d_param, d.point[0], d.point[1]);
    const Eigen::Vector2d scaled(fx * mx, fy * my);
    const double s = d.s, s2 = s * s, s3 = s2 * s;
    d_proj_d_param->col(4) = scaled * (s / d.den);
    d_proj_d_param->col(5) = scaled * (s2 / d.den);
    d_proj_d_param->col(6) = Eigen::Vector2d(2 * fx * mx * my, fy * (s + 2 * my * my));
    d_proj_d_param->col(7) = Eigen::Vector2d(fx * (s + 2 * mx * mx), 2 * fy * mx * my);
    d_proj_d_param->col(8) = scaled * (s3 / d.den);
    const double denominatorFactor = -d.num / (d.den * d.den);
    d_proj_d_param->col(9) = scaled * (s * denominatorFactor);
    d_proj_d_param->col(10) = scaled * (s2 * denominatorFactor);
    d_proj_d_param->col(11) = scaled * (s3 * denominatorFactor);
  }
  return z >= internal::kMinDepth && (rpmax_ == 0 || d.s <= rpmax_ * rpmax_);
}

bool PinholeRadtan8Camera<double>::undistort(const Vec2& pixel, Vec2& point) const {
  const Vec2 target((pixel[0] - param_[2]) / param_[0], (pixel[1] - param_[3]) / param_[1]);
  point = target;
  for (int i = 0; i < kUndistortSteps; ++i) {
    const Distortion d = distort(param_, point[0], point[1]);
    const Vec2 error = d.point - target;
    point -= distortionJacobian(param_, point[0], point[1], d).inverse() * error;
    if (error.norm() < kUndistortTolerance) return true;
  }
  return false;
}

bool PinholeRadtan8Camera<double>::unproject(const Vec2& pixel, Vec3& direction) const {
  Vec2 point;
  // A pixel beyond the image of the valid region has no undistorted point: the iteration does
  // not settle, and its last point would belong to another pixel.
  if (!undistort(pixel, point)) return false;
  const double s = point.squaredNorm();
  if (rpmax_ != 0 && s > rpmax_ * rpmax_) return false;
  direction = Vec3(point[0], point[1], 1) / std::sqrt(1 + s);
  return true;
}

void PinholeRadtan8Camera<double>::initFromPinhole(double fx, double fy, double cx, double cy) {
  param_ << fx, fy, cx, cy, 0, 0, 0, 0, 0, 0, 0, 0;
  rpmax_ = 0;
}

void PinholeRadtan8Camera<double>::addIncrement(const VecN& increment) {
  param_ += increment;
  rpmax_ = computeRpmax();
}

double PinholeRadtan8Camera<double>::computeRpmax() const {
  const double fx = param_[0], fy = param_[1], cx = param_[2], cy = param_[3];
  const auto squaredDistortedRadius = [this](double x, double y) {
    return distort(param_, x, y).point.squaredNorm();
  };
  // Gradient steps are scaled with the coordinate once it exceeds 1.
  const auto differenceStep = [](double coordinate) {
    const double step = coordinate < 0 ? -kRpmaxDifferenceStep : kRpmaxDifferenceStep;
    return coordinate > 1 ? step * coordinate : step;
  };

  // The search starts and is bounded by undistorted points whether or not their iteration
  // settled.
  const auto undistorted = [this](const Vec2& pixel) {
    Vec2 point;
    undistort(pixel, point);
    return point;
  };
  Vec2 point = undistorted(Vec2(cx + 0.1 * fx, cy + 0.1 * fy));
  double bound = 0;
  for (const Vec2& corner : {Vec2(0, 0), Vec2(2 * cx, 0), Vec2(0, 2 * cy), Vec2(2 * cx, 2 * cy)}) {
    bound = std::max(bound, undistorted(corner).squaredNorm());
  }
  bound *= kRpmaxBoundFactor;

  double previous = squaredDistortedRadius(point[0], point[1]);
  for (int step = 1;; ++step) {
    const double x = point[0], y = point[1];
    const double hx = differenceStep(x), hy = differenceStep(y);
    const Vec2 gradient((squaredDistortedRadius(x + hx, y) - previous) / hx,
                        (squaredDistortedRadius(x, y + hy) - previous) / hy);
    point += kRpmaxStepFactor * gradient;
    // The distorted radius keeps growing across the whole image: no limit is needed.
    if (point.squaredNorm() > bound) return 0;
    const double current = squaredDistortedRadius(point[0], point[1]);
    if (std::abs(current - previous) < kRpmaxRelativeChange * previous || step == kRpmaxSteps) {
      return kRpmaxMargin * point.norm();
    }
    previous = current;
  }
}

}  // namespace rigcal
