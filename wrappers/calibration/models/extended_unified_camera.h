#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_EXTENDED_UNIFIED_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_EXTENDED_UNIFIED_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The extended unified camera model, parameters fx, fy, cx, cy, α, β: with
// ρ = √(β (x² + y²) + z²) and den = α ρ + (1 − α) z, u = fx x/den + cx, v = fy y/den + cy; valid
// as the unified model (z > −w ρ).
template <typename Scalar>
class ExtendedUnifiedCamera;

template <>
class ExtendedUnifiedCamera<double> : public CameraModel<ExtendedUnifiedCamera<double>, 6> {
 public:
  // All parameters 0.
  ExtendedUnifiedCamera() = default;
  explicit ExtendedUnifiedCamera(const VecN& param) : CameraModel(param) {}

  static const char* getName() { return "eucm"; }

  bool evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                          Mat2N* d_proj_d_param) const;
  // The unit bearing of a pixel; false outside the image of the valid region (for α > 0.5,
  // r² >= 1/((2α − 1) β)).
  bool unproject(const Vec2& pixel, Vec3& direction) const;
  // Sets fx, fy, cx, cy and α = 0.5, β = 1.
  void initFromPinhole(double fx, double fy, double cx, double cy);
  // Adds the increment, then clamps α into [0, 1] and raises β to at least 1e-5.
  void addIncrement(const VecN& increment);
};

}  // namespace rigcal

#endif
