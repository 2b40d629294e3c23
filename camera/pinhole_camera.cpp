/*
 * Converts between pixels and 3D rays or points for a perspective camera, with optional radial
 * distortion and an optional fixed rotation. buildPinholeCamera checks the coefficient count
 * before it constructs the class, whose constructor settles once whether distortion and rotation
 * apply. The two projection methods then undo each other's steps in reverse order: one undistorts
 * and rotates, the other rotates back and distorts.
 */
#include <cmath>

#include "camera/camera_models.h"
#include "util/errors.h"

namespace tracker {
namespace {

constexpr std::size_t kRadialCoefficientCount = 3;
// A rotation closer to the identity than this (Frobenius norm) is ignored.
constexpr double kIdentityRotationTolerance = 1e-8;

// Perspective projection with optional radial distortion (k1, k2, k3) and an optional built-in
// rotation that takes the camera's rays into the frame of the points it is given.
class PinholeCamera : public CameraBase {
 public:
  // A null rotation is never dereferenced: the && stops first and rotation_ becomes the identity.
  // For a small turn of a radians the norm is about 1.41 a, so turns below roughly 7e-9 radians
  // count as none.
  PinholeCamera(const CameraDescription& description, int width, int height,
                const Eigen::Matrix3d* rotation)
      : CameraBase(description, width, height),
        coefficients_(description.distortionCoefficients),
        distorted_(coefficients_.size() == kRadialCoefficientCount),
        rotated_(rotation &&
                 (*rotation - Eigen::Matrix3d::Identity()).norm() > kIdentityRotationTolerance),
        rotation_(rotated_ ? *rotation : Eigen::Matrix3d::Identity()) {
    if (distorted_) {
      distortion_.k1 = coefficients_[0];
      distortion_.k2 = coefficients_[1];
      distortion_.k3 = coefficients_[2];
    }
  }

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    Eigen::Vector2d normalized((pixel.x() - cx()) / fx(), (pixel.y() - cy()) / fy());
    if (distorted_) normalized = distortion_.undistort(normalized);
    // A diverged iteration (or a non-finite pixel) has no ray.
    if (!normalized.allFinite()) return false;
    ray = unitRay(normalized);
    if (rotated_) ray = rotation_ * ray;
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override { return isInsideImage(pixel); }

  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    // The transpose of a rotation is its inverse, so this undoes the turn made in pixelToRay.
    const Eigen::Vector3d p = rotated_ ? Eigen::Vector3d(rotation_.transpose() * point) : point;
    // Written as a negated comparison so that a NaN depth is refused along with zero and negative
    // ones, before the division by z.
    if (!(p.z() > 0)) return false;
    Eigen::Vector2d normalized(p.x() / p.z(), p.y() / p.z());
    Eigen::Matrix2d distortionJacobian = Eigen::Matrix2d::Identity();
    if (distorted_) {
      normalized = distortion_.distort(normalized, jacobian ? &distortionJacobian : nullptr);
    }
    pixel = Eigen::Vector2d(fx() * normalized.x() + cx(), fy() * normalized.y() + cy());
    if (jacobian) {
      *jacobian = perspectiveJacobian(pixelByDistorted() * distortionJacobian, p);
      // Chain rule: p is the transposed rotation times point, so the derivative by p becomes one
      // by point through that same factor on the right.
      if (rotated_) *jacobian = *jacobian * rotation_.transpose();
    }
    return true;
  }

  CameraDescription getDescription() const override {
    return describe(CameraModelKind::PINHOLE, coefficients_);
  }

  Eigen::Matrix3d getRotation() const override { return rotation_; }

 private:
  // As given: none, k1 k2 k3, or a single 0.0.
  const std::vector<double> coefficients_;
  // Members are initialised in declaration order, so coefficients_ must stay above distorted_, and
  // rotated_ above rotation_.
  const bool distorted_;
  LensDistortion distortion_;
  const bool rotated_;
  const Eigen::Matrix3d rotation_;
};

}  // namespace

std::unique_ptr<Camera> buildPinholeCamera(const CameraDescription& description, int width,
                                           int height, const Eigen::Matrix3d* rotation) {
  const std::vector<double>& coefficients = description.distortionCoefficients;
  // A single 0.0 passes as no distortion, while a single 0.1 is refused.
  const bool undistorted =
      coefficients.empty() || (coefficients.size() == 1 && coefficients[0] == 0.0);
  if (!undistorted && coefficients.size() != kRadialCoefficientCount) {
    util::fail("Number of distortion coefficients in the pinhole camera model must be 0 or %zu.",
               kRadialCoefficientCount);
  }
  return std::make_unique<PinholeCamera>(description, width, height, rotation);
}

}  // namespace tracker
