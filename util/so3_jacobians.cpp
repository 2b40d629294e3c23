#include "util/so3_jacobians.h"

#include <cmath>

#include "util/errors.h"
#include "util/so3.h"

namespace util {
namespace {

// At or below this squared angle the series replace the closed forms, whose divisions by θ²
// and θ³ would only return rounding.
constexpr double kSeriesAngleSquared = 1e-10;
constexpr double kPi = 3.14159265358979323846;
// Rounding allowance on the largest angle the inverses accept.
constexpr double kAngleEpsilon = 1e-10;
// Within this of π the factor f(θ) of the inverses is taken at π.
constexpr double kNearPi = 1e-5;

// J_l(φ) for sign = +1, J_r(φ) = J_l(−φ) for sign = −1.
void forwardJacobian(const Eigen::Vector3d& phi, double sign, Eigen::Ref<Eigen::Matrix3d> J) {
  const Eigen::Matrix3d K = SO3::hat(phi);
  const double theta2 = phi.squaredNorm();
  J.setIdentity();
  if (theta2 > kSeriesAngleSquared) {
    const double theta = std::sqrt(theta2);
    J += sign * ((1 - std::cos(theta)) / theta2) * K +
         ((theta - std::sin(theta)) / (theta2 * theta)) * K * K;
  } else {
    J += sign * 0.5 * K + (1.0 / 6.0) * K * K;
  }
}

// J_l⁻¹(φ) for sign = −1, J_r⁻¹(φ) for sign = +1.
void inverseJacobian(const Eigen::Vector3d& phi, double sign, const char* function,
                     Eigen::Ref<Eigen::Matrix3d> J) {
  const Eigen::Matrix3d K = SO3::hat(phi);
  const double theta2 = phi.squaredNorm();
  J.setIdentity();
  J += sign * 0.5 * K;
  if (theta2 > kSeriesAngleSquared) {
    const double phi_norm = std::sqrt(theta2);
    if (!(phi_norm <= kPi + kAngleEpsilon)) {
      abortOnAssertion("phi_norm <= M_PI + Sophus::Constants<Scalar>::epsilon()", function,
                       __FILE__, __LINE__);
    }
    const double f = phi_norm < kPi - kNearPi
                         ? 1 / theta2 - (1 + std::cos(phi_norm)) /
                                            (2 * phi_norm * std::sin(phi_norm))
                         : 1 / (kPi * kPi);
    J += f * K * K;
  } else {
    J += (1.0 / 12.0) * K * K;
  }
}

}  // namespace

void leftJacobianSO3(const Eigen::Vector3d& phi, Eigen::Ref<Eigen::Matrix3d> J) {
  forwardJacobian(phi, 1, J);
}

void rightJacobianSO3(const Eigen::Vector3d& phi, Eigen::Ref<Eigen::Matrix3d> J) {
  forwardJacobian(phi, -1, J);
}

void leftJacobianInvSO3(const Eigen::Vector3d& phi, Eigen::Ref<Eigen::Matrix3d> J) {
  inverseJacobian(phi, -1, __PRETTY_FUNCTION__, J);
}

void rightJacobianInvSO3(const Eigen::Vector3d& phi, Eigen::Ref<Eigen::Matrix3d> J) {
  inverseJacobian(phi, 1, __PRETTY_FUNCTION__, J);
}

}  // namespace util
