#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_DOUBLE_SPHERE_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_DOUBLE_SPHERE_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The double sphere camera model, parameters fx, fy, cx, cy, ξ, α: with d1 = |(x, y, z)|,
// zz = ξ d1 + z, d2 = |(x, y, zz)| and den = α d2 + (1 − α) zz, u = fx x/den + cx,
// v = fy y/den + cy. A point is valid when z > −w2 d1, w2 = (w1 + ξ)/√(2 w1 ξ + ξ² + 1) with w1
// as the unified model's w.
template <typename Scalar>
class DoubleSphereCamera;

template <>
class DoubleSphereCamera<double> : public CameraModel<DoubleSphereCamera<double>, 6> {
 public:
  // All parameters 0.
  DoubleSphereCamera() = default;
  explicit DoubleSphereCamera(const VecN& param) : CameraModel(param) {}

  static const char* getName() { return "ds"; }

  bool evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                          Mat2N* d_proj_d_param) const;
  // The unit bearing of a pixel; false outside the image of the valid region (for α > 0.5,
  // r² >= 1/(2α − 1)).
  bool unproject(const Vec2& pixel, Vec3& direction) const;
  // Sets fx, fy, cx, cy and ξ = 0, α = 0.5.
  void initFromPinhole(double fx, double fy, double cx, double cy);
  // Adds the increment, then clamps ξ into [−1, 1] and α into [0, 1].
  void addIncrement(const VecN& increment);
};

}  // namespace rigcal

#endif
