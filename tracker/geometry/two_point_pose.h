#ifndef QUORLIS_TRACKER_GEOMETRY_TWO_POINT_POSE_H
#define QUORLIS_TRACKER_GEOMETRY_TWO_POINT_POSE_H

// Camera pose from 2D-3D correspondences when the rotation is known up to one angle about a known
// axis: the minimal two-point solver, its consensus estimator, and the stereo-group check of the
// two-view estimator built on them.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tracker/geometry/sample_consensus.h"
#include "tracker/geometry/two_view_estimator.h"

namespace odometry {
struct Parameters;
}  // namespace odometry

namespace tracker {

class CameraFrame;

// A known point and the direction in which the camera sees it.
struct PartialRotationCorrespondence {
  Eigen::Vector3d modelPoint = Eigen::Vector3d::Zero();
  Eigen::Vector3d imageRay = Eigen::Vector3d::Zero();
};

// A model point X is seen along rotation * X + translation.
struct PartialRotationPose {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

// The poses (R, t), R a rotation about `axis`, under which both model points lie in front of the
// camera on their image rays: R X_i + t = d_i f_i with d_i > 0. Writes up to two solutions to the
// first entries of `rotations` and `translations` and returns their number; 0 when the rays are
// parallel, the points coincide along a direction no rotation about the axis can turn, or no
// angle satisfies the constraints (as with inconsistent, noisy data). `axis` need not be unit
// length but must not be zero; the rays need not be unit length.
int twoPointPosePartialRotation(const Eigen::Vector3d& axis, const Eigen::Vector3d& modelPoint1,
                                const Eigen::Vector3d& modelPoint2,
                                const Eigen::Vector3d& imageRay1, const Eigen::Vector3d& imageRay2,
                                Eigen::Quaterniond rotations[2], Eigen::Vector3d translations[2]);

// Consensus estimator of the pose with a remaining rotation about the z axis, from two
// correspondences per hypothesis. The error of a correspondence is 1 minus the cosine of the angle
// between its predicted direction rotation * modelPoint + translation and its image ray.
class TwoPointPartialRotationEstimator
    : public consensus::Estimator<PartialRotationCorrespondence, PartialRotationPose> {
 public:
  int SampleSize() const override;
  bool EstimateModel(const std::vector<PartialRotationCorrespondence>& data,
                     std::vector<PartialRotationPose>* models) const override;
  // The minimal fit of the first two data.
  bool EstimateModelNonminimal(const std::vector<PartialRotationCorrespondence>& data,
                               std::vector<PartialRotationPose>* models) const override;
  double Error(const PartialRotationCorrespondence& datum,
               const PartialRotationPose& model) const override;

 private:
  const Eigen::Vector3d axis_ = Eigen::Vector3d::UnitZ();
};

// The partial-rotation check of a stereo track group. The tracks are triangulated in the earlier
// frame set; each point, rotated by the earlier camera orientation, is matched with its current
// viewing ray in the pair's first camera, rotated by the current orientation, and a pose whose
// remaining rotation is about the z axis is fitted by RANSAC. Settings come from
// partialRotationThresholdDegrees (the error threshold is 1 - cos of that angle),
// partialRotationRansacFailureProbability, ransacMinInlierRatio,
// partialRotationRansacMin/MaxIterations, partialRotationRansacUseMle and ransacSeed, read at
// creation; the estimator owns its random generator, so the same seed and calls repeat.
// Not thread-safe.
class PartialRotationPoseEstimator {
 public:
  virtual ~PartialRotationPoseEstimator() = default;

  static std::unique_ptr<PartialRotationPoseEstimator> create(
      const odometry::Parameters& parameters);

  // `framesA` are the earlier frames of the pair's cameras d and c, `framesB[0]` the current frame
  // of camera d; `pointLists[0]` and `pointLists[1]` hold the pixels of the group's tracks in
  // cameras d and c. `cameraOrientations` points at the earlier and current 4x4 camera poses, of
  // which only the rotation blocks are used. On success `result` gets the inlier count, no
  // statuses and method PARTIAL_ROTATION_POSE, and the flags of the inlier points are set (the
  // caller resets `flags` to false first); otherwise `result` is emptied with method NONE.
  // Returns whether a model was found. Fails with "Partial-rotation pose: ..." when a frame or
  // camera model or the orientations are missing, and throws std::out_of_range when the point
  // lists or flags are shorter than the first list.
  virtual bool estimate(const std::vector<CameraFrame*>& framesA,
                        const std::vector<CameraFrame*>& framesB,
                        const std::vector<TwoViewEstimator::PointLists>& pointLists,
                        const Eigen::Matrix4d* cameraOrientations, TwoViewEstimator::Result& result,
                        std::vector<bool>& flags) = 0;
};

}  // namespace tracker

#endif
