#ifndef QUORLIS_CAMERA_CAMERA_MODELS_H
#define QUORLIS_CAMERA_CAMERA_MODELS_H

// Internal building blocks of the camera models behind tracker::createCamera.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "camera/camera.h"

namespace tracker {

// The image size and the intrinsic matrix K = [[fx, s, cx], [0, fy, cy], [0, 0, 1]] that every
// model holds, with K^-1 computed once.
class CameraBase : public Camera {
 public:
  double getFocalLength() const override;
  void getImageSize(int& width, int& height) const override;
  // Identity: most models have no built-in rotation.
  Eigen::Matrix3d getRotation() const override;

 protected:
  // `skew` is K(0, 1).
  CameraBase(const CameraDescription& description, int width, int height, double skew = 0);

  // Whether x and y, each rounded to the nearest integer (halves away from zero), lie in
  // [0, width) and [0, height).
  bool isInsideImage(const Eigen::Vector2d& pixel) const;
  // The same test for the row alone.
  bool isRowInsideImage(double y) const;
  // K^-1 (u, v, 1).
  Eigen::Vector3d backProject(const Eigen::Vector2d& pixel) const;
  // This camera's intrinsics with `kind` and `coefficients`; the field of view is always
  // reported as 180 degrees.
  CameraDescription describe(CameraModelKind kind, std::vector<double> coefficients) const;

  double fx() const { return K_(0, 0); }
  double fy() const { return K_(1, 1); }
  double cx() const { return K_(0, 2); }
  double cy() const { return K_(1, 2); }
  // The upper-left 2x2 block of K: the derivative of the pixel by the distorted point.
  Eigen::Matrix2d pixelByDistorted() const { return K_.topLeftCorner<2, 2>(); }

 private:
  const int width_;
  const int height_;
  const Eigen::Matrix3d K_;
  const Eigen::Matrix3d inverseK_;
};

// Half the description's field of view, in radians.
double halfFieldOfView(const CameraDescription& description);

// Fails the internal consistency check `check` when a model without a built-in rotation is
// given one.
void requireNoRotation(const Eigen::Matrix3d* rotation, int check);

// (x, y, 1) / |(x, y, 1)|.
Eigen::Vector3d unitRay(const Eigen::Vector2d& normalized);

// The solution of the 2x2 system a d = b by the closed-form inverse.
Eigen::Vector2d solve2x2(const Eigen::Matrix2d& a, const Eigen::Vector2d& b);

// Derivative by the point P of a pixel that depends on (Px / Pz, Py / Pz), given the derivative
// of the pixel by those two ratios.
Eigen::Matrix<double, 2, 3> perspectiveJacobian(const Eigen::Matrix2d& pixelByRatios,
                                                const Eigen::Vector3d& point);

// Derivative of point / |point| by the point: (I - n n^T) / |point|.
Eigen::Matrix3d normalizationJacobian(const Eigen::Vector3d& point);

// The radial-tangential lens distortion of normalised image coordinates (x, y), with a rational
// radial factor, thin-prism terms and a tilted sensor:
//   radial = (1 + k1 r^2 + k2 r^4 + k3 r^6) / (1 + k4 r^2 + k5 r^4 + k6 r^6)
//   x' = x radial + 2 p1 x y + p2 (r^2 + 2 x^2) [+ s1 r^2 + s2 r^4]
//   y' = y radial + p1 (r^2 + 2 y^2) + 2 p2 x y [+ s3 r^2 + s4 r^4]
// followed by the projective tilt. Models that use a subset leave the other terms at zero, which
// changes none of the results.
struct LensDistortion {
  double k1 = 0, k2 = 0, k3 = 0;
  double k4 = 0, k5 = 0, k6 = 0;
  double p1 = 0, p2 = 0;
  // Thin-prism terms, used only when `thinPrism` is set.
  double s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  bool thinPrism = false;
  // (x'', y'') = (T (x', y', 1))_{x,y} / (T (x', y', 1))_z, used only when `tilted` is set.
  bool tilted = false;
  Eigen::Matrix3d tilt = Eigen::Matrix3d::Identity();

  // The distorted point, and its derivative by (x, y) when `jacobian` is given.
  Eigen::Vector2d distort(const Eigen::Vector2d& point, Eigen::Matrix2d* jacobian = nullptr) const;
  // The point whose distortion is `distorted`: Newton steps from `distorted`, at most 100, until
  // a step is no longer than 1e-5. The last estimate is returned when they do not converge.
  Eigen::Vector2d undistort(const Eigen::Vector2d& distorted) const;
};

// The builders of tracker::createCamera, one per model kind. `rotation` may be null.
std::unique_ptr<Camera> buildPinholeCamera(const CameraDescription& description, int width,
                                           int height, const Eigen::Matrix3d* rotation);
std::unique_ptr<Camera> buildKannalaBrandtCamera(const CameraDescription& description, int width,
                                                 int height, const Eigen::Matrix3d* rotation);
std::unique_ptr<Camera> buildBrownConradyCamera(const CameraDescription& description, int width,
                                                int height, const Eigen::Matrix3d* rotation);
std::unique_ptr<Camera> buildCylindricalCamera(const CameraDescription& description, int width,
                                               int height, const Eigen::Matrix3d* rotation);
std::unique_ptr<Camera> buildOmnidirCamera(const CameraDescription& description, int width,
                                           int height, const Eigen::Matrix3d* rotation);

}  // namespace tracker

#endif
