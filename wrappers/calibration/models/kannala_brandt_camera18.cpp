#include "wrappers/calibration/models/kannala_brandt_camera18.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>
#include <ceres/jet.h>

#include "wrappers/calibration/models/internal/model_helpers.h"

namespace rigcal {
namespace {

template <class T>
using Params = Eigen::Matrix<T, 22, 1>;

// Largest angle from the optical axis that the model maps (π/2 as a double).
constexpr double kMaxTheta = 1.5707963267948966;
// Below this sine of the angle from the axis the azimuth is undefined and the bearing maps to
// itself.
constexpr double kAxisSine = 1e-6;
// Newton iteration of the unprojection: step limit, residual at which it stops, smallest
// determinant of the 2x2 Jacobian it divides by.
constexpr int kMaxNewtonSteps = 100;
constexpr double kNewtonTolerance = 1e-5;
constexpr double kMinDeterminant = 1e-5;
constexpr double kPi = 3.14159265358979323846;

// The distorted normalised point (xd, yd) of a bearing at angle θ from the optical axis with
// azimuth (cos φ, sin φ). Evaluated on doubles and on dual numbers, for exact derivatives.
template <class T>
void distortPolar(const T& theta, const T& cosPhi, const T& sinPhi, const Params<T>& q, T& xd,
                  T& yd) {
  const T cos2Phi = T(1.0) - T(2.0) * sinPhi * sinPhi, sin2Phi = T(2.0) * cosPhi * sinPhi;
  const T theta2 = theta * theta;
  const T theta4 = theta2 * theta2, theta6 = theta4 * theta2, theta8 = theta4 * theta4;
  const T symmetric =
      theta * (T(1.0) + q[4] * theta2 + q[5] * theta4 + q[6] * theta6 + q[7] * theta8);
  const T asymmetric = theta * (q[8] + q[9] * theta2 + q[10] * theta4) *
                       (q[14] * cosPhi + q[15] * sinPhi + q[16] * cos2Phi + q[17] * sin2Phi);
  const T tangential = theta * (q[11] + q[12] * theta2 + q[13] * theta4) *
                       (q[18] * cosPhi + q[19] * sinPhi + q[20] * cos2Phi + q[21] * sin2Phi);
  const T radial = symmetric + asymmetric;
  xd = radial * cosPhi - tangential * sinPhi;
  yd = radial * sinPhi + tangential * cosPhi;
}

// The distorted normalised point of the unit bearing whose x and y are (ux, uy); false when the
// bearing does not lie on the half sphere in front of the camera.
template <class T>
bool distortBearing(const T& ux, const T& uy, const Params<T>& q, T& xd, T& yd) {
  using std::acos;
  using std::sqrt;
  const T s2 = ux * ux + uy * uy;
  if (s2 > 1.0) return false;
  const T c = sqrt(T(1.0) - s2);
  const T theta = acos(c);
  if (theta > kMaxTheta || c <= 0.0) return false;
  const T s = sqrt(s2);
  if (s < kAxisSine) {
    xd = ux;
    yd = uy;
  } else {
    distortPolar(theta, T(ux / s), T(uy / s), q, xd, yd);
  }
  return true;
}

// Newton's method on the polar angles (θ, φ) of the bearing, from the equidistant guess
// θ = |target|. For the pixels whose distorted point lies off the unit disc, where the iteration
// in the bearing's x, y cannot start. False unless it converges on the half sphere.
bool unprojectWideAngle(const Eigen::Vector2d& target, const Params<ceres::Jet<double, 2>>& q,
                        Eigen::Vector3d& direction) {
  using Dual = ceres::Jet<double, 2>;
  double theta = std::min(target.norm(), kMaxTheta);
  double phi = std::atan2(target[1], target[0]);
  for (int i = 0; i < kMaxNewtonSteps; ++i) {
    const Dual polarAngle(theta, 0), azimuth(phi, 1);
    Dual xd, yd;
    distortPolar(polarAngle, cos(azimuth), sin(azimuth), q, xd, yd);
    Eigen::Matrix2d jacobian;
    jacobian.row(0) = xd.v.transpose();
    jacobian.row(1) = yd.v.transpose();
    if (std::abs(jacobian.determinant()) < kMinDeterminant) return false;
    const Eigen::Vector2d error = target - Eigen::Vector2d(xd.a, yd.a);
    const Eigen::Vector2d step = jacobian.inverse() * error;
    theta += step[0];
    phi += step[1];
    // Past the axis is the other side of it; past π/2 the model has no image.
    if (theta < 0) {
      theta = -theta;
      phi += kPi;
    }
    theta = std::min(theta, kMaxTheta);
    // Converged: the step just taken was the last, as in the iteration on x, y.
    if (!(error.squaredNorm() > kNewtonTolerance * kNewtonTolerance)) {
      direction = Eigen::Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                                  std::cos(theta));
      return true;
    }
  }
  return false;
}

enum class Projection {
  kNoPixel,  // behind the camera or beyond π/2: nothing is written
  kInvalid,  // a pixel, but too close to the camera plane
  kValid,
};

template <class T>
Projection projectPoint(const T& x, const T& y, const T& z, const Params<T>& q, T& u, T& v) {
  using std::sqrt;
  const T n2 = x * x + y * y + z * z;
  if (n2 <= 0.0 || z <= 0.0) return Projection::kNoPixel;
  const T n = sqrt(n2);
  T xd, yd;
  if (!distortBearing(T(x / n), T(y / n), q, xd, yd)) return Projection::kNoPixel;
  u = q[0] * xd + q[2];
  v = q[1] * yd + q[3];
  return z >= internal::kMinDepth ? Projection::kValid : Projection::kInvalid;
}

}  // namespace

bool KannalaBrandtCamera18<double>::evaluateProjection(const Vec4& p, Vec2& proj,
                                                       Mat24* d_proj_d_p3d,
                                                       Mat2N* d_proj_d_param) const {
  double u, v;
  const Projection result = projectPoint(p[0], p[1], p[2], param_, u, v);
  if (result == Projection::kNoPixel) return false;
  proj = Vec2(u, v);
  if (d_proj_d_p3d != nullptr) {
    using Dual = ceres::Jet<double, 3>;
    Dual du, dv;
    projectPoint(Dual(p[0], 0), Dual(p[1], 1), Dual(p[2], 2), Params<Dual>(param_.cast<Dual>()), du,
                 dv);
    d_proj_d_p3d->setZero();
    d_proj_d_p3d->row(0).head<3>() = du.v.transpose();
    d_proj_d_p3d->row(1).head<3>() = dv.v.transpose();
  }
  if (d_proj_d_param != nullptr) {
    using Dual = ceres::Jet<double, N>;
    Params<Dual> q;
    for (int i = 0; i < N; ++i) q[i] = Dual(param_[i], i);
    Dual du, dv;
    projectPoint(Dual(p[0]), Dual(p[1]), Dual(p[2]), q, du, dv);
    d_proj_d_param->row(0) = du.v.transpose();
    d_proj_d_param->row(1) = dv.v.transpose();
  }
  return result == Projection::kValid;
}

bool KannalaBrandtCamera18<double>::unproject(const Vec2& pixel, Vec3& direction) const {
  using Dual = ceres::Jet<double, 2>;
  const Vec2 target((pixel[0] - param_[2]) / param_[0], (pixel[1] - param_[3]) / param_[1]);
  const Params<Dual> q = param_.cast<Dual>();
  if (!(target.squaredNorm() < 1)) return unprojectWideAngle(target, q, direction);
  Vec2 bearing = target;
  for (int i = 0; i < kMaxNewtonSteps; ++i) {
    // Near the axis the map is the identity, so the Newton step is the residual itself.
    Dual xd, yd;
    if (!distortBearing(Dual(bearing[0], 0), Dual(bearing[1], 1), q, xd, yd)) return false;
    Eigen::Matrix2d jacobian;
    jacobian.row(0) = xd.v.transpose();
    jacobian.row(1) = yd.v.transpose();
    if (std::abs(jacobian.determinant()) < kMinDeterminant) return false;
    const Vec2 error = target - Vec2(xd.a, yd.a);
    bearing += jacobian.inverse() * error;
    if (!(error.squaredNorm() > kNewtonTolerance * kNewtonTolerance)) break;
  }
  const double s2 = bearing.squaredNorm();
  if (s2 > 1) return false;
  direction = Vec3(bearing[0], bearing[1], std::sqrt(1 - s2));
  return true;
}

void KannalaBrandtCamera18<double>::initFromPinhole(double fx, double fy, double cx, double cy) {
  param_.setConstant(0.01);
  param_.head<4>() << fx, fy, cx, cy;
}

void KannalaBrandtCamera18<double>::addIncrement(const VecN& increment) { param_ += increment; }

}  // namespace rigcal
