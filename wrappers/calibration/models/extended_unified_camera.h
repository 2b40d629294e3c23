#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_EXTENDED_UNIFIED_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_EXTENDED_UNIFIED_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The extended unified camera model, parameters fx, fy, cx, cy, α, β: with
// ρ = √(β (x² + y²) + z²) and den = α ρ + (1 − α) z, u = fx x/den + cx, v = fy y/den + cy; valid
// as the unified model (z > −w ρ).
// `unproject`: the unit bearing of a pixel; false outside the image of the valid region
// (for α > 0.5, r² >= 1/((2α − 1) β)).
// `initFromPinhole`: sets fx, fy, cx, cy and α = 0.5, β = 1.
// `addIncrement`: adds the increment, then clamps α into [0, 1] and raises β to at least 1e-5.
template <typename Scalar>
class ExtendedUnifiedCamera;

template <>
class ExtendedUnifiedCamera<double> : public CameraModel<ExtendedUnifiedCamera<double>, 6> {
 public:
  using CameraModel::CameraModel;

  static const char* getName() { return "eucm"; }
  RIGCAL_CAMERA_MODEL_OPERATIONS
};

}  // namespace rigcal

#endif
