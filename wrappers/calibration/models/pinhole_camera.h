#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_PINHOLE_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_PINHOLE_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The pinhole camera, parameters fx, fy, cx, cy: u = fx x/z + cx, v = fy y/z + cy, valid for
// z >= 1e-5. Every pixel unprojects.
template <typename Scalar>
class PinholeCamera;

template <>
class PinholeCamera<double> : public CameraModel<PinholeCamera<double>, 4> {
 public:
  // All parameters 0.
  PinholeCamera() = default;
  explicit PinholeCamera(const VecN& param) : CameraModel(param) {}

  static const char* getName() { return "pinhole"; }

  bool evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d,
                          Mat2N* d_proj_d_param) const;
  // (mx, my, 1) normalised; always true.
  bool unproject(const Vec2& pixel, Vec3& direction) const;
  void initFromPinhole(double fx, double fy, double cx, double cy);
  void addIncrement(const VecN& increment);
};

}  // namespace rigcal

#endif
