/*
 * Builds camera models from descriptions and supplies the math they share. createCamera picks a
 * builder by model kind, and CameraBase keeps the image size for the bounds tests and the
 * intrinsic matrix with its inverse for moving between pixels and normalised coordinates.
 * LensDistortion maps normalised points forward in closed form; its undistort runs that map
 * backwards by feeding distort's Jacobian to solve2x2 in a Newton loop. CameraBase's values are
 * fixed at construction, so its methods need no call order.
 */
#include "camera/camera.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>

#include "camera/camera_models.h"
#include "util/errors.h"

namespace tracker {
namespace {

constexpr int kMaxUndistortSteps = 100;
// Measured in normalised coordinates: at a focal length of 500 pixels, 1e-5 is about 0.005 pixel.
constexpr double kUndistortStepTolerance = 1e-5;

// The determinant is fx * fy, so both focal lengths must be non-zero for the constructor's inverse
// to exist.
Eigen::Matrix3d intrinsicMatrix(const CameraDescription& description, double skew) {
  Eigen::Matrix3d K;
  K << description.focalLengthX, skew, description.principalPointX,  //
      0, description.focalLengthY, description.principalPointY,      //
      0, 0, 1;
  return K;
}

}  // namespace

// Members initialise in the order the class declares them, so K_ must stay declared before
// inverseK_, which is computed from it.
CameraBase::CameraBase(const CameraDescription& description, int width, int height, double skew)
    : width_(width),
      height_(height),
      K_(intrinsicMatrix(description, skew)),
      inverseK_(K_.inverse()) {}

double CameraBase::getFocalLength() const { return (K_(0, 0) + K_(1, 1)) / 2; }

void CameraBase::getImageSize(int& width, int& height) const {
  width = width_;
  height = height_;
}

Eigen::Matrix3d CameraBase::getRotation() const { return Eigen::Matrix3d::Identity(); }

// For width 640, x = -0.4 and 639.4 are inside, while -0.5 rounds to -1 and 639.5 to 640, both
// outside. NaN fails the comparisons and counts as outside.
bool CameraBase::isInsideImage(const Eigen::Vector2d& pixel) const {
  const double column = std::round(pixel.x());
  return column >= 0 && column < width_ && isRowInsideImage(pixel.y());
}

bool CameraBase::isRowInsideImage(double y) const {
  const double row = std::round(y);
  return row >= 0 && row < height_;
}

// The result has z = 1 and is not a unit vector. With fx = 500, cx = 320 and no skew, u = 570
// gives x = 0.5.
Eigen::Vector3d CameraBase::backProject(const Eigen::Vector2d& pixel) const {
  return inverseK_ * Eigen::Vector3d(pixel.x(), pixel.y(), 1);
}

// The field of view is not set here, so it keeps the default of CameraDescription; the skew K(0,
// 1) is not reported either.
CameraDescription CameraBase::describe(CameraModelKind kind,
                                       std::vector<double> coefficients) const {
  CameraDescription description;
  description.focalLengthX = K_(0, 0);
  description.focalLengthY = K_(1, 1);
  description.principalPointX = K_(0, 2);
  description.principalPointY = K_(1, 2);
  description.kind = kind;
  description.distortionCoefficients = std::move(coefficients);
  return description;
}

double halfFieldOfView(const CameraDescription& description) {
  return static_cast<double>(description.fieldOfViewDegrees) * 0.5 / 180 * M_PI;
}

// Only the pointer is tested, so even an identity matrix fails the check.
void requireNoRotation(const Eigen::Matrix3d* rotation, int check) {
  util::checkConsistency(rotation == nullptr, check);
}

// The divisor is at least 1 for finite input, so there is no division by zero and z stays
// positive.
Eigen::Vector3d unitRay(const Eigen::Vector2d& normalized) {
  const double x = normalized.x();
  const double y = normalized.y();
  return Eigen::Vector3d(x, y, 1) / std::sqrt(x * x + y * y + 1);
}

// A singular matrix makes the determinant zero and the result non-finite; undistort relies on that
// to end its loop.
Eigen::Vector2d solve2x2(const Eigen::Matrix2d& a, const Eigen::Vector2d& b) {
  const double determinant = a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0);
  return Eigen::Vector2d(a(1, 1) * b.x() - a(0, 1) * b.y(), a(0, 0) * b.y() - a(1, 0) * b.x()) /
         determinant;
}

// Chain rule: x / z changes by 1 / z with x and by -(x / z) / z with z. For the point (1, 2, 2)
// the rows are (0.5, 0, -0.25) and (0, 0.5, -0.5). z must not be zero.
Eigen::Matrix<double, 2, 3> perspectiveJacobian(const Eigen::Matrix2d& pixelByRatios,
                                                const Eigen::Vector3d& point) {
  const double inverseZ = 1 / point.z();
  const Eigen::Vector2d ratios = point.head<2>() * inverseZ;
  Eigen::Matrix<double, 2, 3> ratiosByPoint;
  ratiosByPoint << inverseZ, 0, -ratios.x() * inverseZ,  //
      0, inverseZ, -ratios.y() * inverseZ;
  return pixelByRatios * ratiosByPoint;
}

// I - n n^T removes the part along the point, since moving along it leaves the direction
// unchanged. The point (0, 0, 2) gives diag(0.5, 0.5, 0); a zero point has no derivative.
Eigen::Matrix3d normalizationJacobian(const Eigen::Vector3d& point) {
  const double norm = point.norm();
  const Eigen::Vector3d n = point / norm;
  return (Eigen::Matrix3d::Identity() - n * n.transpose()) / norm;
}

Eigen::Vector2d LensDistortion::distort(const Eigen::Vector2d& point,
                                        Eigen::Matrix2d* jacobian) const {
  const double x = point.x();
  const double y = point.y();
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  const double r6 = r4 * r2;
  // With k1 = 0.1, p2 = 0.01 and the rest zero, the point (1, 0) has radial = 1.1 and xd = 1.1 +
  // 0.01 * 3 = 1.13.
  const double numerator = 1 + k1 * r2 + k2 * r4 + k3 * r6;
  const double denominator = 1 + k4 * r2 + k5 * r4 + k6 * r6;
  const double radial = numerator / denominator;
  double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
  double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
  if (thinPrism) {
    xd = xd + s1 * r2 + s2 * r4;
    yd = yd + s3 * r2 + s4 * r4;
  }

  // Left uninitialised unless a Jacobian is requested; each later read is under the same
  // condition.
  Eigen::Matrix2d derivative;
  if (jacobian) {
    // Derivatives by r^2 of the radial factor and of the thin-prism terms.
    const double numeratorByR2 = k1 + 2 * k2 * r2 + 3 * k3 * r4;
    const double denominatorByR2 = k4 + 2 * k5 * r2 + 3 * k6 * r4;
    const double radialByR2 =
        (numeratorByR2 * denominator - numerator * denominatorByR2) / (denominator * denominator);
    const double prismXByR2 = thinPrism ? s1 + 2 * s2 * r2 : 0;
    const double prismYByR2 = thinPrism ? s3 + 2 * s4 * r2 : 0;
    // r^2 changes by 2x with x and 2y with y, hence those factors on the derivatives by r^2. The 6
    // p2 x comes from p2 (r^2 + 2 x^2) = p2 (3 x^2 + y^2).
    derivative(0, 0) = radial + 2 * x * (x * radialByR2 + prismXByR2) + 2 * p1 * y + 6 * p2 * x;
    derivative(0, 1) = 2 * y * (x * radialByR2 + prismXByR2) + 2 * p1 * x + 2 * p2 * y;
    derivative(1, 0) = 2 * x * (y * radialByR2 + prismYByR2) + 2 * p1 * x + 2 * p2 * y;
    derivative(1, 1) = radial + 2 * y * (y * radialByR2 + prismYByR2) + 6 * p1 * y + 2 * p2 * x;
  }
  if (!tilted) {
    if (jacobian) *jacobian = derivative;
    return Eigen::Vector2d(xd, yd);
  }

  const Eigen::Matrix3d& T = tilt;
  // The tilt acts on the already distorted point, prism terms included, and needs w to be
  // non-zero.
  const double w = T(2, 0) * xd + T(2, 1) * yd + T(2, 2);
  const double xt = (T(0, 0) * xd + T(0, 1) * yd + T(0, 2)) / w;
  const double yt = (T(1, 0) * xd + T(1, 1) * yd + T(1, 2)) / w;
  if (jacobian) {
    Eigen::Matrix2d tiltDerivative;
    // Quotient rule with the tilted coordinates reused. This matrix multiplies from the left
    // because the tilt is applied last.
    tiltDerivative << (T(0, 0) - xt * T(2, 0)) / w, (T(0, 1) - xt * T(2, 1)) / w,  //
        (T(1, 0) - yt * T(2, 0)) / w, (T(1, 1) - yt * T(2, 1)) / w;
    *jacobian = tiltDerivative * derivative;
  }
  return Eigen::Vector2d(xt, yt);
}

Eigen::Vector2d LensDistortion::undistort(const Eigen::Vector2d& distorted) const {
  // Without distortion this start is already the answer and the first step is zero. With k1 = 0.1
  // alone and distorted = (1.1, 0), the first step is -0.1331 / 1.363, which moves x to about
  // 1.002, close to the solution 1.
  Eigen::Vector2d point = distorted;
  for (int i = 0; i < kMaxUndistortSteps; ++i) {
    Eigen::Matrix2d jacobian;
    const Eigen::Vector2d value = distort(point, &jacobian);
    const Eigen::Vector2d step = solve2x2(jacobian, distorted - value);
    // Added before the stop test, so the final small step still counts.
    point += step;
    // Also stops on a non-finite step; the caller sees the non-finite estimate.
    if (!(step.norm() > kUndistortStepTolerance)) break;
  }
  return point;
}

std::unique_ptr<Camera> createCamera(const CameraDescription& description, int width, int height,
                                     const Eigen::Matrix3d* rotation) {
  CameraDescription copy = description;
  std::vector<double>& coefficients = copy.distortionCoefficients;
  // An all-zero list means no distortion, so the pinhole builder gets the same empty list either
  // way. The test is exact: one tiny non-zero coefficient keeps the whole list.
  if (copy.kind == CameraModelKind::PINHOLE &&
      std::all_of(coefficients.begin(), coefficients.end(), [](double c) { return c == 0.0; })) {
    coefficients.clear();
  }
  switch (copy.kind) {
    case CameraModelKind::PINHOLE:
      return buildPinholeCamera(copy, width, height, rotation);
    case CameraModelKind::KANNALA_BRANDT:
      return buildKannalaBrandtCamera(copy, width, height, rotation);
    case CameraModelKind::BROWN_CONRADY:
      return buildBrownConradyCamera(copy, width, height, rotation);
    case CameraModelKind::CYLINDRICAL:
      return buildCylindricalCamera(copy, width, height, rotation);
    case CameraModelKind::OMNIDIR:
      return buildOmnidirCamera(copy, width, height, rotation);
  }
  // Reached only when `kind` holds a value outside the cases above, for instance from an integer
  // cast.
  util::fail("unrecognized camera model %d", static_cast<int>(copy.kind));
}

bool pixelToNormalized(const Camera& camera, const Eigen::Vector2d& pixel,
                       Eigen::Vector2d& normalized) {
  Eigen::Vector3d ray;
  // The negated comparison also rejects a NaN z. Dividing by z cancels the ray's length: (0.6, 0,
  // 0.8) gives (0.75, 0).
  if (!camera.pixelToRay(pixel, ray) || !(ray.z() > 0)) return false;
  normalized = ray.head<2>() / ray.z();
  return true;
}

}  // namespace tracker
