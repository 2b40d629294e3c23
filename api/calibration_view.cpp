/*
 * Prepares the camera calibration once, at construction, and afterwards only answers lookups. The
 * constructor resolves the frame-to-camera mapping, then takes a copy of each camera through
 * rotation, scaling and a trial build of its model before storing the results in vectors that run
 * in parallel by camera. Lookups by frame go through the mapping first and then into those
 * vectors. Along the way two derived values are written back into the caller's parameters, so code
 * that reads them has to run after `createCalibration`.
 */
#include "api/calibration_view.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "util/errors.h"

namespace api {
namespace {

// The image rotation codes of `cameraRotations`: the camera's image arrives turned by a quarter,
// a half or three quarters; a first entry of -1 switches rotations off.
enum class ImageRotation : int {
  DISABLED = -1,
  QUARTER = 1,
  HALF = 2,
  THREE_QUARTERS = 3,
};

// The turn of the camera's x-y plane that the rotation code stands for.
Eigen::Matrix4d rotationOfCode(int code) {
  // Only the x-y block changes; the z axis and the translation column stay those of the identity.
  // A quarter turn sends the x axis (1, 0) to (0, 1), and three quarters is its inverse. Codes
  // without a case, 0 among them, give the identity.
  Eigen::Matrix4d rz = Eigen::Matrix4d::Identity();
  switch (static_cast<ImageRotation>(code)) {
    case ImageRotation::QUARTER:
      rz.topLeftCorner<2, 2>() << 0, -1, 1, 0;
      break;
    case ImageRotation::HALF:
      rz.topLeftCorner<2, 2>() << -1, 0, 0, -1;
      break;
    case ImageRotation::THREE_QUARTERS:
      rz.topLeftCorner<2, 2>() << 0, 1, -1, 0;
      break;
    default:
      break;
  }
  return rz;
}

// Entries may repeat or reorder cameras: {1, 0} swaps two cameras, while {0} with two cameras
// gives {0, 1}. An empty list gives an empty mapping, with which frame lookups throw.
std::vector<std::size_t> frameToCameraIndices(const std::vector<std::int32_t>& configured,
                                              std::size_t cameraCount) {
  std::vector<std::size_t> indices;
  // A single 0 means every camera in order.
  if (configured.size() == 1 && configured[0] == 0) {
    for (std::size_t k = 0; k < cameraCount; ++k) indices.push_back(k);
    return indices;
  }
  for (const std::int32_t index : configured) {
    if (index < 0 || static_cast<std::size_t>(index) >= cameraCount) {
      util::fail("Invalid index %d in `frameToCameraInd`. Calibration has %zu cameras.", index,
                 cameraCount);
    }
    indices.push_back(index);
  }
  return indices;
}

// Checks one intrinsic value and scales it.
void scaleIntrinsic(std::size_t camera, const char* name, double& value, double scale) {
  // The negated test refuses NaN along with 0 and negative values. It runs before the scaling, so
  // the message shows the calibrated value.
  if (!(value > 0)) {
    util::fail("Camera %ld has invalid %s (%f)", static_cast<long>(camera), name, value);
  }
  value *= scale;
}

// Builds the camera model of the scaled calibration once, so that one the model refuses (a
// coefficient count it does not take) fails here rather than at the first frame.
void checkCameraModel(std::size_t camera, const CameraCalibration& calibration, double scale) {
  try {
    // The model is thrown away; only its success matters. The focal lengths and principal point
    // arrive here already scaled, but the image size does not, so it is scaled in the call.
    tracker::createCamera(calibration,
                          static_cast<int>(std::lround(scale * calibration.imageWidth)),
                          static_cast<int>(std::lround(scale * calibration.imageHeight)));
  } catch (const std::runtime_error& error) {
    const std::string prefix = "Quorlis error: ";
    std::string reason = error.what();
    // Drops the prefix of the caught message, since `util::fail` puts its own in front of the new
    // one.
    if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    util::fail("Camera %ld cannot be built from calibration.json: %s", static_cast<long>(camera),
               reason.c_str());
  }
}

class CalibrationImpl : public Calibration {
 public:
  // The mapping is resolved before the body runs, so a bad index throws before anything is written
  // to `parameters`.
  CalibrationImpl(const CameraCalibrations& cameras, const std::vector<double>& scaleFactors,
                  odometry::Parameters& parameters)
      : frameToCamera_(frameToCameraIndices(parameters.odometry.frameToCameraInd, cameras.size())) {
    const std::vector<std::int32_t>& rotations = parameters.tracker.cameraRotations;
    const bool rotationsEnabled =
        !rotations.empty() && rotations[0] != static_cast<int>(ImageRotation::DISABLED);
    double timeShiftSum = 0;
    for (std::size_t k = 0; k < cameras.size(); ++k) {
      // A copy, so turning and scaling leave the caller's calibration untouched.
      CameraCalibration c = cameras[k];
      timeShiftSum += c.imuToCameraShiftSeconds;
      if (parameters.odometry.copyFirstCameraImuToCamera && k == 0) {
        // Taken before the rotation below is applied, so the parameters receive the matrix as
        // calibrated, while `extrinsics_` holds the turned one.
        Eigen::Map<Eigen::Matrix4d>(parameters.imuToCamera.data()) = c.imuToCamera;
      }
      // `at` throws when there are fewer scale factors than cameras.
      const double scale = scaleFactors.at(k);
      // A scale of 0 would zero the intrinsics, a negative one flip them.
      if (!(scale > 0)) {
        util::fail("Camera %ld has invalid scale factor (%f)", static_cast<long>(k), scale);
      }
      // A rotation list shorter than the camera list leaves the remaining cameras unturned.
      const bool rotated = rotationsEnabled && rotations.size() > k;
      const int code = rotated ? rotations[k] : 0;
      // Multiplying from the left turns the camera side of the transform, including its
      // translation.
      if (rotated) c.imuToCamera = rotationOfCode(code) * c.imuToCamera;
      // Quarter turns swap the image axes; codes without a turn change nothing.
      const bool quarterTurn = rotated && (code == static_cast<int>(ImageRotation::QUARTER) ||
                                           code == static_cast<int>(ImageRotation::THREE_QUARTERS));
      // For a 640x480 calibration at scale 0.5, frames must be 320 wide, or 240 after a quarter
      // turn.
      const int calibratedWidth = quarterTurn ? c.imageHeight : c.imageWidth;
      expectedWidths_.push_back(static_cast<int>(std::lround(scale * calibratedWidth)));
      scaleIntrinsic(k, "focalLengthX", c.focalLengthX, scale);
      scaleIntrinsic(k, "focalLengthY", c.focalLengthY, scale);
      scaleIntrinsic(k, "principalPointX", c.principalPointX, scale);
      scaleIntrinsic(k, "principalPointY", c.principalPointY, scale);
      checkCameraModel(k, c, scale);
      extrinsics_.push_back(c.imuToCamera);
      rollingShutters_.push_back({c.shutterRollTimeSeconds, c.rollingShutterLeftToRight});
      cameras_.push_back(c);
    }
    // A configured non-zero shift wins.
    if (timeShiftSum != 0 && parameters.odometry.cameraTimeShiftSeconds == 0) {
      parameters.odometry.cameraTimeShiftSeconds = timeShiftSum / cameras.size();
    }
  }

  Eigen::Matrix4d getExtrinsics(std::size_t frameIndex) const override {
    if (frameIndex >= frameToCamera_.size()) {
      util::fail("Cannot get extrinsics for frame %zu / %zu.", frameIndex, frameToCamera_.size());
    }
    // Needs no second range check: the mapping was checked against the camera count, and the
    // constructor adds one matrix per camera.
    return extrinsics_[frameToCamera_[frameIndex]];
  }

  CameraCalibration getCamera(std::size_t frameIndex) const override {
    if (frameIndex >= frameToCamera_.size()) {
      util::fail("Cannot get camera for frame %zu / %zu.", frameIndex, frameToCamera_.size());
    }
    return cameras_[frameToCamera_[frameIndex]];
  }

  void checkFrameResolution(std::size_t frameIndex, int width, int height) const override {
    // Unlike the getters, an unknown frame index passes silently here.
    if (frameIndex >= frameToCamera_.size()) return;
    const std::size_t camera = frameToCamera_[frameIndex];
    if (camera >= expectedWidths_.size()) return;
    const int expected = expectedWidths_[camera];
    // A negative expected width switches the comparison off for that camera.
    if (width == expected || expected < 0) return;
    util::fail(
        "Camera #%d frame resolution %dx%d does not match scaled calibration.json inputWidth: %d.",
        static_cast<int>(camera), width, height, expected);
  }

  // The references returned here and below point into this object and are valid only as long as it
  // lives.
  const tracker::Matrix4dList& getAllExtrinsics() const override { return extrinsics_; }
  const std::vector<RollingShutter>& getRollingShutters() const override {
    return rollingShutters_;
  }
  const std::vector<std::size_t>& getFrameToCameraIndices() const override {
    return frameToCamera_;
  }

 private:
  tracker::Matrix4dList extrinsics_;
  std::vector<RollingShutter> rollingShutters_;
  CameraCalibrations cameras_;
  // Indexed by frame, whereas the other vectors are indexed by camera and filled in step by the
  // constructor.
  std::vector<std::size_t> frameToCamera_;
  std::vector<int> expectedWidths_;
};

}  // namespace

std::unique_ptr<Calibration> createCalibration(const CameraCalibrations& cameras,
                                               const std::vector<double>& scaleFactors,
                                               odometry::Parameters& parameters) {
  // A camera refused during construction means no view is returned, though `imuToCamera` may
  // already have been written by then.
  return std::make_unique<CalibrationImpl>(cameras, scaleFactors, parameters);
}

}  // namespace api
