#ifndef QUORLIS_TRACKER_GEOMETRY_ABSOLUTE_POSE_ESTIMATOR_H
#define QUORLIS_TRACKER_GEOMETRY_ABSOLUTE_POSE_ESTIMATOR_H

// Absolute pose of a calibrated camera from 2D-3D correspondences: a P3P sample consensus that is
// built once and reused for every estimation, and the least-squares PnP solver used to refine
// its result on the inliers.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tracker/geometry/sample_consensus.h"

namespace consensus {

// A P3P estimator under RANSAC, PROSAC or exhaustive consensus, built once: the consensus, its
// sampler and its quality measure persist between estimations, and every estimation uses the
// settings and the random generator given to `build`. Errors are squared reprojection errors in
// normalised image coordinates; points behind the camera never count as inliers. Not thread-safe.
class ReusableCalibratedAbsolutePoseEstimator {
 public:
  virtual ~ReusableCalibratedAbsolutePoseEstimator() = default;

  // Consensus of `type`: PROSAC for 1, exhaustive search for 3, RANSAC for every other value.
  // When the consensus rejects the settings, "Could not initialize ransac estimator for
  // estimating two view reconstructions" is written to standard output and every estimation of
  // the returned object fails.
  static std::unique_ptr<ReusableCalibratedAbsolutePoseEstimator> build(
      const RansacParameters& parameters, const RansacType& type);

  // Estimates the pose seen in `correspondences` (for PROSAC sorted from most to least
  // trustworthy). Returns whether a model was accepted; `pose` is written only then, and the
  // summary's inliers are the indices of the accepted model's inliers (empty on failure).
  virtual bool estimate(const std::vector<FeatureCorrespondence2D3D>& correspondences,
                        CalibratedAbsolutePose* pose, RansacSummary* summary) = 0;
};

// One-shot form of ReusableCalibratedAbsolutePoseEstimator: builds, estimates once and discards.
bool EstimateCalibratedAbsolutePose(const RansacParameters& parameters, const RansacType& type,
                                    const std::vector<FeatureCorrespondence2D3D>& correspondences,
                                    CalibratedAbsolutePose* pose, RansacSummary* summary);

// Least-squares PnP over all given points (at least 3): appends to `rotations` and `translations`
// every solution (R, t) that maps world points into the camera frame, x ~ R X + t. `features` are
// normalised image points, one per world point.
//
// The solver is the globally optimal UPnP, whose solutions depend on nothing but the points:
// `randomVector` is accepted for the callers that draw it from their own generator (so their
// sequences of draws stay as they are) and does not influence the result. The same inputs always
// give the same solutions. Throws std::invalid_argument when the lists differ in length or hold
// fewer than 3 points.
void DlsPnpDeterministic(const std::vector<Eigen::Vector2d>& features,
                         const std::vector<Eigen::Vector3d>& worldPoints,
                         const Eigen::Vector4d& randomVector,
                         std::vector<Eigen::Quaterniond>* rotations,
                         std::vector<Eigen::Vector3d>* translations);

// DlsPnpDeterministic with a vector of four values 2 rand() / RAND_MAX - 1 drawn, in vector
// order, from the C library generator.
void DlsPnp(const std::vector<Eigen::Vector2d>& features,
            const std::vector<Eigen::Vector3d>& worldPoints,
            std::vector<Eigen::Quaterniond>* rotations, std::vector<Eigen::Vector3d>* translations);

}  // namespace consensus

#endif
