#ifndef QUORLIS_API_CALIBRATION_VIEW_H
#define QUORLIS_API_CALIBRATION_VIEW_H

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "camera/camera.h"
#include "parameters/camera_calibration.h"
#include "parameters/parameters.h"
#include "tracker/frames/frame_set_config.h"

namespace api {

using RollingShutter = tracker::RollingShutter;

// The API's picture of the cameras after its own adjustments to the calibration: which camera each
// frame index of an input call means (`frameToCameraInd`), the intrinsics scaled to the resolution
// frames really arrive in, the IMU-to-camera matrices turned for cameras whose images arrive
// rotated (`cameraRotations`), the rolling-shutter data and the frame width each camera's frames
// must have. Immutable once built; the queries may run concurrently.
class Calibration {
 public:
  // The IMU-to-camera matrix of the camera of frame `frameIndex`; throws for a frame index beyond
  // the mapping.
  virtual Eigen::Matrix4d getExtrinsics(std::size_t frameIndex) const = 0;
  // The adjusted calibration of the camera of frame `frameIndex`; throws as getExtrinsics.
  virtual CameraCalibration getCamera(std::size_t frameIndex) const = 0;
  // Throws when a frame of the camera of `frameIndex` arrives with another width than the scaled
  // calibration expects; unknown frames and cameras without an image size pass. The height is
  // only reported.
  virtual void checkFrameResolution(std::size_t frameIndex, int width, int height) const = 0;
  // Indexed by camera.
  virtual const tracker::Matrix4dList& getAllExtrinsics() const = 0;
  virtual const std::vector<RollingShutter>& getRollingShutters() const = 0;
  // Indexed by frame: the camera of each frame index.
  virtual const std::vector<std::size_t>& getFrameToCameraIndices() const = 0;
  virtual ~Calibration() {}
};

// Builds the view of `cameras`, whose frames arrive scaled by `scaleFactors` (one per camera; 1 at
// the calibrated size), and writes two derived values into `parameters`: `imuToCamera` (camera 0's
// calibrated matrix, with `copyFirstCameraImuToCamera`) and `cameraTimeShiftSeconds` (the mean of
// the cameras' time shifts, unless a non-zero value is configured).
//
// Throws std::runtime_error for a `frameToCameraInd` entry that names no camera, a scale factor of
// 0 or less, a focal length or principal point that is not positive, and a camera whose model
// cannot be built from its scaled calibration ("Camera <k> cannot be built from calibration.json:
// <the model's reason>"); std::out_of_range for fewer scale factors than cameras.
std::unique_ptr<Calibration> createCalibration(const CameraCalibrations& cameras,
                                               const std::vector<double>& scaleFactors,
                                               odometry::Parameters& parameters);

}  // namespace api

#endif
