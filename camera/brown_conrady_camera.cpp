/*
 * Maps between pixels and viewing rays for a pinhole lens with Brown-Conrady distortion. The
 * builder checks the coefficient count, and the constructor pads the list to 14 and unpacks it
 * once into a `LensDistortion` that both mapping directions share. Each direction applies the same
 * field-of-view limit in its own form: a cosine on the unit ray, a squared tangent on the
 * undistorted image point.
 */
#include <cmath>

#include "camera/camera_models.h"
#include "util/errors.h"

namespace tracker {
namespace {

constexpr std::size_t kBaseCoefficientCount = 8;
constexpr std::size_t kFullCoefficientCount = 14;

double squared(double value) { return value * value; }

// The rational radial, tangential, thin-prism and tilted-sensor model, with coefficients
// k1 k2 p1 p2 k3 k4 k5 k6 [s1 s2 s3 s4 tauX tauY].
class BrownConradyCamera : public CameraBase {
 public:
  BrownConradyCamera(const CameraDescription& description, int width, int height)
      : CameraBase(description, width, height),
        coefficients_(paddedCoefficients(description.distortionCoefficients)),
        cosHalfFieldOfView_(std::cos(halfFieldOfView(description))),
        tan2HalfFieldOfView_(squared(std::tan(halfFieldOfView(description)))) {
    const std::vector<double>& c = coefficients_;
    distortion_.k1 = c[0];
    distortion_.k2 = c[1];
    distortion_.p1 = c[2];
    distortion_.p2 = c[3];
    distortion_.k3 = c[4];
    distortion_.k4 = c[5];
    distortion_.k5 = c[6];
    distortion_.k6 = c[7];
    distortion_.s1 = c[8];
    distortion_.s2 = c[9];
    distortion_.s3 = c[10];
    distortion_.s4 = c[11];
    // NaN counts as set.
    distortion_.thinPrism = c[8] != 0.0 || c[9] != 0.0 || c[10] != 0.0 || c[11] != 0.0;
    // With 8 coefficients given, the padding leaves both angles zero, so this is false and the
    // matrix below is the identity.
    distortion_.tilted = c[12] != 0.0 || c[13] != 0.0;
    const double cX = std::cos(c[12]);
    const double sX = std::sin(c[12]);
    const double cY = std::cos(c[13]);
    const double sY = std::sin(c[13]);
    distortion_.tilt << cX, 0, 0,  //
        -sY * sX, cY, 0,           //
        sY, -cY * sX, cY * cX;
  }

  // Writes `ray` even when it returns false. The ray has unit length, so its z is the cosine of
  // its angle to the optical axis.
  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d target((pixel.x() - cx()) / fx(), (pixel.y() - cy()) / fy());
    ray = unitRay(distortion_.undistort(target));
    return ray.z() >= cosHalfFieldOfView_;
  }

  // Tests the image bounds only; a pixel accepted here can still fail the field-of-view test in
  // `pixelToRay`.
  bool isValidPixel(const Eigen::Vector2d& pixel) const override { return isInsideImage(pixel); }

  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    // The negated comparisons here and below also reject NaN, and a rejected point leaves `pixel`
    // and `jacobian` untouched.
    if (!(point.z() > 0)) return false;
    const double x = point.x() / point.z();
    const double y = point.y() / point.z();
    // Limits the point before distorting it. With a half angle of 45 degrees the bound is 1, so
    // (0.6, 0.7) passes at 0.85 and (0.8, 0.7) fails at 1.13.
    if (!(x * x + y * y <= tan2HalfFieldOfView_)) return false;
    Eigen::Matrix2d distortionJacobian;
    const Eigen::Vector2d distorted =
        distortion_.distort(Eigen::Vector2d(x, y), jacobian ? &distortionJacobian : nullptr);
    pixel = Eigen::Vector2d(fx() * distorted.x() + cx(), fy() * distorted.y() + cy());
    // Chain rule: distorted point to pixel, undistorted to distorted, then the perspective
    // division at `point`.
    if (jacobian) *jacobian = perspectiveJacobian(pixelByDistorted() * distortionJacobian, point);
    return true;
  }

  // Reports 14 coefficients even when 8 were given; the builder accepts either count.
  CameraDescription getDescription() const override {
    return describe(CameraModelKind::BROWN_CONRADY, coefficients_);
  }

 private:
  static std::vector<double> paddedCoefficients(std::vector<double> coefficients) {
    coefficients.resize(kFullCoefficientCount, 0.0);
    return coefficients;
  }

  // All 14, the last six zero when 8 were given.
  const std::vector<double> coefficients_;
  const double cosHalfFieldOfView_;
  const double tan2HalfFieldOfView_;
  LensDistortion distortion_;
};

}  // namespace

std::unique_ptr<Camera> buildBrownConradyCamera(const CameraDescription& description, int width,
                                                int height, const Eigen::Matrix3d* rotation) {
  requireNoRotation(rotation, 302);
  const std::size_t count = description.distortionCoefficients.size();
  // Must precede construction, where the resize would silently zero-fill 5 coefficients or cut 15
  // down to 14.
  if (count != kBaseCoefficientCount && count != kFullCoefficientCount) {
    util::fail(
        "Number of distortion coefficients (%ld) in the Brown-Conrady camera model must be 8 or "
        "%zu.",
        static_cast<long>(count), kFullCoefficientCount);
  }
  return std::make_unique<BrownConradyCamera>(description, width, height);
}

}  // namespace tracker
