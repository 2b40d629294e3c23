#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_KANNALA_BRANDT_CAMERA4_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_KANNALA_BRANDT_CAMERA4_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The Kannala-Brandt (equidistant fisheye) camera, parameters fx, fy, cx, cy, k1..k4: a point at
// angle θ from the optical axis maps to radius d(θ) = θ (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸) along
// its azimuth. Points off the axis (r = |(x, y)| > 1e-5) are valid whatever their depth, even
// behind the camera; points on the axis project like the pinhole camera.
// `unproject`: the bearing of a pixel by three Newton steps on d(θ); always true. Within 1e-5 of
// the centre (in normalised units) the direction is (mx, my, 1), not normalised.
// `initFromPinhole`: sets fx, fy, cx, cy and k1..k4 = 0.
// `addIncrement`: adds the increment.
template <typename Scalar>
class KannalaBrandtCamera4;

template <>
class KannalaBrandtCamera4<double> : public CameraModel<KannalaBrandtCamera4<double>, 8> {
 public:
  using CameraModel::CameraModel;

  static const char* getName() { return "kb4"; }
  RIGCAL_CAMERA_MODEL_OPERATIONS
};

}  // namespace rigcal

#endif
