#ifndef QUORLIS_CAMERA_STEREO_RECTIFIER_H
#define QUORLIS_CAMERA_STEREO_RECTIFIER_H

#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "camera/camera.h"
#include "parameters/camera_calibration.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;

// The rectification of a calibrated camera pair: two distortion-free cameras whose image rows
// are epipolar lines, and the matrix that turns a pixel of the first rectified image and its
// disparity into a 3D point.
//
// Each rectified camera carries the rotation from the rectified frame back into its own input
// camera's frame, so its rays are in the input camera's coordinates: images are rectified by
// undistorting them from the input camera onto the rectified one (FrameUndistorter::createFor).
// Everything is computed on creation; the object is immutable afterwards.
class StereoRectifier {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  using Matrices = Matrix4dList;

  virtual ~StereoRectifier() = default;

  // The rectified cameras of the first and the second input camera.
  virtual std::pair<std::shared_ptr<const Camera>, std::shared_ptr<const Camera>> getCameras()
      const = 0;

  // The disparity-to-depth matrix M: for pixel (u, v) of the first rectified image with disparity
  // d (in rectified pixels), M (u, v, d, 1) = (X, Y, Z, W) and (X, Y, Z) / W is the point in the
  // first camera's own (unrectified) frame.
  virtual Eigen::Matrix4d getDisparityToDepth() const = 0;

  // Rectifies the cameras `first` and `second`, both of images width x height, placed by their
  // IMU-to-camera matrices `imuToCameras[0]` and `imuToCameras[1]`. Only the focal lengths and
  // principal points of the descriptions are used; lens distortion plays no part, as images are
  // resampled through the input cameras' own ray functions. Read from the tracker parameters:
  // `undistortFocalScale` (on the input focal lengths), `undistortWidth` (rectified width, the
  // input width when 0 or less), `rectifiedShiftX` / `rectifiedShiftY` (principal point shifts in
  // focal lengths, the x shift opposite for the second camera) and `undistortCylindrical`
  // (cylindrical instead of pinhole rectified cameras).
  //
  // Fails with std::out_of_range for fewer than two matrices and with "Stereo rectifier requires
  // non-zero translation between cameras." for coincident camera centres.
  static std::unique_ptr<StereoRectifier> create(int width, int height,
                                                 const CameraDescription& first,
                                                 const CameraDescription& second,
                                                 const Matrices& imuToCameras,
                                                 const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
