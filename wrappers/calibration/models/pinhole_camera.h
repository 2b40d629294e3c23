#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_PINHOLE_CAMERA_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_PINHOLE_CAMERA_H

#include "wrappers/calibration/models/camera_model.h"

namespace rigcal {

// The pinhole camera, parameters fx, fy, cx, cy: u = fx x/z + cx, v = fy y/z + cy, valid for
// z >= 1e-5. Every pixel unprojects.
// `unproject`: (mx, my, 1) normalised; always true.
template <typename Scalar>
class PinholeCamera;

template <>
class PinholeCamera<double> : public CameraModel<PinholeCamera<double>, 4> {
 public:
  using CameraModel::CameraModel;

  static const char* getName() { return "pinhole"; }
  RIGCAL_CAMERA_MODEL_OPERATIONS
};

}  // namespace rigcal

#endif
