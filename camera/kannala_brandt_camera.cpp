#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include <Eigen/LU>

#include "camera/camera_models.h"
#include "util/errors.h"

namespace tracker {
namespace {

// The fisheye model rho = d(theta) = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 +
// k4 theta^8) of the angle theta from the optical axis, or the equidistant rho = theta without
// coefficients.
class KannalaBrandtCamera : public CameraBase {
 public:
  static constexpr std::size_t kCoefficientCount = 4;

  KannalaBrandtCamera(const CameraDescription& description, int width, int height)
      : CameraBase(description, width, height),
        distorted_(description.distortionCoefficients.size() == kCoefficientCount),
        k_(coefficientsOf(description)),
        thetaMax_(halfFieldOfView(description)),
        rhoMax_(distorted_ ? radius(thetaMax_) : thetaMax_),
        tolerance_(0.01 / ((fx() + fy()) / 2)) {
    if (distorted_) buildInverseTable();
  }

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d m = backProject(pixel).head<2>();
    const double rho = m.norm();
    const Eigen::Vector2d direction = rho > 0 ? Eigen::Vector2d(m / rho) : Eigen::Vector2d::Zero();
    if (!(rho <= rhoMax_)) {
      ray << std::sin(thetaMax_) * direction, std::cos(thetaMax_);
      return false;
    }
    double theta = rho;
    if (distorted_) {
      const int bin =
          std::min(static_cast<int>(kTableSize) - 1,
                   static_cast<int>(std::floor(kTableSize * std::max(0.0, rho / rhoMax_))));
      theta = inverseTable_[bin];
      if (!solveAngle(rho, theta)) {
        std::fputs("Quorlis WARN: undistort() did not converge.\n", stderr);
        theta = rho;
      } else if (theta < 0) {
        ray = Eigen::Vector3d::UnitZ();
        return true;
      }
    }
    ray << std::sin(theta) * direction, std::cos(theta);
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    if (!(point.z() > 0)) return false;
    const double theta = std::acos(point.z() / point.norm());
    if (!(theta <= thetaMax_)) return false;
    const double rho = radius(theta);
    const double planar = std::sqrt(point.x() * point.x() + point.y() * point.y());
    const Eigen::Vector2d direction = planar > 0
                                          ? Eigen::Vector2d(point.x() / planar, point.y() / planar)
                                          : Eigen::Vector2d::Zero();
    pixel = Eigen::Vector2d(fx() * rho * direction.x() + cx(), fy() * rho * direction.y() + cy());
    if (jacobian) {
      // With r = |(Px, Py)| / Pz, the point maps to q(r) (Px / Pz, Py / Pz) where
      // q = d(atan r) / r; atan keeps the angle accurate close to the axis, where acos does not.
      const double r = planar / point.z();
      const double angle = std::atan(r);
      const double q = r > 0 ? radius(angle) / r : 1;
      const double t = radiusDerivative(angle) / (1 + r * r) - q;
      const Eigen::Matrix2d byRatios =
          q * Eigen::Matrix2d::Identity() + t * direction * direction.transpose();
      *jacobian = perspectiveJacobian(pixelByDistorted() * byRatios, point);
    }
    return true;
  }

  CameraDescription getDescription() const override {
    return describe(CameraModelKind::KANNALA_BRANDT, std::vector<double>(k_.begin(), k_.end()));
  }

 private:
  static constexpr std::size_t kTableSize = 50;
  static constexpr int kMaxAngleSteps = 20;

  // k1..k4, zeros without coefficients.
  static std::array<double, kCoefficientCount> coefficientsOf(
      const CameraDescription& description) {
    std::array<double, kCoefficientCount> k{};
    const std::vector<double>& given = description.distortionCoefficients;
    std::copy(given.begin(), given.begin() + std::min(given.size(), k.size()), k.begin());
    return k;
  }

  double radius(double theta) const {
    const double theta2 = theta * theta;
    const double theta4 = theta2 * theta2;
    const double theta6 = theta4 * theta2;
    const double theta8 = theta4 * theta4;
    return theta * (1 + k_[0] * theta2 + k_[1] * theta4 + k_[2] * theta6 + k_[3] * theta8);
  }

  double radiusDerivative(double theta) const {
    const double theta2 = theta * theta;
    const double theta4 = theta2 * theta2;
    const double theta6 = theta4 * theta2;
    const double theta8 = theta4 * theta4;
    return 1 + 3 * k_[0] * theta2 + 5 * k_[1] * theta4 + 7 * k_[2] * theta6 + 9 * k_[3] * theta8;
  }

  // Newton steps on d(theta) = rho from the given theta; false when none of kMaxAngleSteps
  // steps falls below the tolerance.
  bool solveAngle(double rho, double& theta) const {
    for (int i = 0; i < kMaxAngleSteps; ++i) {
      const double step = (radius(theta) - rho) / radiusDerivative(theta);
      theta -= step;
      if (std::abs(step) < tolerance_) return true;
    }
    return false;
  }

  // Starting angles for the radii at the centres of kTableSize equal bins of [0, rhoMax]; -1
  // where the iteration did not converge.
  void buildInverseTable() {
    const double step = rhoMax_ / kTableSize;
    for (std::size_t i = 0; i < kTableSize; ++i) {
      double theta = i == 0 ? 0 : inverseTable_[i - 1] + step;
      const bool converged = solveAngle((i + 0.5) * step, theta);
      inverseTable_[i] = converged ? std::max(0.0, theta) : -1;
    }
  }

  const bool distorted_;
  // k1..k4, zero without coefficients.
  const std::array<double, kCoefficientCount> k_;
  const double thetaMax_;
  const double rhoMax_;
  const double tolerance_;
  std::array<double, kTableSize> inverseTable_{};
};

// The generic model of Kannala and Brandt (first radial coefficient fixed to 1) with radial,
// radially asymmetric and tangential terms; coefficients c0..c17.
class KannalaBrandt18Camera : public CameraBase {
 public:
  static constexpr std::size_t kCoefficientCount = 18;

  KannalaBrandt18Camera(const CameraDescription& description, int width, int height)
      : CameraBase(description, width, height),
        c_(description.distortionCoefficients),
        thetaMax_(halfFieldOfView(description)) {}

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d target((pixel.x() - cx()) / fx(), (pixel.y() - cy()) / fy());
    Eigen::Vector2d unit = target;
    double theta;
    // The target read as the x, y of a unit ray is the first estimate. At wide angles it lies
    // off the sphere (the distorted radius exceeds 1 beyond about 57 degrees) or outside the
    // field of view, and the iteration in polar coordinates takes over.
    if (!polarAngle(unit, theta)) return polarPixelToRay(target, ray);
    for (int i = 0; i < kMaxSteps; ++i) {
      if (!polarAngle(unit, theta)) return false;
      Eigen::Matrix2d jacobian;
      const Eigen::Vector2d residual = target - distort(unit, theta, &jacobian);
      if (unit.norm() < kAxisRadius) {
        unit += residual;
      } else {
        if (std::abs(jacobian.determinant()) < kMinDeterminant) return false;
        unit += solve2x2(jacobian, residual);
      }
      if (residual.squaredNorm() <= kResidualTolerance * kResidualTolerance) break;
    }
    const double s2 = unit.squaredNorm();
    if (!(s2 <= 1)) return false;
    ray = Eigen::Vector3d(unit.x(), unit.y(), std::sqrt(1 - s2));
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    Eigen::Vector3d ray;
    return isInsideImage(pixel) && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    if (!(point.z() > 0)) return false;
    const Eigen::Vector3d n = point / point.norm();
    double theta;
    if (!polarAngle(n.head<2>(), theta)) return false;
    Eigen::Matrix2d distortionJacobian;
    const Eigen::Vector2d distorted =
        distort(n.head<2>(), theta, jacobian ? &distortionJacobian : nullptr);
    pixel = Eigen::Vector2d(fx() * distorted.x() + cx(), fy() * distorted.y() + cy());
    if (jacobian) {
      *jacobian =
          pixelByDistorted() * distortionJacobian * normalizationJacobian(point).topRows<2>();
    }
    return true;
  }

  CameraDescription getDescription() const override {
    return describe(CameraModelKind::KANNALA_BRANDT, c_);
  }

 private:
  static constexpr int kMaxSteps = 100;
  static constexpr double kResidualTolerance = 1e-5;
  static constexpr double kMinDeterminant = 1e-5;
  // Closer to the axis than this the model is taken as the identity.
  static constexpr double kAxisRadius = 1e-6;
  // Just inside 90 degrees, where the ray's z is still positive.
  static constexpr double kRimAngle = M_PI / 2 - 1e-9;

  // The polar angle of the unit ray with x, y components `unit`; false when there is no such
  // ray in front of the camera within the field of view.
  bool polarAngle(const Eigen::Vector2d& unit, double& theta) const {
    const double s2 = unit.squaredNorm();
    if (!(s2 <= 1)) return false;
    const double c = std::sqrt(1 - s2);
    theta = std::acos(c);
    return theta <= thetaMax_ && c > 0;
  }

  // Newton steps on the polar angle and azimuth of the ray, which stay well conditioned up to
  // the rim where steps on its x, y components leave the sphere. The angle is kept within the
  // field of view (and short of 90 degrees); false unless the residual falls below the
  // tolerance.
  bool polarPixelToRay(const Eigen::Vector2d& target, Eigen::Vector3d& ray) const {
    const double thetaLimit = std::min(thetaMax_, kRimAngle);
    double theta = std::min(target.norm(), thetaLimit);
    double phi = std::atan2(target.y(), target.x());
    for (int i = 0; i < kMaxSteps; ++i) {
      Eigen::Matrix2d byPolar;
      const Eigen::Vector2d residual =
          target - distortPolar(theta, std::cos(phi), std::sin(phi), &byPolar);
      if (!(std::abs(byPolar.determinant()) >= kMinDeterminant)) return false;
      const Eigen::Vector2d step = solve2x2(byPolar, residual);
      const bool converged = residual.squaredNorm() <= kResidualTolerance * kResidualTolerance;
      const double next = theta + step.x();
      // Converging to, or still heading out from, beyond the edge: the ray lies outside.
      if (next > thetaLimit && (converged || theta == thetaLimit)) return false;
      theta = std::clamp(next, 0.0, thetaLimit);
      phi += step.y();
      if (converged) {
        ray = Eigen::Vector3d(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi),
                              std::cos(theta));
        return true;
      }
    }
    return false;
  }

  // The distorted normalised point (xd, yd) of the unit ray with x, y components `unit` and polar
  // angle `theta`, with its derivative by `unit` when `jacobian` is given.
  Eigen::Vector2d distort(const Eigen::Vector2d& unit, double theta,
                          Eigen::Matrix2d* jacobian) const {
    const double s = std::sqrt(unit.x() * unit.x() + unit.y() * unit.y());
    if (s < kAxisRadius) {
      if (jacobian) jacobian->setIdentity();
      return unit;
    }
    const double cosPhi = unit.x() / s;
    const double sinPhi = unit.y() / s;
    if (!jacobian) return distortPolar(theta, cosPhi, sinPhi, nullptr);
    Eigen::Matrix2d byPolar;
    const Eigen::Vector2d distorted = distortPolar(theta, cosPhi, sinPhi, &byPolar);
    // theta = asin(s), phi = atan2(Y, X).
    const double cosTheta = std::sqrt(1 - s * s);
    Eigen::Matrix2d polarByUnit;
    polarByUnit << cosPhi / cosTheta, sinPhi / cosTheta,  //
        -sinPhi / s, cosPhi / s;
    *jacobian = byPolar * polarByUnit;
    return distorted;
  }

  // (xd, yd) of the ray at polar angle `theta` and azimuth phi, with its derivative by
  // (theta, phi) when `byPolar` is given.
  Eigen::Vector2d distortPolar(double theta, double cosPhi, double sinPhi,
                               Eigen::Matrix2d* byPolar) const {
    const std::vector<double>& c = c_;
    const double cos2Phi = cosPhi * cosPhi - sinPhi * sinPhi;
    const double sin2Phi = 2 * sinPhi * cosPhi;
    const double theta2 = theta * theta;
    const double theta3 = theta2 * theta;
    const double theta5 = theta3 * theta2;
    const double theta7 = theta5 * theta2;
    const double theta9 = theta7 * theta2;

    const double radial = theta + c[0] * theta3 + c[1] * theta5 + c[2] * theta7 + c[3] * theta9;
    const double asymmetricRadius = c[4] * theta + c[5] * theta3 + c[6] * theta5;
    const double asymmetricAzimuth =
        c[10] * cosPhi + c[11] * sinPhi + c[12] * cos2Phi + c[13] * sin2Phi;
    const double tangentialRadius = c[7] * theta + c[8] * theta3 + c[9] * theta5;
    const double tangentialAzimuth =
        c[14] * cosPhi + c[15] * sinPhi + c[16] * cos2Phi + c[17] * sin2Phi;
    const double deltaR = asymmetricRadius * asymmetricAzimuth;
    const double deltaT = tangentialRadius * tangentialAzimuth;
    const double R = radial + deltaR;

    if (byPolar) {
      const double theta4 = theta2 * theta2;
      const double theta6 = theta4 * theta2;
      const double theta8 = theta4 * theta4;
      const double radialByTheta =
          1 + 3 * c[0] * theta2 + 5 * c[1] * theta4 + 7 * c[2] * theta6 + 9 * c[3] * theta8;
      const double RByTheta =
          radialByTheta + (c[4] + 3 * c[5] * theta2 + 5 * c[6] * theta4) * asymmetricAzimuth;
      const double TByTheta = (c[7] + 3 * c[8] * theta2 + 5 * c[9] * theta4) * tangentialAzimuth;
      const double RByPhi = asymmetricRadius * (-c[10] * sinPhi + c[11] * cosPhi -
                                                2 * c[12] * sin2Phi + 2 * c[13] * cos2Phi);
      const double TByPhi = tangentialRadius * (-c[14] * sinPhi + c[15] * cosPhi -
                                                2 * c[16] * sin2Phi + 2 * c[17] * cos2Phi);
      *byPolar << RByTheta * cosPhi - TByTheta * sinPhi,
          RByPhi * cosPhi - R * sinPhi - TByPhi * sinPhi - deltaT * cosPhi,  //
          RByTheta * sinPhi + TByTheta * cosPhi,
          RByPhi * sinPhi + R * cosPhi + TByPhi * cosPhi - deltaT * sinPhi;
    }
    return Eigen::Vector2d(R * cosPhi + deltaT * -sinPhi, R * sinPhi + deltaT * cosPhi);
  }

  // c0..c17.
  const std::vector<double> c_;
  const double thetaMax_;
};

}  // namespace

std::unique_ptr<Camera> buildKannalaBrandtCamera(const CameraDescription& description, int width,
                                                 int height, const Eigen::Matrix3d* rotation) {
  requireNoRotation(rotation, 301);
  const std::size_t count = description.distortionCoefficients.size();
  if (count == KannalaBrandt18Camera::kCoefficientCount) {
    return std::make_unique<KannalaBrandt18Camera>(description, width, height);
  }
  if (count != 0 && count != KannalaBrandtCamera::kCoefficientCount) {
    util::fail(
        "Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or 18");
  }
  return std::make_unique<KannalaBrandtCamera>(description, width, height);
}

}  // namespace tracker
