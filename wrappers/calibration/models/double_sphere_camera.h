#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_DOUBLE_SPHERE_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_DOUBLE_SPHERE_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The double sphere camera model, parameters fx, fy, cx, cy, ξ, α: with d1 = |(x, y, z)|,
// zz = ξ d1 + z, d2 = |(x, y, zz)| and den = α d2 + (1 − α) zz, u = fx x/den + cx,
// v = fy y/den + cy. A point is valid when z > −w2 d1, w2 = (w1 + ξ)/√(2 w1 ξ + ξ² + 1) with w1
// as the unified model's w.
// `unproject`: the unit bearing of a pixel; false outside the image of the valid region
// (for α > 0.5, r² >= 1/(2α − 1)).
// `initFromPinhole`: sets fx, fy, cx, cy and ξ = 0, α = 0.5.
// `addIncrement`: adds the increment, then clamps ξ into [−1, 1] and α into [0, 1].
template <typename Scalar>
class DoubleSphereCamera;

template <>
class DoubleSphereCamera<double> : public CameraModel<DoubleSphereCamera<double>, 6> {
 public:
  using CameraModel::CameraModel;

  static const char* getName() { return "ds"; }
  RIGCAL_CAMERA_MODEL_OPERATIONS
};

}  // namespace rigcal

#endif
