#ifndef QUORLIS_API_CAMERA_PARAMETERS_H
#define QUORLIS_API_CAMERA_PARAMETERS_H

namespace api {

// Intrinsics given with one frame, in pixels; a negative value means "take the calibration's".
struct CameraParameters {
  double focalLengthX = -1;
  double focalLengthY = -1;
  double principalPointX = -1;
  double principalPointY = -1;
};

}  // namespace api

#endif
