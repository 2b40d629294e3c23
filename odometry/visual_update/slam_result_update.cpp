/*
 * Feeds a finished SLAM result into the odometry filter in the way the coupling mode selects. Map
 * points either overwrite feature points of the filter state or act as known points whose image
 * positions correct the poses; alternatively the matched key frame poses are applied as a chain of
 * pose measurements. If no known point is accepted, a single key frame sets one filter pose
 * instead. Matches link key frames of the result to trail frames, and trail frame f is filter pose
 * f - 1 throughout. The work buffers are members refilled during each pass, so their contents
 * carry no meaning from one result to the next.
 */
#include <cmath>
#include <cstdio>
#include <map>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "camera/camera.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/internal/visual_update_impl.h"
#include "odometry/modules/pose_chain_sink.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "util/errors.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// The IMU pose (p, q) of a world-to-camera matrix C, for the camera's IMU-to-camera matrix E:
// [R(q)ᵀ, p; 0 1] = C⁻¹ E.
PoseMeasurement imuPoseOf(const Eigen::Matrix4d& worldToCamera, const Eigen::Matrix4d& imuToCamera,
                          int poseIndex) {
  const Eigen::Matrix4d imuToWorld = worldToCamera.inverse() * imuToCamera;
  PoseMeasurement pose;
  pose.position = imuToWorld.topRightCorner<3, 1>();
  // The block turns IMU vectors into world ones, while the filter's quaternion stands for world to
  // IMU, hence the transpose.
  pose.orientation =
      util::rotationToQuaternion(imuToWorld.topLeftCorner<3, 3>().transpose().eval());
  pose.poseIndex = poseIndex;
  return pose;
}

// World-to-camera matrix E [R(q), -R(q) p; 0 1]; the identity for a zero quaternion.
Eigen::Matrix4d worldToCameraOf(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                                const Eigen::Matrix4d& imuToCamera) {
  // isZero allows a small tolerance, so a nearly zero quaternion also takes this path.
  if (orientation.isZero()) return Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d R = util::quaternionToRotation(orientation);
  Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
  worldToImu.topLeftCorner<3, 3>() = R;
  // Sends the IMU's own position to the origin: R p - R p = 0.
  worldToImu.topRightCorner<3, 1>() = -R * position;
  return imuToCamera * worldToImu;
}

bool usesMapPoints(SlamCouplingMode mode) {
  return mode == SlamCouplingMode::PROJECTED_MAP_POINTS ||
         mode == SlamCouplingMode::MAP_POINT_OBSERVATIONS;
}

}  // namespace

void VisualUpdateImpl::applySlamResult(Ekf& filter, FrameTrail& trail,
                                       const CameraFrameList& frames,
                                       const slam::Slam::Result& result,
                                       const std::vector<SlamFrameMatch>& matches) {
  if (!result.ready) return;
  const SlamParameters& p = parameters_->slam;
  const SlamCouplingMode mode = p.slamCouplingMode;
  if (mode == SlamCouplingMode::STATE_FEATURES) {
    for (const slam::Slam::Result::MapPoint& point : result.mapPoints) {
      if (point.trackId < 0) continue;
      const int slot = trail.assignIndex(point.trackId);
      // Ends the loop instead of skipping the point, so points earlier in the result take
      // precedence for slots.
      if (slot == -1) break;
      filter.resetPoint(slot, point.position);
    }
  } else if (usesMapPoints(mode)) {
    const int applied = applyMapPoints(filter, frames, result, matches);
    util::checkConsistency(p.maxSlamMapPointUpdates >= 1, 1703);
    if (applied == 0) {
      // One pose measurement from the first match: its position, and its heading on the
      // filter's own tilt.
      const SlamFrameMatch& match = matches.at(0);
      // Needs at least one match, since at(0) throws on an empty list.
      const Eigen::Matrix4d& keyFramePose = result.keyFrames.at(match.resultIndex).cameraPose;
      const tracker::CameraFrame* frame0 = frames.at(0);
      if (frame0 != nullptr) {
        const int poseIndex = match.frameTrailIndex - 1;
        const PoseMeasurement keyFrame = imuPoseOf(keyFramePose, frame0->imuToCamera(), poseIndex);
        const Eigen::Matrix3d Rk = util::quaternionToRotation(keyFrame.orientation);
        const Eigen::Matrix3d Rf =
            util::quaternionToRotation(filter.cameraPoseOrientation(poseIndex));
        // Takes filter world coordinates through the IMU into key frame world coordinates, so it
        // is the identity when both orientations agree.
        const Eigen::Matrix3d D = Rk.transpose() * Rf;
        // The angle about z that best fits D. For a pure 30 degree turn the arguments are 0.5 +
        // 0.5 = 1 and 2 * 0.866 = 1.732, which gives back 30 degrees.
        const double theta = std::atan2(D(1, 0) - D(0, 1), D(0, 0) + D(1, 1));
        const Eigen::Matrix3d Y =
            Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // Y leaves the z axis alone, so Rf Yᵀ has the same third column as Rf: the world's
        // vertical as seen by the IMU, and with it the tilt, is unchanged. If D is a pure turn
        // about z, the result is exactly Rk.
        filter.setPose(keyFrame.position, util::rotationToQuaternion(Rf * Y.transpose()),
                       poseIndex);
      }
    }
  } else if (mode == SlamCouplingMode::POSE_CHAIN || mode == SlamCouplingMode::PAIR_POSE_CHAIN) {
    applyPoseChain(filter, frames, result, matches);
  }
  util::checkConsistency(p.maxSlamMapPointUpdates >= 1, 1704);
}

int VisualUpdateImpl::applyMapPoints(Ekf& filter, const CameraFrameList& frames,
                                     const slam::Slam::Result& result,
                                     const std::vector<SlamFrameMatch>& matches) {
  const SlamParameters& p = parameters_->slam;
  const bool projected = p.slamCouplingMode == SlamCouplingMode::PROJECTED_MAP_POINTS;
  const tracker::CameraFrame* frame0 = frames.at(0);
  if (frame0 == nullptr) return 0;
  const double f = frame0->camera->getFocalLength();
  // Measurements are in normalised image coordinates, so the pixel values are divided by the focal
  // length: with f = 500, 2 pixels become 0.004.
  const double threshold = p.slamMapPointOutlierThreshold / f;
  const double noise = p.slamMapPointUpdateNoise / f;

  // Mode 1 observes every map point in every matched frame; mode 2 only where the point has a
  // keypoint in the matched key frame.
  std::map<std::int64_t, std::size_t> matchOfKeyFrame;
  std::vector<FrameCamera> projectedObservations;
  if (projected) {
    matchResultIndices_.clear();
    for (const SlamFrameMatch& match : matches) {
      projectedObservations.push_back({match.frameTrailIndex, 0});
      matchResultIndices_.push_back(match.resultIndex);
    }
  } else {
    // If two matches name the same key frame, the later one replaces the earlier.
    for (std::size_t i = 0; i < matches.size(); ++i) matchOfKeyFrame[matches[i].resultIndex] = i;
  }
  mapPoints_ = result.mapPoints;
  // The loop stops at a maximum number of updates, so without the shuffle points at the front of
  // the result would be favoured.
  shuffleByRawDraws(mapPoints_, random_);

  int applied = 0;
  for (const slam::Slam::Result::MapPoint& point : mapPoints_) {
    if (projected) {
      observations_ = projectedObservations;
      measured_.setZero(2 * static_cast<int>(matches.size()));
      bool inFront = true;
      for (std::size_t i = 0; i < matches.size(); ++i) {
        const Eigen::Vector4d x =
            result.keyFrames.at(matchResultIndices_[i]).cameraPose * point.position.homogeneous();
        if (i == 0 && x(2) / x(3) <= 0) {
          std::fprintf(stderr, "Quorlis WARN: should not happen\n");
          inFront = false;
          break;
        }
        // Dividing by the third component cancels the homogeneous scale: (2, 1, 4, 1) and (4, 2,
        // 8, 2) both give (0.5, 0.25).
        measured_.segment<2>(2 * i) = x.head<2>() / x(2);
      }
      // At or behind the first matched key frame the point has no measurement there: skip it.
      if (!inFront) continue;
    } else {
      if (point.trackId >= 0) continue;
      observations_.clear();
      coordinates_.clear();
      for (const auto& [keyFrameIndex, keypointIndex] : point.observations) {
        const Eigen::Vector2f& normalized =
            result.keyFrames.at(keyFrameIndex).keypoints.at(keypointIndex).normalized;
        const auto match = matchOfKeyFrame.find(static_cast<std::int64_t>(keyFrameIndex));
        // A key frame without a match has no filter pose here to constrain, so its keypoint is
        // left out.
        if (match == matchOfKeyFrame.end()) continue;
        // Observation and coordinate are appended together, so observation i owns entries 2i and
        // 2i + 1 of measured_.
        observations_.push_back({matches.at(match->second).frameTrailIndex, 0});
        coordinates_.push_back(normalized.cast<double>());
      }
      measured_.resize(2 * static_cast<int>(coordinates_.size()));
      for (std::size_t i = 0; i < coordinates_.size(); ++i) {
        measured_.segment<2>(2 * i) = coordinates_[i];
      }
    }
    // Happens when none of the point's key frames is matched, or when there are no matches at all.
    if (observations_.empty()) continue;
    // Done afresh for every point, because an accepted update moves the poses that the next
    // prediction depends on.
    if (linearizeKnownPoint(filter, frames, point.position, true) != ProjectionStatus::SUCCESS) {
      continue;
    }
    // The outlier test has its own threshold, separate from the noise used in the update, and a
    // rejected point doesn't count as applied.
    if (filter.testWithIsotropicNoise(H_, predicted_, measured_, threshold, -1) !=
        UpdateTestResult::PASSED) {
      continue;
    }
    filter.updateWithIsotropicNoise(H_, predicted_, measured_, noise);
    // Compares for equality after counting, so a limit of 3 stops right after the third update. A
    // limit below 1 would never be met; the caller checks that it is at least 1.
    if (++applied == p.maxSlamMapPointUpdates) break;
  }
  return applied;
}

void VisualUpdateImpl::applyPoseChain(Ekf& filter, const CameraFrameList& frames,
                                      const slam::Slam::Result& result,
                                      const std::vector<SlamFrameMatch>& matches) {
  const SlamParameters& p = parameters_->slam;
  const bool pair = p.slamCouplingMode == SlamCouplingMode::PAIR_POSE_CHAIN;
  // Together with the checks in the loop, pair mode accepts just key frames 0 and 1 of the result,
  // in that order, as the first two matches.
  if (pair && !(p.slamPairPoseChain && result.chainFlag && !matches.empty() &&
                matches[0].resultIndex == 0)) {
    return;
  }
  std::vector<const Eigen::Matrix4d*> keyFrames;
  std::vector<int> trailIndices;
  for (const SlamFrameMatch& match : matches) {
    if (pair && keyFrames.size() == 2) break;
    if (pair && keyFrames.size() == 1 && match.resultIndex != 1) return;
    keyFrames.push_back(&result.keyFrames.at(match.resultIndex).cameraPose);
    trailIndices.push_back(match.frameTrailIndex - 1);
  }
  const int n = static_cast<int>(keyFrames.size());
  // A single pose can't form a chain.
  if (n < 2) return;
  const tracker::CameraFrame* frame0 = frames.at(0);
  if (frame0 == nullptr) return;
  const Eigen::Matrix4d E = frame0->imuToCamera();
  // Cleared after the early returns, so a result that yields no chain leaves the previous chain in
  // the buffer and the sink.
  poseChain_.clear();
  if (sink_ != nullptr) sink_->clear();

  const Eigen::Matrix4d& lastKeyFrame = *keyFrames[n - 1];
  Eigen::Matrix4d anchor = lastKeyFrame;
  // Runs backwards because the last key frame sets the anchor that the others need; the chain is
  // therefore stored in reverse match order.
  for (int i = n - 1; i >= 0; --i) {
    const int t = trailIndices[i];
    Eigen::Matrix4d C;
    PoseMeasurement pose;
    // The last entry is the filter's own pose, which makes the chain start from where the filter
    // already is.
    if (i == n - 1 && p.slamPoseChainReanchor) {
      pose.position = filter.cameraPosePosition(t);
      pose.orientation = filter.cameraPoseOrientation(t);
      pose.poseIndex = t;
      anchor = worldToCameraOf(pose.position, pose.orientation, E);
      C = anchor;
    } else {
      // Re-anchored: the key frame's pose relative to the last key frame, carried onto the
      // filter's pose of the last key frame.
      C = p.slamPoseChainReanchor ? Eigen::Matrix4d(*keyFrames[i] * lastKeyFrame.inverse() * anchor)
                                  : *keyFrames[i];
      pose = imuPoseOf(C, E, t);
    }
    // The sink gets the inverse, camera to world, in the same order as the chain.
    if (sink_ != nullptr) sink_->addChainPose(C.inverse().cast<float>());
    poseChain_.push_back(pose);
  }
  if (p.slamPoseChainAbsolute) {
    filter.updatePoses(poseChain_, p.slamPoseChainFlag, p.slamPoseChainNoise);
  } else {
    filter.updateRelativePoses(poseChain_, p.slamPoseChainFlag, p.slamPoseChainNoise);
  }
}

}  // namespace odometry
