#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_UNIFIED_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_UNIFIED_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The unified camera model, parameters fx, fy, cx, cy, α: with ρ = |(x, y, z)| and
// den = α ρ + (1 − α) z, u = fx x/den + cx, v = fy y/den + cy. A point is valid when z > −w ρ,
// w = (1 − α)/α for α > 0.5 and α/(1 − α) otherwise.
template <typename Scalar>
class UnifiedCamera;

template <>
class UnifiedCamera<double> : public CameraModel<UnifiedCamera<double>, 5> {
 public:
  // All parameters 0.
  UnifiedCamera() = default;
  explicit UnifiedCamera(const VecN& param) : CameraModel(param) {}

  static const char* getName() { return "ucm"; }

  bool evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                          Mat2N* d_proj_d_param) const;
  // The unit bearing of a pixel; false outside the image of the valid region (for α > 0.5,
  // r² = mx² + my² >= 1/(2α − 1)).
  bool unproject(const Vec2& pixel, Vec3& direction) const;
  // Sets fx, fy, cx, cy and α = 0.5.
  void initFromPinhole(double fx, double fy, double cx, double cy);
  // Adds the increment, then clamps α into [0, 1].
  void addIncrement(const VecN& increment);
};

}  // namespace rigcal

#endif
