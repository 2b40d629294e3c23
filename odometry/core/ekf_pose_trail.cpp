/*
 * Answers pose-trail queries by reading the filter and the frame trail on demand, so poses and
 * frame times are not cached here. The exception is the per-camera table of observation poses,
 * which updateObservationPoses fills and featurePosition uses to bring a camera-frame point into
 * the world. That table must therefore be rebuilt after the frame trail or the camera poses change
 * and before feature positions are asked for.
 */
#include "odometry/core/ekf_pose_trail.h"

#include <cmath>
#include <cstddef>
#include <vector>

#include <Eigen/Dense>

#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/track_triangulator.h"
#include "util/errors.h"

namespace odometry {
namespace {

class EkfPoseTrailImpl : public EkfPoseTrail {
 public:
  EkfPoseTrailImpl(const Ekf& filter, const FrameTrail& frameTrail)
      : filter_(filter), frameTrail_(frameTrail) {}

  bool isValid() const override { return true; }

  Eigen::Vector3d velocity() const override { return filter_.velocity(); }

  // Frame 0 is the current frame and is not counted: five trail frames give 4, with valid past
  // indices 0 to 3.
  int count() const override { return static_cast<int>(frameTrail_.frameCount()) - 1; }

  Eigen::Vector3d position(int i) const override {
    return i < 0 ? filter_.position() : filter_.cameraPosePosition(i);
  }

  Eigen::Vector4d orientation(int i) const override {
    return i < 0 ? filter_.orientation() : filter_.cameraPoseOrientation(i);
  }

  double time(int i) const override { return filter_.cameraPoseTime(i); }

  double timestamp(int i) const override { return frameTrail_.frameTimestamp(i + 1); }

  int frameId(int i) const override { return frameTrail_.frameId(i + 1); }

  // The result may be -1, meaning the current frame, so callers must test the optional and not the
  // sign. A maxDifference of zero or less turns the time limit off.
  std::optional<int> nearestIndex(double t, double maxDifference) const override {
    const std::optional<int> frame = frameTrail_.frameIndexAtTime(t);
    if (!frame) return std::nullopt;
    const int i = *frame - 1;
    if (maxDifference > 0.0 && std::abs(t - time(i)) > maxDifference) return std::nullopt;
    return i;
  }

  bool featurePosition(int trackId, bool allowTriangulation, Eigen::Vector3d& out,
                       double minNewDistance, double minDistance,
                       double maxDistance) const override {
    std::size_t frame = 0;
    int camera = 0;
    Eigen::Vector3d point;
    if (!frameTrail_.findObservationFrom(trackId, frame, camera, point, 0)) {
      // Without a stored point, the track's newest and oldest views are intersected instead, which
      // needs the caller's consent.
      if (!allowTriangulation) return false;
      std::size_t oldest = 0;
      Eigen::Vector2d a;
      Eigen::Vector2d b;
      if (!frameTrail_.findObservation(trackId, frame, oldest, camera, a, b)) return false;
      const std::vector<ObservationPose>& poses =
          observationPoses_.at(static_cast<std::size_t>(camera));
      const ObservationPose& newest = poses.at(frame);
      const ObservationPose& older = poses.at(oldest);
      // The least-squares meeting of the two rays, in the newest view's camera.
      Eigen::Matrix<double, 3, 15> unusedDerivatives;
      if (!trackJacobian(newest, older, a, b, Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(),
                         false, false, point, unusedDerivatives)) {
        return false;
      }
      // Rejects points behind the newest camera; written as a negation so that a NaN depth fails
      // too.
      if (!(point.z() > 0.0)) return false;
      // This limit applies to triangulated points only. Distances are compared squared: a limit of
      // 2 rejects a point 1.5 away, since 4 > 2.25.
      if (minNewDistance * minNewDistance > point.squaredNorm()) return false;
    }
    if (minDistance > 0.0 && minDistance * minDistance > point.squaredNorm()) return false;
    if (maxDistance > 0.0 && point.squaredNorm() > maxDistance * maxDistance) return false;
    const std::vector<ObservationPose>& poses =
        observationPoses_.at(static_cast<std::size_t>(camera));
    // A camera that was null at the last rebuild has an empty list, so a stored point may have no
    // pose to go with it.
    if (frame >= poses.size()) return false;
    const ObservationPose& pose = poses[frame];
    // The rotation maps world to camera, so its transpose turns the point back before the camera
    // centre is added.
    out = pose.rotation.transpose() * point + pose.centre;
    return true;
  }

  void updateObservationPoses(const CameraFrameList& cameras) override {
    observationPoses_.resize(cameras.size());
    for (std::size_t k = 0; k < cameras.size(); ++k) {
      observationPoses_[k].clear();
      // The list is already cleared, so a missing camera keeps no poses from an earlier frame.
      if (cameras[k] == nullptr) continue;
      frameTrail_.enumerateFrames(frameList_, static_cast<int>(k));
      collectTrackRays(filter_, cameras, frameList_, observationPoses_[k]);
    }
  }

 private:
  const Ekf& filter_;
  const FrameTrail& frameTrail_;
  std::vector<FrameCamera> frameList_;
  std::vector<std::vector<ObservationPose>> observationPoses_;
};

}  // namespace

std::unique_ptr<EkfPoseTrail> EkfPoseTrail::create(const Ekf& filter, const FrameTrail& frameTrail,
                                                   const Parameters&) {
  return std::make_unique<EkfPoseTrailImpl>(filter, frameTrail);
}

}  // namespace odometry
