#ifndef QUORLIS_VIO_OUTPUT_H
#define QUORLIS_VIO_OUTPUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorlis/bitmap.h"
#include "quorlis/camera.h"
#include "quorlis/types.h"

// The outputs of the engine. Lengths are in metres, times in seconds on the clock of the input
// timestamps; world vectors are in the world frame of the VIO, or East-North-Up (ENU) for the
// global pose. Outputs are handed out as shared pointers to const and never change afterwards.
//
// Do not keep the outputs: they come from a store of 100 objects (and 100 global poses) that an
// object returns to once nobody holds it, outputs still waiting for delivery included. While an
// application holds all 100, every new output is lost, and standard error says so once
// ("Quorlis ERROR: Out of output objects. Do not store VioOutput!") until an object is free again.
// Copy what you need instead: `pose`, the velocities and covariances, `poseTrail`, the results of
// getCameraPose() and `*globalPose` are plain values.
namespace quorlis {

enum class TrackingStatus : std::int32_t {
  INIT = 0,
  TRACKING = 1,
  LOST_TRACKING = 2,
};

// Which source the global pose currently rests on.
enum class GnssVioOutputStatus : std::int32_t {
  VIO = 0,
  GNSS = 1,
  VPS = 2,
};

// A camera frame with the camera's pose at the frame time.
struct Frame {
  std::int32_t index;
  CameraPose cameraPose;
  // Empty when no image is available.
  std::shared_ptr<Bitmap> image;
};

// The global (GNSS-VIO) pose of the output frame.
class GnssVioOutput {
 public:
  WgsCoordinates coordinates = {};
  // Orientation of the output frame in the ENU world.
  Quaternion orientation = {};
  Vector3d velocity = {};         // ENU, m/s
  Vector3d angularVelocity = {};  // ENU, rad/s
  Matrix3d enuPositionCovariance = {};
  Matrix3d velocityCovariance = {};
  GnssVioOutputStatus status = GnssVioOutputStatus::VIO;

  // Compass heading of the horizontal velocity in degrees: 0 north, 90 east, clockwise, in
  // [0, 360); 0 when the device hardly moves horizontally.
  virtual double getVelocityHeading() const = 0;
  // Compass heading of the device's configured forward direction; -1 when none is configured and
  // 0 when it points (nearly) straight up or down.
  virtual double getForwardHeading() const = 0;
  // Elevation of the forward direction above the horizontal plane in degrees, positive upwards;
  // -1 when none is configured.
  virtual double getForwardPitch() const = 0;
  // Rotation about the output frame's x axis that levels its y axis, in degrees in [-180, 180];
  // 0 when the x axis points straight up.
  virtual double getRoll() const = 0;
  // The pose of camera `cameraId` in the ENU frame whose origin is `enuOrigin`. An index outside
  // the cameras throws std::runtime_error.
  virtual CameraPose getEnuCameraPose(int cameraId, WgsCoordinates enuOrigin) const = 0;
  virtual ~GnssVioOutput() {}
};

// One output of the engine: the state of the output frame (the IMU unless configured otherwise).
class VioOutput {
 public:
  TrackingStatus status = TrackingStatus::INIT;
  // Output-frame-to-world pose; its time is the output time.
  Pose pose = {};
  Vector3d velocity = {};         // m/s
  Vector3d angularVelocity = {};  // rad/s, world frame
  Vector3d acceleration = {};     // m/s²
  Matrix3d positionCovariance = {};
  Matrix3d velocityCovariance = {};
  // Smoothed historical poses.
  std::vector<Pose> poseTrail;
  std::vector<FeaturePoint> featurePoints;
  // The tag given with the frame input for an output made at a frame (the frame inputs' last
  // argument), the tag given to the trigger input for an output made at a trigger; 0 otherwise.
  std::int32_t tag = 0;
  // Empty until a global pose (GNSS or other) input has been given.
  std::shared_ptr<const GnssVioOutput> globalPose;

  // The pose of camera `cameraId` (0 primary, 1 secondary) at the output time. An index outside
  // the cameras throws std::runtime_error.
  virtual CameraPose getCameraPose(int cameraId) const = 0;
  // The output as compact JSON text.
  virtual std::string asJson() const { return ""; }
  virtual ~VioOutput() {}
};

}  // namespace quorlis

#endif
