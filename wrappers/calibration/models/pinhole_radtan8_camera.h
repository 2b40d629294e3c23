#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_PINHOLE_RADTAN8_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_PINHOLE_RADTAN8_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The pinhole camera with the rational radial-tangential (Brown-Conrady, OpenCV rational)
// distortion, parameters fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6. The distortion map D
// takes the normalised point (mx, my) = (x/z, y/z), s = mx² + my², to
//   xd = mx q + 2 p1 mx my + p2 (s + 2 mx²),  yd = my q + 2 p2 mx my + p1 (s + 2 my²),
//   q = (1 + k1 s + k2 s² + k3 s³) / (1 + k4 s + k5 s² + k6 s³),
// and the pixel is (fx xd + cx, fy yd + cy). The model also keeps a derived maximum valid radius
// r_max of the undistorted normalised point (0: no limit) beyond which the distortion folds back;
// a point is valid when z >= 1e-5 and s <= r_max².
// `unproject`: inverts D by at most 5 Gauss-Newton steps; the unit bearing of the undistorted
// point. False when the iteration does not settle (a pixel beyond the image of the valid region)
// and when r_max is set and the undistorted point lies beyond it.
// `initFromPinhole`: sets fx, fy, cx, cy, zero distortion and r_max = 0.
// `addIncrement`: adds the increment, then recomputes r_max.
template <typename Scalar>
class PinholeRadtan8Camera;

template <>
class PinholeRadtan8Camera<double> : public CameraModel<PinholeRadtan8Camera<double>, 12> {
 public:
  // All parameters 0, r_max 0.
  PinholeRadtan8Camera() = default;
  explicit PinholeRadtan8Camera(const VecN& param, double rpmax = 0)
      : CameraModel(param), rpmax_(rpmax) {}

  static const char* getName() { return "pinhole-radtan8"; }
  RIGCAL_CAMERA_MODEL_OPERATIONS

  double getRpmax() const { return rpmax_; }
  void setRpmax(double rpmax) { rpmax_ = rpmax; }
  // The largest radius up to which the distortion keeps growing, found by gradient ascent on
  // |D|² from the point at a tenth of the focal length, times 0.85 for margin; 0 (no limit) when
  // it keeps growing past 1.5 times the squared radius of the image corners. Unprojects without
  // the current limit; the model is not changed.
  double computeRpmax() const;

 private:
  // The undistorted normalised point of a pixel, without the radius limit; false when the
  // iteration ends before its residual falls below 1e-5 (`point` is then its last point).
  bool undistort(const Vec2& pixel, Vec2& point) const;

  double rpmax_ = 0;
};

}  // namespace rigcal

#endif
