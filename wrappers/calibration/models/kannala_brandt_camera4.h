#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_KANNALA_BRANDT_CAMERA4_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_KANNALA_BRANDT_CAMERA4_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The Kannala-Brandt (equidistant fisheye) camera, parameters fx, fy, cx, cy, k1..k4: a point at
// angle θ from the optical axis maps to radius d(θ) = θ (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸) along
// its azimuth. Points off the axis (r = |(x, y)| > 1e-5) are valid whatever their depth, even
// behind the camera; points on the axis project like the pinhole camera.
template <typename Scalar>
class KannalaBrandtCamera4;

template <>
class KannalaBrandtCamera4<double> : public CameraModel<KannalaBrandtCamera4<double>, 8> {
 public:
  // All parameters 0.
  KannalaBrandtCamera4() = default;
  explicit KannalaBrandtCamera4(const VecN& param) : CameraModel(param) {}

  static const char* getName() { return "kb4"; }

  bool evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                          Mat2N* d_proj_d_param) const;
  // The bearing of a pixel by three Newton steps on d(θ); always true. Within 1e-5 of the
  // centre (in normalised units) the direction is (mx, my, 1), not normalised.
  bool unproject(const Vec2& pixel, Vec3& direction) const;
  // Sets fx, fy, cx, cy and k1..k4 = 0.
  void initFromPinhole(double fx, double fy, double cx, double cy);
  // Adds the increment.
  void addIncrement(const VecN& increment);
};

}  // namespace rigcal

#endif
