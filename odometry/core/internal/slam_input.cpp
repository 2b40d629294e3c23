/*
 * Turns the filter's state and a frame's tracks into the request handed to SLAM, in two passes
 * over the same Input. fillCandidate resets the reused request, derives the camera motion, gives
 * the request's own track copies their depths and then scores them, since candidatePriority reads
 * both. fillTrailPoses later adds the pose history and, with delayed frames, compares it against
 * the frame number the first pass stored. The camera motion and the trail poses both go through
 * worldToCamera, so they share one pose convention.
 */
#include "odometry/core/internal/slam_input.h"

#include <cmath>

#include <Eigen/Dense>

#include "odometry/core/coordinate_transformer.h"
#include "odometry/ekf/ekf.h"
#include "odometry/ekf/ekf_state_layout.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/modules/pose_trail.h"
#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// Tracks closer than this (m) or with a ray point this close to the image plane predict no motion.
constexpr double kMinTrackDepth = 2e-6;
constexpr double kMinPointDepth = 1e-6;
constexpr float kPriorityScale = -50.0f;
// Trail poses stand for (position 3, quaternion 4) in the filter state.
constexpr int kPoseBlock = 7;
constexpr int kQuaternionOffset = 3;

// Covariance of trail pose a given trail pose b, in physical units: the filter keeps its
// covariances scaled by noiseScale², and SLAM turns these into square-root information.
Eigen::Matrix<double, kPoseBlock, kPoseBlock> conditionalCovariance(const Ekf& filter, int a, int b,
                                                                    double noiseScale) {
  // Each 7x7 block starts at a position index, so the state must keep a pose's quaternion directly
  // behind its position.
  const Eigen::MatrixXd& sigma = filter.covarianceRef();
  const EkfStateLayout& layout = filter.layoutRef();
  const int ia = layout.positionIndex(a);
  const int ib = layout.positionIndex(b);
  using Block = Eigen::Matrix<double, kPoseBlock, kPoseBlock>;
  const Block aa = sigma.block<kPoseBlock, kPoseBlock>(ia, ia);
  const Block ab = sigma.block<kPoseBlock, kPoseBlock>(ia, ib);
  const Block ba = sigma.block<kPoseBlock, kPoseBlock>(ib, ia);
  const Block bb = sigma.block<kPoseBlock, kPoseBlock>(ib, ib);
  // Schur complement: what remains uncertain in a once b is known. In one dimension, aa = 4, ab =
  // ba = 2 and bb = 4 give 4 - 2 * 2 / 4 = 3. The block bb must be invertible.
  const Block conditional = aa - ab * bb.partialPivLu().solve(ba);
  return conditional / (noiseScale * noiseScale);
}

}  // namespace

float candidatePriority(const slam::Slam::Input& input, const tracker::Camera& camera) {
  const Eigen::Vector3d& w = input.cameraMotion.angularVelocity;
  const Eigen::Vector3d& v = input.cameraMotion.linearVelocity;
  float sum = 0.0f;
  int count = 0;
  for (const tracker::Feature& track : input.tracks) {
    // Also drops the tracks that fillCandidate marked with depth -1.
    if (static_cast<double>(track.depth) < kMinTrackDepth) continue;
    Eigen::Vector3d ray;
    const Eigen::Vector2d pixel(track.pixel[0].x, track.pixel[0].y);
    if (!camera.pixelToRay(pixel, ray)) continue;
    const Eigen::Vector3d point = static_cast<double>(track.depth) * ray;
    if (point.z() < kMinPointDepth) continue;
    // A static point moves in the camera's frame with -v - w x p. Only x and y over depth are
    // kept; the change of z is left out. With v = (1, 0, 0), no turn and a point at (0, 0, 2), the
    // flow is (-0.5, 0), which alone gives a priority of -25.
    const Eigen::Vector3d turn = w.cross(point);
    const Eigen::Vector2d flow = Eigen::Vector2d(-v.x() - turn.x(), -v.y() - turn.y()) / point.z();
    sum += static_cast<float>(flow.norm());
    ++count;
  }
  // Without this return the mean would divide by zero.
  if (count == 0) return kPriorityWithoutTracks;
  return kPriorityScale * sum / static_cast<float>(count);
}

Eigen::Matrix4d worldToCamera(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                              const Eigen::Matrix4d& imuToCamera) {
  return imuToCamera * rigidInverse(devicePoseMatrix(position, orientation));
}

slam::Slam::CameraMotion cameraMotion(const Ekf& filter, const Eigen::Vector3d& gyroscope,
                                      const Eigen::Matrix4d& imuToCamera) {
  const Eigen::Matrix3d R = util::quaternionToRotation(filter.orientation());
  // R maps world to IMU, so its transpose brings the bias-corrected rate into world axes, where
  // the filter's velocity is added below.
  const Eigen::Vector3d angular = R.transpose() * (gyroscope - filter.gyroscopeBias());
  const Eigen::Matrix3d Rc = imuToCamera.topLeftCorner<3, 3>();
  // The camera centre c satisfies Rc * c + t = 0, hence c = -Rc^T * t.
  const Eigen::Vector3d centreInImu = -Rc.transpose() * imuToCamera.topRightCorner<3, 1>();
  // The camera sits off the IMU's origin, so turning adds the lever-arm term w x r to its
  // velocity.
  const Eigen::Vector3d linear = filter.velocity() + angular.cross(R.transpose() * centreInImu);
  const Eigen::Matrix3d cameraToWorld =
      rigidInverse(worldToCamera(filter.position(), filter.orientation(), imuToCamera))
          .topLeftCorner<3, 3>();
  slam::Slam::CameraMotion motion;
  motion.angularVelocity = cameraToWorld.transpose() * angular;
  motion.linearVelocity = cameraToWorld.transpose() * linear;
  return motion;
}

float fillCandidate(slam::Slam::Input& input, const CandidateSource& source,
                    const Parameters& parameters) {
  const tracker::FrameSet& frameSet = **source.frameSet;
  input.trailPoses.clear();
  input.tracks = source.tracking->tracks;
  input.descriptors = source.tracking->descriptors;
  input.frameSet = *source.frameSet;
  input.holdTracking = false;
  input.globalPoseMatch.valid = false;
  input.globalPoseMatch.hasOrientation = false;
  input.frameNumber = source.frameNumber;

  const tracker::CameraFrame& first = *frameSet.frames.at(0);
  // Must be set before candidatePriority runs at the end, which reads it from the request.
  input.cameraMotion = cameraMotion(*source.filter, source.gyroscope, first.imuToCamera());

  const std::vector<tracker::CameraFrame*>& cameras = *source.cameras;
  for (tracker::Feature& track : input.tracks) {
    Eigen::Vector3d point;
    const tracker::CameraFrame* camera = cameras.at(static_cast<std::size_t>(track.cameraIndex[0]));
    if (camera == nullptr ||
        !featurePositionFor(*source.poseTrail, track.id, false, parameters, point)) {
      // The negative depth marks the track as having no position; the track stays in the list, so
      // the request keeps the tracking result's order.
      track.depth = -1.0f;
      continue;
    }
    const Eigen::Matrix4d cameraToWorld = source.poseTrail->latestPose(camera->imuToCamera());
    // The depth is the distance from the camera centre to the point, not its z coordinate;
    // candidatePriority accordingly multiplies it with the pixel's ray.
    track.depth = static_cast<float>((point - cameraToWorld.topRightCorner<3, 1>()).norm());
  }

  // Comes after the depths are filled, so that a request without competitors is still complete.
  if (source.windowSize < 2) return 0.0f;
  return candidatePriority(input, *first.camera);
}

void fillTrailPoses(slam::Slam::Input& input, int currentFrameNumber, const Ekf& filter,
                    const FrameTrail& frameTrail, const CoordinateTransformer& transformer,
                    const Eigen::Matrix4d& imuToCamera, const Parameters& parameters) {
  input.trailPoses.clear();
  const int frames = static_cast<int>(frameTrail.frameCount());
  const bool delayed = parameters.slam.delayFrames > 0;
  const Eigen::Matrix3d Rc = imuToCamera.topLeftCorner<3, 3>();
  // With 4 trail frames, i runs over 0, 1 and 2: poses 0 and 1 get covariances given poses 1 and
  // 2, and pose 2 goes without. Fewer than two frames give no poses.
  for (int i = 0; i + 1 < frames; ++i) {
    const int j = i + 1;
    if (delayed && frameTrail.frameId(j) > input.frameNumber) continue;
    slam::Slam::TrailPose pose;
    if (j < frames - 1) {
      const Eigen::Matrix<double, kPoseBlock, kPoseBlock> c =
          conditionalCovariance(filter, i, j, parameters.odometry.noiseScale);
      // Reduces the 4x4 quaternion block to one number, its Frobenius norm, applied equally to the
      // three axes.
      const double spread = c.block<4, 4>(kQuaternionOffset, kQuaternionOffset).norm();
      pose.orientationSpread = spread * Eigen::Matrix3d::Identity();
      // The rotation comes from the older pose j, the one the covariance is conditioned on, not
      // from pose i.
      const Eigen::Matrix3d M = Rc * util::quaternionToRotation(filter.cameraPoseOrientation(j));
      pose.positionCovariance = M * c.topLeftCorner<3, 3>() * M.transpose();
    }
    // Index -1 reads the filter's current pose instead of a stored trail pose.
    const int filterPose = i == 0 ? -1 : i;
    pose.time = filter.cameraPoseTime(filterPose);
    pose.frameNumber = i == 0 ? currentFrameNumber : frameTrail.frameId(i + 1);
    util::checkConsistency(transformer.cameraTransformSet, 1961);
    pose.cameraPose =
        worldToCamera(filter.cameraPosePosition(filterPose),
                      filter.cameraPoseOrientation(filterPose), transformer.cameraTransform);
    input.trailPoses.push_back(pose);
  }
}

}  // namespace odometry
