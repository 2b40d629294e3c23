#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_KANNALA_BRANDT_CAMERA18_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_KANNALA_BRANDT_CAMERA18_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The generic Kannala-Brandt camera, parameters fx, fy, cx, cy, k1..k4, l1..l3, m1..m3, i1..i4,
// j1..j4. A point (x, y, z) in front of the camera (z > 0, angle θ <= π/2 from the axis, azimuth
// φ) maps to (xd, yd) = r (cos φ, sin φ) + t (−sin φ, cos φ) with the radius
// r = θ (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸) + θ (l1 + l2 θ² + l3 θ⁴) (i1 cos φ + i2 sin φ +
// i3 cos 2φ + i4 sin 2φ) and the tangential term t = θ (m1 + m2 θ² + m3 θ⁴) (j1 cos φ + j2 sin φ +
// j3 cos 2φ + j4 sin 2φ); then u = fx xd + cx, v = fy yd + cy, valid for z >= 1e-5. A point with
// z <= 0, or beyond π/2, gets no pixel at all (proj is left as it was). The Jacobians are exact,
// by forward-mode differentiation.
// `unproject`: the unit bearing of a pixel by Newton's method (at most 100 steps) on the bearing's
// (x, y), from the distorted normalised point; false when the iteration leaves the half sphere in
// front of the camera or meets a singular Jacobian. A distorted point off the unit disc (wide
// angles) cannot start that iteration: there Newton's method runs on the polar angles instead and
// must converge.
// `initFromPinhole`: sets fx, fy, cx, cy and all 18 distortion parameters 0.01.
// `addIncrement`: adds the increment.
template <typename Scalar>
class KannalaBrandtCamera18;

template <>
class KannalaBrandtCamera18<double> : public CameraModel<KannalaBrandtCamera18<double>, 22> {
 public:
  using CameraModel::CameraModel;

  static const char* getName() { return "kb18"; }
  RIGCAL_CAMERA_MODEL_OPERATIONS
};

}  // namespace rigcal

#endif
