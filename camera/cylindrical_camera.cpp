#include <cmath>

#include "camera/camera_models.h"

namespace tracker {
namespace {

// Points this close to the cylinder axis (squared distance) have no pixel.
constexpr double kMinAxisDistanceSquared = 1e-12;

// Projection onto a cylinder around the (rotated) y axis: the column is the azimuth angle, the
// row the height over the distance from the axis.
class CylindricalCamera : public CameraBase {
 public:
  CylindricalCamera(const CameraDescription& description, int width, int height,
                    const Eigen::Matrix3d* rotation)
      : CameraBase(description, width, height),
        rotation_(rotation ? *rotation : Eigen::Matrix3d::Identity()),
        halfFieldOfView_(halfFieldOfView(description)) {}

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector3d m = backProject(pixel);
    const double angle = m.x();
    const double height = m.y();
    if (!(std::abs(angle) <= halfFieldOfView_)) return false;
    ray = rotation_ * Eigen::Vector3d(std::sin(angle), height, std::cos(angle)) /
          std::sqrt(1 + height * height);
    return true;
  }

  // The columns are limited by the field of view alone.
  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    Eigen::Vector3d ray;
    return isRowInsideImage(pixel.y()) && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    const Eigen::Vector3d p = rotation_.transpose() * point;
    const double q = p.x() * p.x() + p.z() * p.z();
    if (!(q >= kMinAxisDistanceSquared)) return false;
    const double angle = std::atan2(p.x(), p.z());
    const double distance = std::sqrt(q);
    const double height = p.y() / distance;
    pixel = Eigen::Vector2d(fx() * angle + cx(), fy() * height + cy());
    if (jacobian) {
      Eigen::Matrix<double, 2, 3> byRotated;
      byRotated << fx() * p.z() / q, 0, -fx() * p.x() / q,  //
          -fy() * height * p.x() / q, fy() / distance, -fy() * height * p.z() / q;
      *jacobian = byRotated * rotation_.transpose();
    }
    return true;
  }

  CameraDescription getDescription() const override {
    return describe(CameraModelKind::CYLINDRICAL, {});
  }

  Eigen::Matrix3d getRotation() const override { return rotation_; }

 private:
  const Eigen::Matrix3d rotation_;
  const double halfFieldOfView_;
};

}  // namespace

std::unique_ptr<Camera> buildCylindricalCamera(const CameraDescription& description, int width,
                                               int height, const Eigen::Matrix3d* rotation) {
  return std::make_unique<CylindricalCamera>(description, width, height, rotation);
}

}  // namespace tracker
