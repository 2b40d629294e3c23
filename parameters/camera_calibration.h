#ifndef QUORLIS_PARAMETERS_CAMERA_CALIBRATION_H
#define QUORLIS_PARAMETERS_CAMERA_CALIBRATION_H

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace tracker {

// The camera models of CameraDescription::kind; the numbers are those of the description's layout.
enum class CameraModelKind : int {
  PINHOLE = 0,
  KANNALA_BRANDT = 1,
  BROWN_CONRADY = 2,
  CYLINDRICAL = 3,
  OMNIDIR = 4,
};

// Intrinsics of a camera model, in the layout of calibration.json.
struct CameraDescription {
  double focalLengthX = -1;
  double focalLengthY = -1;
  double principalPointX = -1;
  double principalPointY = -1;
  CameraModelKind kind = CameraModelKind::PINHOLE;
  // Coefficients of the kind:
  //   pinhole: none, or k1 k2 k3 (a single 0.0 counts as none)
  //   Kannala-Brandt: none, k1..k4, or the 18 coefficients of the generic model
  //   Brown-Conrady: k1 k2 p1 p2 k3 k4 k5 k6 [s1 s2 s3 s4 tauX tauY]
  //   omnidirectional: k1 k2 s xi p1 p2
  std::vector<double> distortionCoefficients;
  // Full field of view.
  float fieldOfViewDegrees = 180;
};

}  // namespace tracker

namespace api {

// The calibration of one camera as read from calibration.json. Its intrinsics block is a
// tracker::CameraDescription, so a camera model is built from the record directly.
struct CameraCalibration : tracker::CameraDescription {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  // IMU coordinates to camera coordinates.
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  // Image size in pixels; -1 when not given.
  int imageWidth = -1;
  int imageHeight = -1;
  // Rolling-shutter roll time of one frame, seconds.
  double shutterRollTimeSeconds = 0;
  bool rollingShutterLeftToRight = false;
  // Time shift between IMU and camera time stamps, seconds.
  double imuToCameraShiftSeconds = 0;
};

using CameraCalibrations =
    std::vector<CameraCalibration, Eigen::aligned_allocator<CameraCalibration>>;

}  // namespace api

#endif
