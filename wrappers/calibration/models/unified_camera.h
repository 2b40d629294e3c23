#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_UNIFIED_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_UNIFIED_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The unified camera model, parameters fx, fy, cx, cy, α: with ρ = |(x, y, z)| and
// den = α ρ + (1 − α) z, u = fx x/den + cx, v = fy y/den + cy. A point is valid when z > −w ρ,
// w = (1 − α)/α for α > 0.5 and α/(1 − α) otherwise.
// `unproject`: the unit bearing of a pixel; false outside the image of the valid region
// (for α > 0.5, r² = mx² + my² >= 1/(2α − 1)).
// `initFromPinhole`: sets fx, fy, cx, cy and α = 0.5.
// `addIncrement`: adds the increment, then clamps α into [0, 1].
template <typename Scalar>
class UnifiedCamera;

template <>
class UnifiedCamera<double> : public CameraModel<UnifiedCamera<double>, 5> {
 public:
  using CameraModel::CameraModel;

  static const char* getName() { return "ucm"; }
  RIGCAL_CAMERA_MODEL_OPERATIONS
};

}  // namespace rigcal

#endif
