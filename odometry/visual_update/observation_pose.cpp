/*
 * Turns an observation of a track (trail frame and camera) into a world camera pose by chaining
 * the filter's IMU pose with that camera's IMU-to-camera matrix. Both public functions use the
 * same formulas and the same checked frame lookup: one fills a list that includes quaternion
 * derivatives, the other returns a single centre and rotation. Nothing is kept between calls.
 */
#include "odometry/visual_update/observation_pose.h"

#include "odometry/ekf/ekf.h"
#include "tracker/frames/camera_frame.h"
#include "util/errors.h"
#include "util/rotation.h"

namespace odometry {
namespace {

const tracker::CameraFrame& cameraFrameAt(const CameraFrameList& cameraFrames,
                                          std::int64_t cameraIndex) {
  // A negative index becomes a huge unsigned value in the cast, so at() throws for it as for one
  // past the end.
  const tracker::CameraFrame* frame = cameraFrames.at(static_cast<std::size_t>(cameraIndex));
  util::checkConsistency(frame != nullptr, 1601);
  return *frame;
}

}  // namespace

void collectTrackRays(const Ekf& filter, const CameraFrameList& cameraFrames,
                      const std::vector<FrameCamera>& observations,
                      std::vector<ObservationPose>& poses) {
  poses.clear();
  Eigen::Matrix3d imuRotation;
  std::array<Eigen::Matrix3d, 4> imuRotationDerivatives;
  for (const FrameCamera& observation : observations) {
    const Eigen::Matrix4d imuToCamera =
        cameraFrameAt(cameraFrames, observation.cameraIndex).imuToCamera();
    const int poseIndex = observation.frameIndex - 1;
    const Eigen::Vector3d position = filter.cameraPosePosition(poseIndex);
    util::rotationMatrixAndDerivatives(filter.cameraPoseOrientation(poseIndex), imuRotation,
                                       imuRotationDerivatives);

    // Appended after the lookups above, so one that throws leaves no half-filled entry.
    ObservationPose& pose = poses.emplace_back();
    const Eigen::Matrix3d cameraRotation = imuToCamera.topLeftCorner<3, 3>();
    pose.imuToCameraTranslation = imuToCamera.block<3, 1>(0, 3);
    pose.rotation.noalias() = cameraRotation * imuRotation;
    for (int k = 0; k < 4; ++k) {
      pose.rotationDerivatives[k].noalias() = cameraRotation * imuRotationDerivatives[k];
    }
    // The IMU origin p lies at t in the camera, so M (p - c) = t. With M the identity, p = (1, 2,
    // 3) and t = (0.1, 0, 0), c is (0.9, 2, 3).
    pose.centre = position - pose.rotation.transpose() * pose.imuToCameraTranslation;
  }
}

void observationCameraPose(const Ekf& filter, const CameraFrameList& cameraFrames, int frameIndex,
                           std::int64_t cameraIndex, Eigen::Vector3d& centre,
                           Eigen::Matrix3d& rotation) {
  const Eigen::Matrix4d imuToCamera = cameraFrameAt(cameraFrames, cameraIndex).imuToCamera();
  const int poseIndex = frameIndex - 1;
  rotation = imuToCamera.topLeftCorner<3, 3>() *
             util::quaternionToRotation(filter.cameraPoseOrientation(poseIndex));
  // Reads the rotation just written, so the two assignments must stay in this order.
  centre =
      filter.cameraPosePosition(poseIndex) - rotation.transpose() * imuToCamera.block<3, 1>(0, 3);
}

}  // namespace odometry
