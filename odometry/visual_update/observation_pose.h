#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_OBSERVATION_POSE_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_OBSERVATION_POSE_H

// Where the cameras that observed a feature track were, according to the filter's current poses.
//
// Frame index f of the frame trail (0 = the newest frame) takes the filter pose f - 1: frame 0 the
// current IMU pose, frame f > 0 trail pose f - 1. With that pose's position p and quaternion q
// (w, x, y, z), whose rotation matrix R(q) (util::quaternionToRotation, not normalised) maps world
// into IMU coordinates, and the camera's IMU-to-camera matrix [T_R t; 0 1], a world point X lies
// at M (X - c) in the camera with M = T_R R(q) and c = p - Mᵀ t.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace tracker {
class CameraFrame;
}

namespace odometry {

class Ekf;

// One observation of a track: a frame of the frame trail and a camera of that frame.
struct FrameCamera {
  int frameIndex = 0;
  std::int64_t cameraIndex = 0;
};

// The camera pose of one observation, with what the track triangulation and the measurement model
// need to differentiate through it.
struct ObservationPose {
  // Camera centre c in the world.
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  // World-to-camera rotation M.
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  // ∂M/∂q_k for the filter quaternion's components w, x, y, z.
  std::array<Eigen::Matrix3d, 4> rotationDerivatives = {
      Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(), Eigen::Matrix3d::Zero(),
      Eigen::Matrix3d::Zero()};
  // t of the imu-to-camera transform; ∂c/∂q_k = -(∂M/∂q_k)ᵀ t, ∂c/∂p = I.
  Eigen::Vector3d imuToCameraTranslation = Eigen::Vector3d::Zero();
  // The observation's frame carries a stereo triangulation (copied from the frame trail); the
  // three fields below mean something only then.
  bool stereo = false;
  // The stereo point in inverse-depth form, in the first camera of the pair.
  Eigen::Vector3d stereoPoint = Eigen::Vector3d::Zero();
  // Its derivative with respect to the pair's normalised coordinates (first x, y, second x, y).
  Eigen::Matrix<double, 3, 4> stereoJacobian = Eigen::Matrix<double, 3, 4>::Zero();
  // stereoJacobian stereoJacobianᵀ.
  Eigen::Matrix3d stereoCovariance = Eigen::Matrix3d::Zero();
};

// The camera frames of the current frame set, indexed by camera index; entries may be null.
using CameraFrameList = std::vector<tracker::CameraFrame*>;

// Clears `poses` (keeping its capacity) and appends one pose per observation, in order, with the
// rotation derivatives and `stereo` false. A camera index beyond `cameraFrames` throws
// std::out_of_range; a null camera frame is an internal consistency failure. The filter must
// hold the poses the frame indices name (std::out_of_range otherwise).
void collectTrackRays(const Ekf& filter, const CameraFrameList& cameraFrames,
                      const std::vector<FrameCamera>& observations,
                      std::vector<ObservationPose>& poses);

// Centre c and rotation M of one observation, without derivatives; failures as collectTrackRays.
void observationCameraPose(const Ekf& filter, const CameraFrameList& cameraFrames, int frameIndex,
                           std::int64_t cameraIndex, Eigen::Vector3d& centre,
                           Eigen::Matrix3d& rotation);

}  // namespace odometry

#endif
