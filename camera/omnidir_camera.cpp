#include <cmath>

#include "camera/camera_models.h"
#include "util/errors.h"

namespace tracker {
namespace {

constexpr std::size_t kCoefficientCount = 6;
// Points this close to the centre (the bound is squared) have no pixel.
constexpr double kMinPointNorm = 1e-5;

// The unified omnidirectional model: the point on the unit sphere is projected from the centre
// shifted by xi along the optical axis, then distorted with k1, k2, p1, p2. Coefficients
// k1 k2 s xi p1 p2, where s is the skew of K.
class OmnidirCamera : public CameraBase {
 public:
  OmnidirCamera(const CameraDescription& description, int width, int height)
      : CameraBase(description, width, height, description.distortionCoefficients[2]),
        coefficients_(description.distortionCoefficients),
        xi_(coefficients_[3]),
        cosHalfFieldOfView_(std::cos(halfFieldOfView(description))) {
    distortion_.k1 = coefficients_[0];
    distortion_.k2 = coefficients_[1];
    distortion_.p1 = coefficients_[4];
    distortion_.p2 = coefficients_[5];
  }

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector3d m = backProject(pixel);
    const Eigen::Vector2d point = distortion_.undistort(m.head<2>() / m.z());
    const double x = point.x();
    const double y = point.y();
    const double rho2 = x * x + y * y;
    const double discriminant = 1 + (1 - xi_ * xi_) * rho2;
    if (!(discriminant >= 0)) return false;
    const double z = (std::sqrt(discriminant) - xi_ * rho2) / (rho2 + 1);
    if (!(z >= cosHalfFieldOfView_)) return false;
    ray = Eigen::Vector3d((z + xi_) * x, (z + xi_) * y, z);
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override { return isInsideImage(pixel); }

  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    const double norm2 = point.squaredNorm();
    if (!(norm2 > kMinPointNorm * kMinPointNorm)) return false;
    const Eigen::Vector3d n = point / std::sqrt(norm2);
    if (!(n.z() >= cosHalfFieldOfView_)) return false;
    // Beyond the sphere's horizon as seen from the shifted centre (only reachable with a field
    // of view over 180 degrees).
    const Eigen::Vector3d shifted(n.x(), n.y(), n.z() + xi_);
    if (!(shifted.z() > 0)) return false;
    Eigen::Matrix2d distortionJacobian;
    const Eigen::Vector2d distorted =
        distortion_.distort(Eigen::Vector2d(n.x() / shifted.z(), n.y() / shifted.z()),
                            jacobian ? &distortionJacobian : nullptr);
    pixel = Eigen::Vector2d(fx() * distorted.x() + skew() * distorted.y() + cx(),
                            fy() * distorted.y() + cy());
    if (jacobian) {
      *jacobian = perspectiveJacobian(pixelByDistorted() * distortionJacobian, shifted) *
                  normalizationJacobian(point);
    }
    return true;
  }

  CameraDescription getDescription() const override {
    return describe(CameraModelKind::OMNIDIR, coefficients_);
  }

 private:
  double skew() const { return coefficients_[2]; }

  // k1 k2 s xi p1 p2, as given.
  const std::vector<double> coefficients_;
  const double xi_;
  const double cosHalfFieldOfView_;
  LensDistortion distortion_;
};

}  // namespace

std::unique_ptr<Camera> buildOmnidirCamera(const CameraDescription& description, int width,
                                           int height, const Eigen::Matrix3d* rotation) {
  requireNoRotation(rotation, 303);
  const std::vector<double>& coefficients = description.distortionCoefficients;
  if (coefficients.size() != kCoefficientCount) {
    util::fail("Number of distortion coefficients in the omnidir camera model must be 6.");
  }
  if (!(coefficients[3] >= 0)) {
    util::fail("The xi coeffient of omnidir camera model must be greater than or equal to 0.");
  }
  return std::make_unique<OmnidirCamera>(description, width, height);
}

}  // namespace tracker
