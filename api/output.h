#ifndef QUORLIS_API_OUTPUT_H
#define QUORLIS_API_OUTPUT_H

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "api/internal_api.h"
#include "camera/camera.h"
#include "quorlis/vio_output.h"

namespace api {

using CameraList = std::vector<std::shared_ptr<const quorlis::Camera>>;

// The output the engine produces. Items come from a pool zero-filled (status INIT, every number
// and quaternion component 0, everything empty), are filled once by the output conversion,
// published as pointers to const and never changed afterwards; a reused item keeps its previous
// contents until it is overwritten.
class InternalAPI::Output : public quorlis::VioOutput {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // Per camera index: the rigid transform from that camera's frame to the output frame
  // (column-major, like every 4x4 matrix of the parameter record) and the camera model.
  tracker::Matrix4dList cameraToOutput;
  CameraList cameras;
  // Text of a JSON object whose members asJson() adds to the standard ones; empty for none.
  std::string extendedJson;

  quorlis::CameraPose getCameraPose(int cameraId) const override;
  // The standard members replace extended members of the same name; keys come out sorted.
  // Throws for a status outside the enumerations, and passes on the JSON library's errors for an
  // `extendedJson` that is not the text of an object.
  std::string asJson() const override;
};

// The global pose the engine produces; pooled like the output it belongs to. It carries its own
// copies of the output's per-camera transforms and models, so its camera poses stay available
// after the output has been released and cannot change while a reused output is refilled.
class GnssVioOutputImpl : public quorlis::GnssVioOutput {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // Copies of the output's lists of the same names.
  tracker::Matrix4dList cameraToOutput;
  CameraList cameras;

  // The odometry's orientation of the device (w, x, y, z): its rotation matrix maps world
  // directions into device coordinates.
  Eigen::Vector4d worldToDeviceOrientation = Eigen::Vector4d::Zero();
  // The device's forward direction in device coordinates; all zero when not configured.
  quorlis::Vector3d forwardDirection = {};
  double outputTime = 0;

  double getVelocityHeading() const override;
  double getForwardHeading() const override;
  double getForwardPitch() const override;
  double getRoll() const override;
  quorlis::CameraPose getEnuCameraPose(int cameraId,
                                       quorlis::WgsCoordinates enuOrigin) const override;
};

// The pose of a camera rigidly attached to the output frame: pose = outputPose · cameraToOutput
// (time unchanged), velocity = v + ω × (c − p) with c the camera and p the output-frame position.
// The model is shared into the result.
quorlis::CameraPose makeCameraPose(const quorlis::Pose& outputPose,
                                   const quorlis::Vector3d& velocity,
                                   const quorlis::Vector3d& angularVelocity,
                                   const Eigen::Matrix4d& cameraToOutput,
                                   const std::shared_ptr<const quorlis::Camera>& camera);

// makeCameraPose with entry `cameraId` of both lists. An index outside either list (a negative one
// included) throws std::runtime_error "Quorlis error: Got camera index ...".
quorlis::CameraPose makeCameraPose(const quorlis::Pose& outputPose,
                                   const quorlis::Vector3d& velocity,
                                   const quorlis::Vector3d& angularVelocity,
                                   const tracker::Matrix4dList& cameraToOutput,
                                   const CameraList& cameras, int cameraId);

}  // namespace api

#endif
