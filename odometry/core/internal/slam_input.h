#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_SLAM_INPUT_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_SLAM_INPUT_H

// How the SLAM bridge fills a request: the candidate part when a frame becomes a candidate (its
// tracks with depths, the camera motion, the candidate's priority) and the trail part when the
// picked frame is submitted (the filter's recent camera poses with their uncertainty).

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/slam.h"

namespace tracker {
class Camera;
class CameraFrame;
class FrameSet;
}  // namespace tracker

namespace odometry {

class CoordinateTransformer;
class Ekf;
class FrameTrail;
class PoseTrail;
struct Parameters;
struct TrackingResult;

// What a candidate is filled from. The pose trail's observation poses must be up to date.
struct CandidateSource {
  const std::shared_ptr<tracker::FrameSet>* frameSet = nullptr;
  const TrackingResult* tracking = nullptr;
  const std::vector<tracker::CameraFrame*>* cameras = nullptr;
  const Ekf* filter = nullptr;
  const PoseTrail* poseTrail = nullptr;
  Eigen::Vector3d gyroscope = Eigen::Vector3d::Zero();
  int frameNumber = -1;
  // The candidate window of this frame.
  unsigned windowSize = 1;
};

// A frame's priority when no track predicts its motion in the image.
constexpr float kPriorityWithoutTracks = -1000000.0f;

// Fills the candidate part of a reused request (its lists keep their capacity): frame set,
// tracks and their descriptors, frame number, camera motion, track depths (-1 without a world
// position); the trail poses are emptied and the global pose match invalidated. Returns the
// candidate's priority: 0 for a window of one, else -50 times the mean predicted image motion of
// the tracks with a depth (normalised units per second), kPriorityWithoutTracks without any.
float fillCandidate(slam::Slam::Input& input, const CandidateSource& source,
                    const Parameters& parameters);

// -50 times the mean length of the image motion (x, y of the normalised coordinates, per second)
// that the request's camera motion predicts for its tracks with a depth, through `camera`;
// kPriorityWithoutTracks when no track has a depth, a ray and a point in front of the camera.
float candidatePriority(const slam::Slam::Input& input, const tracker::Camera& camera);

// The first camera's velocities in its own coordinates at the filter's current state, from the
// gyroscope sample (rad/s, IMU frame) and the filter's bias, velocity and pose.
slam::Slam::CameraMotion cameraMotion(const Ekf& filter, const Eigen::Vector3d& gyroscope,
                                      const Eigen::Matrix4d& imuToCamera);

// The filter's camera poses of the frame trail, newest first, as trail poses of `input` (emptied
// first): the current pose for the current frame, then the trail frames up to the oldest but one,
// without the frames newer than the request's frame when frames are delayed. Each carries the
// covariance of its pose given the next older one (in physical units, rotated into the camera of
// `imuToCamera`); the oldest pose sent carries zeros. Poses are converted with the transformer's
// camera transform, which must be set ("x:1961").
void fillTrailPoses(slam::Slam::Input& input, int currentFrameNumber, const Ekf& filter,
                    const FrameTrail& frameTrail, const CoordinateTransformer& transformer,
                    const Eigen::Matrix4d& imuToCamera, const Parameters& parameters);

// World-to-camera matrix T [R(q), -R(q) p; 0 1] of the IMU pose (p, q).
Eigen::Matrix4d worldToCamera(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                              const Eigen::Matrix4d& imuToCamera);

}  // namespace odometry

#endif
